// Draws tree items, highlighting the search keyword in the items that match it.
#pragma once

#include <QStyledItemDelegate>

class TreeNode;

// GUI thread only.
class TreeNodeDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit TreeNodeDelegate(QObject *parent = nullptr);
    ~TreeNodeDelegate() override;

    // The text to highlight; empty for none.
    virtual void setKeyword(const QString &keyword);
    // The option an item of node is drawn with; alpha (0-255) is what subclasses give
    // the text of items they grey out. Here a plain copy.
    virtual QStyleOptionViewItem nodeStyleOption(TreeNode *node, const QStyleOptionViewItem &option,
                                                 int alpha) const;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;

    QString keyword() const { return keyword_; }

    // The colours of the keyword paint.
    static QColor selectedTextColor() { return QColor(21, 176, 188); }
    static QColor keywordColor() { return QColor(255, 220, 60); }

    // Alpha of greyed-out item text.
    static constexpr int kDimAlpha = 128;

private:
    // Draws the item with its first keyword occurrence highlighted; false (nothing
    // drawn) when the item does not match the keyword.
    bool paintKeyword(QPainter *painter, const QStyleOptionViewItem &option,
                      const QModelIndex &index) const;

    QString keyword_;
};
