/*
 * Paints tree items. When a keyword is set and the node's match accepts it, paintKeyword draws the
 * item itself: the style draws only the background, selection and focus, and the delegate draws
 * the icon and the text, with the first case-insensitive keyword occurrence in keywordColor. Any
 * other item goes to the default QStyledItemDelegate painting, using the option nodeStyleOption
 * returns.
 */
#include "halvex/platform/TreeNodeDelegate.h"

#include "halvex/platform/TreeModel.h"
#include "halvex/platform/TreeNode.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QStyle>

namespace {

// Text of a hovered item shifts right by this many pixels; the text starts this far
// right of the icon.
constexpr int kHoverShift = 8;
constexpr int kIconSpacing = 6;

} // namespace

TreeNodeDelegate::TreeNodeDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

TreeNodeDelegate::~TreeNodeDelegate() = default;

void TreeNodeDelegate::setKeyword(const QString &keyword)
{
    keyword_ = keyword;
}

QStyleOptionViewItem TreeNodeDelegate::nodeStyleOption(TreeNode *, const QStyleOptionViewItem &option,
                                                       int) const
{
    return option;
}

void TreeNodeDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                             const QModelIndex &index) const
{
    if (paintKeyword(painter, option, index))
        return;
    // The base paint fills text and icon from the index itself, so subclasses only adjust the
    // option here.
    QStyledItemDelegate::paint(painter, nodeStyleOption(TreeModel::nodeOf(index), option, kDimAlpha), index);
}

bool TreeNodeDelegate::paintKeyword(QPainter *painter, const QStyleOptionViewItem &option,
                                    const QModelIndex &index) const
{
    TreeNode *node = TreeModel::nodeOf(index);
    if (!node || keyword_.isEmpty() || !node->match(keyword_))
        return false;

    // The option as the view passed it: no text or icon, so the style draws only the
    // background, selection and focus.
    const QStyleOptionViewItem opt = nodeStyleOption(node, option, kDimAlpha);
    const QWidget *widget = opt.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    const bool hovered = opt.state & QStyle::State_MouseOver;
    const int shift = hovered ? kHoverShift : 0;
    QRect textRect = opt.rect.translated(shift, 0);

    const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
    const QList<QSize> sizes = icon.isNull() ? QList<QSize>() : icon.availableSizes(QIcon::Normal, QIcon::Off);
    if (!sizes.isEmpty()) {
        const QSize size = sizes.first();
        // The icon is vertically centred at the left edge: a 16-pixel icon in a 24-pixel row at
        // top 100 goes at 104. With a row left of 0, the text then starts at 15+1+6 = 22, or 30
        // when hovered.
        const QRect iconRect(opt.rect.left(), opt.rect.top() + (opt.rect.height() - size.height()) / 2,
                             size.width(), size.height());
        icon.paint(painter, iconRect, Qt::AlignLeft | Qt::AlignVCenter, QIcon::Normal, QIcon::Off);
        textRect = opt.rect;
        textRect.setLeft(iconRect.right() + 1 + kIconSpacing + shift);
    }

    const QString text = node->displayText();
    QColor textColor;
    // A selected item uses a fixed colour; otherwise it uses the palette's text colour, from the
    // Disabled group for a disabled item.
    if (opt.state & QStyle::State_Selected) {
        textColor = selectedTextColor();
    } else {
        const QPalette::ColorGroup group =
            (opt.state & QStyle::State_Enabled) ? QPalette::Active : QPalette::Disabled;
        textColor = opt.palette.color(group, QPalette::Text);
    }

    constexpr int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    // Saving the painter keeps the pens set below from reaching the next item's painting.
    painter->save();
    // This can miss when a subclass's displayText differs from the text that match tested; the
    // whole text is then drawn in the plain colour.
    const int at = text.indexOf(keyword_, 0, Qt::CaseInsensitive);
    if (at < 0) {
        painter->setPen(textColor);
        painter->drawText(textRect, flags, text);
    } else {
        const QString before = text.left(at);
        const QString match = text.mid(at, keyword_.size());
        const QString after = text.mid(at + keyword_.size());
        const QFontMetrics metrics = painter->fontMetrics();
        QRect rect = textRect;
        if (!before.isEmpty()) {
            painter->setPen(textColor);
            painter->drawText(rect, flags, before);
        }
        // Each part starts where the previous one's measured width ends, using the painter's
        // current font.
        rect.setLeft(rect.left() + metrics.horizontalAdvance(before));
        painter->setPen(keywordColor());
        painter->drawText(rect, flags, match);
        rect.setLeft(rect.left() + metrics.horizontalAdvance(match));
        if (!after.isEmpty()) {
            painter->setPen(textColor);
            painter->drawText(rect, flags, after);
        }
    }
    painter->restore();
    // Returning true tells paint the item is done, so the default painting is skipped.
    return true;
}
