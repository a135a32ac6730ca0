// DownloadListItemDelegate: paints the download list's cells (a centred text line, the
// progress bar, the coloured status, three text buttons) and turns left presses on the
// buttons into signals. The bar and the buttons are drawn through hidden widgets that only
// carry style sheets, so the sheets decide their look. GUI thread only.
#pragma once

#include <QColor>
#include <QModelIndex>
#include <QPoint>
#include <QRect>
#include <QStyledItemDelegate>

class QProgressBar;
class QPushButton;

class DownloadListItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // Which row button a point is on (HitNone: none that reacts for the row's status).
    enum Button { HitNone = 0, HitStart = 1, HitDelete = 2, HitRetry = 3 };

    static const char *const kBlueSheet;
    static const char *const kRedSheet;
    static const char *const kGreySheet;

    // The parent is the table view; its viewport is repainted when the hovered button
    // changes.
    explicit DownloadListItemDelegate(QObject *parent = nullptr);
    ~DownloadListItemDelegate() override;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

    // Cell geometry and texts, shared by painting, the hit test and the tests.
    static QRect buttonRect(const QRect &cell, int button);
    static QString buttonText(int button, int status);
    static QString statusText(int status);
    QColor statusColor(int status) const;
    // The button under `pos` in a cell of column 4 whose row has `status`.
    static int hitTest(const QPoint &pos, const QRect &cell, int status);

signals:
    // pause: the row is paused (status 4) and the press asks to resume it; false: the row
    // waits or downloads and the press asks to pause it.
    void startClicked(QModelIndex index, bool pause);
    void deleteClicked(QModelIndex index);
    void retryClicked(QModelIndex index);

private:
    void paintProgress(QPainter *painter, const QStyleOptionViewItem &option, int progress) const;
    void paintStatus(QPainter *painter, const QStyleOptionViewItem &option, int status) const;
    void paintButtons(QPainter *painter, const QStyleOptionViewItem &option, int status, int hovered) const;
    void updateHover(const QModelIndex &index, int hovered);

    QProgressBar *progressBar_;
    QPushButton *startBtn_;
    QPushButton *deleteBtn_;
    QPushButton *retryBtn_;
    QColor downloadingColor_{21, 176, 188};
    QColor failedColor_{235, 59, 59};
    QColor waitingColor_{225, 160, 31};
    QColor pausedColor_{151, 185, 216};
    QColor finishedColor_{12, 191, 143};
    QPoint mousePos_{0, 0};  // of the last mouse event the view passed on, viewport coordinates
    // The button drawn hovered, and its row, to repaint only when it changes.
    int hoveredRow_ = -1;
    int hoveredButton_ = HitNone;
};
