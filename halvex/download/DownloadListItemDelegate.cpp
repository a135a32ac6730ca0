/*
 * Paints every cell of the download table and turns left presses on a row's three text buttons
 * into signals. paint picks a drawing path by column. The progress bar and the buttons are drawn
 * through the style of hidden widgets, so their style sheets set the look. editorEvent stores the
 * last mouse position in mousePos_, and paint hit-tests that same position against each button
 * cell, so the hover highlight appears only after the viewport repaint that updateHover requests.
 * buttonRect and hitTest hold the only button geometry, so drawing and clicking always use the
 * same rectangles.
 */
#include "halvex/download/DownloadListItemDelegate.h"

#include "halvex/core/StyleSheet.h"
#include "halvex/download/DownloadListModel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionProgressBar>

namespace {

// Fixed widths by column index, in Column order: 260 file name, 170 progress, 100 status, 340 save
// folder, 130 buttons. sizeHint uses them only for columns 0 to 4.
constexpr int kColumnWidths[] = {260, 170, 100, 340, 130};
// Every row is 40 pixels high; the buttons (y+20 to y+35) and the status dot (y+20 to y+26) fit
// inside it.
constexpr int kRowHeight = 40;
const QColor kLineColor(100, 100, 100);
const QColor kSelectionColor(100, 100, 100, 40);
const char kFontFamily[] = "WenQuanYi Micro Hei";

// Status values of DownloadStatus; the delegate only paints them.
enum { Waiting = 0, Finished = 1, Downloading = 2, Failed = 3, Paused = 4 };

// Whether the first button reacts: only waiting, downloading and paused rows qualify; finished and
// failed rows get it grey and inert.
bool startLive(int status)
{
    return status == Waiting || status == Downloading || status == Paused;
}

} // namespace

// Blue marks a button that reacts, red is the delete button, and grey marks a button that does not
// react to the row's status.
const char *const DownloadListItemDelegate::kBlueSheet =
    "QPushButton{color: #15B0BC;font-weight: 400;font-size: 14px;} QPushButton:hover{color: #1AC8D5}";
const char *const DownloadListItemDelegate::kRedSheet =
    "QPushButton{color: #EB3B3B;font-weight: 400;font-size: 14px;} QPushButton:hover{color: #FF3F3F}";
const char *const DownloadListItemDelegate::kGreySheet =
    "QPushButton{color: #8F8F8F;font-weight: 400;font-size: 14px;} QPushButton:hover{color: #8F8F8F}";

// The four widgets get no parent and are never shown; they only carry a style and a sheet for
// drawControl.
DownloadListItemDelegate::DownloadListItemDelegate(QObject *parent)
    : QStyledItemDelegate(parent),
      progressBar_(new QProgressBar),
      startBtn_(new QPushButton),
      deleteBtn_(new QPushButton),
      retryBtn_(new QPushButton)
{
    setProgressBarStyle(progressBar_, 8, 4, 9, QStringLiteral("#636365"), QStringLiteral("#15B0BC"),
                        QStringLiteral("#FFFFFF"));
    // Delete reacts in every status, so its sheet is set once here; the other two are switched in
    // paintButtons.
    deleteBtn_->setStyleSheet(QLatin1String(kRedSheet));
    // A widget's own sheet takes part in drawing only once the widget is polished; these
    // are never shown, so nothing else would polish them.
    progressBar_->ensurePolished();
    startBtn_->ensurePolished();
    deleteBtn_->ensurePolished();
    retryBtn_->ensurePolished();
}

DownloadListItemDelegate::~DownloadListItemDelegate()
{
    // The widgets have no QObject parent, so nothing else deletes them.
    delete progressBar_;
    delete startBtn_;
    delete deleteBtn_;
    delete retryBtn_;
}

// Each button is 30x15, the three spaced 40 pixels apart and 20 pixels down. For a cell at (0,
// 40): start covers x 10 to 39, delete 50 to 79, retry 90 to 119, all y 60 to 74. Any other value
// gives an empty rect.
QRect DownloadListItemDelegate::buttonRect(const QRect &cell, int button)
{
    switch (button) {
    case HitStart:
        return {cell.x() + 10, cell.y() + 20, 30, 15};
    case HitDelete:
        return {cell.x() + 50, cell.y() + 20, 30, 15};
    case HitRetry:
        return {cell.x() + 90, cell.y() + 20, 30, 15};
    default:
        return {};
    }
}

// The first button's label depends only on whether the row is Paused; every other status gets the
// same label.
QString DownloadListItemDelegate::buttonText(int button, int status)
{
    switch (button) {
    case HitStart:
        return status == Paused ? QStringLiteral("开始") : QStringLiteral("暂停");
    case HitDelete:
        return QStringLiteral("删除");
    case HitRetry:
        return QStringLiteral("重试");
    default:
        return {};
    }
}

// Finished and any value outside the enum share the default text, as they do in statusColor.
QString DownloadListItemDelegate::statusText(int status)
{
    switch (status) {
    case Waiting:
        return QStringLiteral("等待下载");
    case Downloading:
        return QStringLiteral("进行中");
    case Failed:
        return QStringLiteral("失败");
    case Paused:
        return QStringLiteral("已暂停");
    default:
        return QStringLiteral("已完成");
    }
}

QColor DownloadListItemDelegate::statusColor(int status) const
{
    switch (status) {
    case Waiting:
        return waitingColor_;
    case Downloading:
        return downloadingColor_;
    case Failed:
        return failedColor_;
    case Paused:
        return pausedColor_;
    default:
        return finishedColor_;
    }
}

// The three rectangles do not overlap, so at most one contains pos. Delete always reacts, start
// only when startLive holds, and retry only for Failed. Example: a point inside the start rect of
// a Finished row yields HitNone, so that button is neither highlighted nor clickable.
int DownloadListItemDelegate::hitTest(const QPoint &pos, const QRect &cell, int status)
{
    if (buttonRect(cell, HitStart).contains(pos) && startLive(status))
        return HitStart;
    if (buttonRect(cell, HitDelete).contains(pos))
        return HitDelete;
    if (buttonRect(cell, HitRetry).contains(pos) && status == Failed)
        return HitRetry;
    return HitNone;
}

void DownloadListItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                     const QModelIndex &index) const
{
    // The selection tint goes first, so the separator line and the cell content draw over it.
    if (option.state & QStyle::State_Selected)
        painter->fillRect(option.rect, kSelectionColor);

    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    opt.font.setPixelSize(14);
    opt.font.setWeight(50);
    opt.displayAlignment = Qt::AlignHCenter | Qt::AlignVCenter;
    // Clearing the focus flag stops the base painter from drawing a focus frame on the clicked
    // cell.
    opt.state &= ~QStyle::State_HasFocus;

    painter->save();
    painter->setPen(QPen(kLineColor, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    // A 1 pixel line along the bottom of every cell forms the row separators.
    painter->drawLine(opt.rect.bottomLeft(), opt.rect.bottomRight());
    painter->restore();

    // The value is numeric only in the progress, status and button columns; in the text columns
    // toInt yields 0 and it goes unused.
    const int value = index.data(Qt::DisplayRole).toInt();
    switch (index.column()) {
    case DownloadListModel::FileNameColumn:
    case DownloadListModel::SaveDirColumn:
        // One centred line: without WrapText a long name is elided, not wrapped.
        opt.features = QStyleOptionViewItem::HasDisplay;
        QStyledItemDelegate::paint(painter, opt, index);
        break;
    case DownloadListModel::ProgressColumn:
        paintProgress(painter, opt, value);
        break;
    case DownloadListModel::StatusColumn:
        paintStatus(painter, opt, value);
        break;
    case DownloadListModel::ButtonColumn:
        // Hover is recomputed from mousePos_ for every button cell painted. mousePos_ and opt.rect
        // share viewport coordinates, so only the cell under the pointer can match.
        paintButtons(painter, opt, value, hitTest(mousePos_, opt.rect, value));
        break;
    default:
        QStyledItemDelegate::paint(painter, opt, index);
        break;
    }
}

void DownloadListItemDelegate::paintProgress(QPainter *painter, const QStyleOptionViewItem &option,
                                             int progress) const
{
    painter->save();
    painter->setFont(QFont(QLatin1String(kFontFamily), 9));
    QStyleOptionProgressBar bar;
    // State and palette come from the view when there is one, and from the hidden bar otherwise.
    bar.initFrom(option.widget ? option.widget : progressBar_);
    const QRect &r = option.rect;
    // The bar is inset 10 pixels on each side and 18 at top and bottom; a 170x40 cell leaves a
    // 150x4 strip.
    bar.rect = QRect(r.x() + 10, r.y() + 18, r.width() - 20, r.height() - 36);
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = progress;
    bar.text = QString::number(progress) + QLatin1Char('%');
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    bar.palette.setColor(QPalette::All, QPalette::Text, Qt::white);
    // Drawing through the hidden bar's style lets its sheet shape the strip and the chunk.
    progressBar_->style()->drawControl(QStyle::CE_ProgressBar, &bar, painter, progressBar_);
    painter->restore();
}

void DownloadListItemDelegate::paintStatus(QPainter *painter, const QStyleOptionViewItem &option, int status) const
{
    const QColor color = statusColor(status);
    const QRect &r = option.rect;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(color);
    painter->setBrush(QBrush(color, Qt::SolidPattern));
    // A 6 pixel dot at (x+20, y+20) in the status colour, then the text from x+30.
    painter->drawEllipse(r.x() + 20, r.y() + 20, 6, 6);
    QFont font(QLatin1String(kFontFamily), 10);
    font.setWeight(50);
    painter->setFont(font);
    painter->drawText(QRect(r.x() + 30, r.y(), r.width() - 20, r.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      statusText(status));
    painter->restore();
}

void DownloadListItemDelegate::paintButtons(QPainter *painter, const QStyleOptionViewItem &option, int status,
                                            int hovered) const
{
    // The sheets of the first and third buttons follow the row's status; switching a
    // sheet costs a re-polish, which is cheap next to a repaint of the cell.
    const bool failed = status == Failed;
    // The comparisons skip setStyleSheet when the sheet is already current, which holds on most
    // paints between status changes.
    const char *startSheet = startLive(status) ? kBlueSheet : kGreySheet;
    const char *retrySheet = failed ? kBlueSheet : kGreySheet;
    if (startBtn_->styleSheet() != QLatin1String(startSheet))
        startBtn_->setStyleSheet(QLatin1String(startSheet));
    if (retryBtn_->styleSheet() != QLatin1String(retrySheet))
        retryBtn_->setStyleSheet(QLatin1String(retrySheet));

    QPushButton *const widgets[] = {startBtn_, deleteBtn_, retryBtn_};
    for (int button = HitStart; button <= HitRetry; ++button) {
        QStyleOptionButton opt;
        opt.rect = buttonRect(option.rect, button);
        opt.text = buttonText(button, status);
        opt.state = QStyle::State_Enabled;
        if (button == hovered)
            opt.state |= QStyle::State_MouseOver;
        // Button values 1 to 3 map to indices 0 to 2 of widgets.
        QPushButton *widget = widgets[button - 1];
        // Palette and font metrics come from the same polished widget that drawControl receives,
        // so the option and the widget describe one look.
        opt.palette = widget->palette();
        opt.fontMetrics = widget->fontMetrics();
        widget->style()->drawControl(QStyle::CE_PushButton, &opt, painter, widget);
    }
}

QSize DownloadListItemDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const int column = index.column();
    // Columns 0 to 4 get their fixed width and the row height; column 3, for example, gives
    // 340x40. Any other column falls back to the base hint.
    if (column >= 0 && column < int(sizeof kColumnWidths / sizeof kColumnWidths[0]))
        return {kColumnWidths[column], kRowHeight};
    return QStyledItemDelegate::sizeHint(option, index);
}

void DownloadListItemDelegate::updateHover(const QModelIndex &index, int hovered)
{
    // Every position off a button collapses to row -1, so moving between empty areas of different
    // rows counts as no change and repaints nothing.
    const int row = hovered == HitNone ? -1 : index.row();
    if (row == hoveredRow_ && hovered == hoveredButton_)
        return;
    hoveredRow_ = row;
    hoveredButton_ = hovered;
    // The whole viewport is repainted because paint recomputes hover from mousePos_ in every
    // button cell. Without a view parent, nothing is repainted.
    if (auto *view = qobject_cast<QAbstractItemView *>(parent()))
        view->viewport()->update();
}

bool DownloadListItemDelegate::editorEvent(QEvent *event, QAbstractItemModel *model,
                                           const QStyleOptionViewItem &option, const QModelIndex &index)
{
    const QEvent::Type type = event->type();
    const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
                       type == QEvent::MouseButtonDblClick || type == QEvent::MouseMove;
    // Keyboard and other non-mouse events go straight to the base class.
    if (!mouse)
        return QStyledItemDelegate::editorEvent(event, model, option, index);

    auto *me = static_cast<QMouseEvent *>(event);
    // Stored before any branch, so the next paint always tests the latest pointer position.
    mousePos_ = me->pos();
    if (index.column() != DownloadListModel::ButtonColumn) {
        // Moving or clicking outside the button column clears the hover highlight.
        updateHover(index, HitNone);
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }

    // Columns 2 and 4 both carry the status, so the button cell's own data supplies it.
    const int status = index.data(Qt::DisplayRole).toInt();
    const int hit = hitTest(me->pos(), option.rect, status);
    updateHover(index, hit);
    // Only a left press on a button that reacts emits a signal; a press on a grey, inert button
    // falls through to the base class.
    if (type == QEvent::MouseButtonPress && me->button() == Qt::LeftButton && hit != HitNone) {
        switch (hit) {
        case HitStart:
            // The second argument is true only for a Paused row.
            emit startClicked(index, status == Paused);
            break;
        case HitDelete:
            emit deleteClicked(index);
            break;
        default:
            emit retryClicked(index);
            break;
        }
        // Returning true marks the press as handled, so the base class never sees it.
        return true;
    }
    // Moves over the button column are consumed once the hover state has been updated.
    if (type == QEvent::MouseMove)
        return true;
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}
