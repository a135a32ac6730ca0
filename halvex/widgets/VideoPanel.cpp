/*
 * Owns sixteen VideoWindow tiles and a VideoBox that places them in the panel's grid, starting
 * with the "1_4" layout. Mouse events on the tiles reach eventFilter, which tracks the current
 * tile, emits selection and authorisation requests and toggles maximising on double-click.
 * Maximising bypasses the box and puts one tile alone at (0,0); the next layout change or toggle
 * hands the grid back to the box. Layout changes end in layoutChanged, which carries the tiles now
 * in the grid in reading order.
 */
#include "halvex/widgets/VideoPanel.h"

#include "halvex/widgets/VideoBox.h"
#include "halvex/widgets/VideoWindow.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QMouseEvent>

#include <algorithm>

VideoPanel::VideoPanel(QWidget *parent) : QWidget(parent)
{
    grid = new QGridLayout(this);
    grid->setSpacing(0);
    grid->setContentsMargins(0, 0, 0, 0);
    const QImage noSignal(QStringLiteral(":qss/dark/no_signal.png"));
    for (int i = 1; i <= windowCount; ++i) {
        auto *tile = new VideoWindow(this);
        tile->setObjectName(QStringLiteral("videoWindow%1").arg(i));
        tile->installEventFilter(this);
        tile->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        tile->setNoSignalImage(noSignal);
        connect(tile, &VideoWindow::btnClicked, this, &VideoPanel::onVideoWindowBottomFlowClicked);
        windows.append(tile);
    }
    box = new VideoBox(this);
    connect(box, &VideoBox::layoutChanged, this, &VideoPanel::onLayoutChanged);
    box->setName(layoutName);
    box->setGridLayout(grid);
    box->setWidgets(windows);
    box->applyLayout();
}

void VideoPanel::change1Layout()
{
    // With a current tile, the 1-cell choice maximises or restores that tile instead of switching
    // the box. currentLayoutName becomes "1_1" either way, which also stops double-clicks from
    // toggling maximise.
    if (current) {
        toggleMaximize(current);
        currentLayoutName = QStringLiteral("1_1");
    } else {
        box->setLayout(QStringLiteral("1_1"), false);
    }
}

void VideoPanel::changeGridLayout(const QString &name)
{
    // While a tile is maximised the grid holds only that tile, so the box's layout is forced back
    // even when its name is unchanged.
    box->setLayout(name, maximised);
    maximised = false;
    refreshSelection();
}

void VideoPanel::change4Layout()
{
    changeGridLayout(QStringLiteral("1_4"));
}

void VideoPanel::change9Layout()
{
    changeGridLayout(QStringLiteral("1_9"));
}

void VideoPanel::change16Layout()
{
    changeGridLayout(QStringLiteral("1_16"));
}

void VideoPanel::changeLayout(int n)
{
    switch (n) {
    case 4: change4Layout(); break;
    case 9: change9Layout(); break;
    case 16: change16Layout(); break;
    default: change1Layout(); break;
    }
}

void VideoPanel::toggleMaximize(QWidget *tile)
{
    if (maximised) {
        maximised = false;
        // Restoring re-applies the box's layout, whose layoutChanged reaches listeners through
        // onLayoutChanged with flag 0.
        box->applyLayout();
    } else {
        // Maximising removes every managed tile from the grid and adds only the chosen one at
        // (0,0). currentLayoutName is left as it was.
        maximised = true;
        box->detachAll();
        if (tile) {
            grid->addWidget(tile, 0, 0);
            tile->show();
        }
        QList<QWidget *> list;
        getWidgets(list);
        emit layoutChanged(list, current, 1);
    }
    if (auto *w = qobject_cast<VideoWindow *>(tile))
        w->setSelected(true);
}

void VideoPanel::setCurrentWidget(QWidget *tile)
{
    if (!tile)
        return;
    current = tile;
    refreshSelection();
}

void VideoPanel::getWidgets(QList<QWidget *> &list) const
{
    list.clear();
    QList<QPair<QPair<int, int>, QWidget *>> cells;
    for (int i = 0; i < grid->count(); ++i) {
        int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
        grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
        if (QWidget *w = grid->itemAt(i)->widget())
            cells.append({{row, column}, w});
    }
    // Positions compare as (row, column) pairs, so a 2x2 grid yields (0,0), (0,1), (1,0), (1,1) in
    // that order.
    std::sort(cells.begin(), cells.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &cell : cells)
        list.append(cell.second);
}

void VideoPanel::refreshSelection()
{
    if (!current)
        return;
    QList<QWidget *> list;
    getWidgets(list);
    for (QWidget *w : list)
        if (auto *tile = qobject_cast<VideoWindow *>(w))
            tile->setSelected(w == current);
}

void VideoPanel::onLayoutChanged(int count, QString name, int maximisedFlag)
{
    (void)count;
    currentLayoutName = name;
    QList<QWidget *> list;
    getWidgets(list);
    emit layoutChanged(list, current, maximisedFlag);
}

bool VideoPanel::eventFilter(QObject *watched, QEvent *event)
{
    auto *tile = qobject_cast<VideoWindow *>(watched);
    if (tile && windows.contains(tile)) {
        // Any button sets current, but only the left button repaints the selection and emits
        // currentWidget.
        if (event->type() == QEvent::MouseButtonPress) {
            current = tile;
            if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
                refreshSelection();
                emit currentWidget(tile);
            }
        } else if (event->type() == QEvent::MouseButtonDblClick) {
            // A tile that needs authorisation asks for it instead of maximising. Maximising is
            // skipped while the panel or the tile is full screen, or while the layout is 1_1.
            if (tile->needsAuth())
                emit authWidget(tile);
            else if (!panelFullScreen && !tile->isFullScreen() && currentLayoutName != QLatin1String("1_1"))
                toggleMaximize(tile);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void VideoPanel::fullScreen()
{
    if (!panelFullScreen) {
        panelFullScreen = true;
        // Entering full screen switches off tile full screen for the tiles now in the grid;
        // leaving does not switch it back on.
        QList<QWidget *> list;
        getWidgets(list);
        for (QWidget *w : list)
            if (auto *tile = qobject_cast<VideoWindow *>(w))
                tile->setFullScreenEnabled(false);
        setWindowFlags(Qt::Window);
        showFullScreen();
    } else {
        panelFullScreen = false;
        setWindowFlags(Qt::SubWindow);
        showNormal();
    }
    refreshSelection();
}

void VideoPanel::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        if (isFullScreen()) {
            fullScreen();
            return;
        }
    } else if (event->key() == Qt::Key_F11 && (event->modifiers() & Qt::ControlModifier)) {
        // Ctrl+F11 flips the statistics overlay of each visible tile on its own, based on that
        // tile's current state.
        for (QWidget *w : windows) {
            auto *tile = qobject_cast<VideoWindow *>(w);
            if (tile && tile->isVisible())
                tile->showStatistics(!tile->isStatisticsVisible());
        }
    }
    QWidget::keyPressEvent(event);
}

void VideoPanel::onVideoWindowBottomFlowClicked(QString objectName)
{
    auto *tile = qobject_cast<VideoWindow *>(sender());
    if (!tile)
        return;
    // btnSound and btnTalk pass the tile's current state, which the tile inverts: a muted tile
    // turns sound on, and a talking tile stops talking.
    if (objectName == QLatin1String("btnFull"))
        tile->fullScreen();
    else if (objectName == QLatin1String("btnClose"))
        tile->closeVideo();
    else if (objectName == QLatin1String("btnSound"))
        tile->setSound(tile->isMuted());
    else if (objectName == QLatin1String("btnSnap"))
        tile->snap();
    else if (objectName == QLatin1String("btnLocalRecord"))
        tile->isRecording() ? tile->stopLocalRecord() : tile->startLocalRecord();
    else if (objectName == QLatin1String("btnTalk"))
        tile->setTalk(tile->isTalking());
    else if (objectName == QLatin1String("btnPause"))
        tile->setPause(!tile->isPaused());
    current = tile;
    refreshSelection();
}
