#include "halvex/windows/MainWnd.h"

#include "halvex/core/Exit.h"
#include "halvex/core/GuiThreadCall.h"
#include "halvex/core/StyleManager.h"
#include "halvex/core/WindowHelpers.h"
#include "halvex/platform/DeviceTreeNode.h"
#include "halvex/platform/DeviceTreeNodeDelegate.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/platform/PlatformHelper.h"
#include "halvex/platform/TreeModel.h"
#include "halvex/platform/User.h"
#include "halvex/video/LoopVideoManager.h"
#include "halvex/video/VideoManager.h"
#include "halvex/widgets/DateEdit.h"
#include "halvex/widgets/FormHelpers.h"
#include "halvex/widgets/PtzWidget.h"
#include "halvex/widgets/PushButton.h"
#include "halvex/widgets/Timeline.h"
#include "halvex/widgets/VideoPanel.h"
#include "halvex/windows/AccountWnd.h"
#include "halvex/windows/DeviceAuthWnd.h"
#include "halvex/windows/DownloadListWnd.h"
#include "halvex/windows/DownloadTimeWnd.h"
#include "halvex/windows/KickoutPromptWnd.h"
#include "halvex/windows/LoopVideoWidget.h"
#include "halvex/windows/MainWndCore.h"
#include "halvex/windows/SettingWnd.h"
#include "ui_MainWnd.h"

#include <QAction>
#include <QCloseEvent>
#include <QStyle>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWindow>
#include <QDialog>
#include <QMenu>
#include <QPersistentModelIndex>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

namespace {
// GUI thread only, like everything that reads them.
MainWnd *g_instance = nullptr;
Exit *g_exit = nullptr;
// Windows alive: the unauthorised handler is cleared when the last one goes.
int g_liveWindows = 0;

// The store tree node behind an index, held by a shared pointer: a nested event loop
// (a menu, a message box) may see a store load reset the model and drop its tree.
DeviceTreeNode::Ptr deviceNodeAt(const QModelIndex &index)
{
    TreeNode *node = TreeModel::nodeOf(index);
    if (!node)
        return DeviceTreeNode::Ptr();
    return std::dynamic_pointer_cast<DeviceTreeNode>(node->shared_from_this());
}

// Calls `changed` after each window-state change of the widget it filters (the video
// panel entering or leaving full screen); the event goes on unchanged.
class WindowStateWatcher : public QObject
{
public:
    WindowStateWatcher(QObject *parent, std::function<void()> changed)
        : QObject(parent), changed_(std::move(changed))
    {
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::WindowStateChange)
            changed_();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> changed_;
};

// The window's designed width. On a screen whose available area is narrower, the control
// row would need more than the screen (1,389 px for the form as designed, 1,483 px while
// loop play shows its pause button): its spacings, the control area's side margins and
// the slack around the right-hand buttons give way, all together.
constexpr int kDesignedWidth = 1587;

// The narrow screen's values. With them the window needs at most 1,273 px (loop play
// running), so it fits a 1280 px screen; the left column keeps its width (the PTZ panel
// needs it).
constexpr int kNarrowGridSpacing = 0;  // the grid buttons are 50 px wide around a 24 px icon
constexpr int kNarrowPlaybackSpacing = 4;
constexpr int kNarrowControlRowSpacing = 0;
constexpr int kNarrowLoopBarSpacing = 4;
constexpr int kNarrowControlSideMargin = 4;
// The stream, snapshot and close-all buttons at their 40 px minimum.
constexpr int kNarrowTopRightSpacing = 6;
constexpr int kNarrowTopRightWidth = 3 * 40 + 2 * kNarrowTopRightSpacing;

void setSideMargins(QLayout *layout, int side)
{
    const QMargins m = layout->contentsMargins();
    layout->setContentsMargins(side, m.top(), side, m.bottom());
}

QScreen *screenUnderCursor()
{
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    return screen ? screen : QGuiApplication::primaryScreen();
}
} // namespace

MainWnd::MainWnd(QWidget *parent) : FramelessWidget(parent), ui(new Ui::MainWnd)
{
    ++g_liveWindows;
    ui->setupUi(this);
    initForm();
    core = new MainWndCore(this);
    // The controller gave the wall its saved grid, which the panel announces only when it
    // differs from the one it starts with.
    checkGridButton();
}

MainWnd::~MainWnd()
{
    // Children still emit while the base class deletes them; nothing of ours may run by
    // then (the form is gone).
    for (QObject *child : findChildren<QObject *>())
        QObject::disconnect(child, nullptr, this, nullptr);
    if (g_instance == this)
        g_instance = nullptr;
    if (--g_liveWindows == 0)
        PlatformHelper::instance()->setUnauthorizedHandler(nullptr);
    delete ui;
    ui = nullptr;
    delete core;
    core = nullptr;
    spdlog::info("Main window destroyed");
}

void MainWnd::setInstance(MainWnd *wnd)
{
    g_instance = wnd;
}

MainWnd *MainWnd::getInstance()
{
    return g_instance;
}

void MainWnd::destroyInstance()
{
    if (!g_instance)
        return;
    MainWnd *wnd = g_instance;
    g_instance = nullptr;
    // A dialog running exec() on a slot's stack would otherwise be freed through its
    // parent under that slot; rejected, it returns once control is back in its loop.
    wnd->rejectOpenDialogs();
    wnd->hide();
    wnd->deleteLater();
}

void MainWnd::setExitCoordinator(Exit *exit)
{
    g_exit = exit;
}

Exit *MainWnd::exitCoordinator()
{
    return g_exit ? g_exit : Exit::instance();
}

void MainWnd::rejectOpenDialogs()
{
    QList<QDialog *> dialogs = findChildren<QDialog *>();
    // findChildren lists parents before their children: the innermost go first.
    std::reverse(dialogs.begin(), dialogs.end());
    for (QDialog *dialog : dialogs)
        if (dialog->isVisible())
            dialog->reject();
}

// --- Form ----------------------------------------------------------------------------------

void MainWnd::initForm()
{
    keepDesignedValues();
    fitToScreen(screenUnderCursor());
    // No larger than the screen's available area, so that centred it lies inside it.
    if (QScreen *screen = screenUnderCursor())
        resize(size().boundedTo(screen->availableGeometry().size()));
    moveToScreenCenter(this);
    setTitleBar(ui->mainTitleWidget);

    connect(ui->mainCloseBtn, &QPushButton::clicked, this, &MainWnd::onCloseBtnClicked);
    connect(ui->mainMaxBtn, &QPushButton::clicked, this, &MainWnd::onMaxBtnClicked);
    connect(ui->mainMinBtn, &QPushButton::clicked, this, &MainWnd::onMinBtnClicked);
    connect(ui->mainSettingBtn, &QPushButton::clicked, this, &MainWnd::onSettingBtnClicked);
    connect(ui->mainDownloadListBtn, &QPushButton::clicked, this, &MainWnd::onDownLoadListBtnClicked);
    connect(ui->mainAccountBtn, &QPushButton::clicked, this, &MainWnd::onAccountBtnClicked);
    connect(ui->mainPtzShowBtn, &QPushButton::clicked, this, &MainWnd::onPtzShowBtnClicked);
    // The maximise button shows the restore image while the window is maximised.
    connect(this, &FramelessWidget::windowStateChange, this, [this] {
        ui->mainMaxBtn->setProperty("restore", isMaximized());
        ui->mainMaxBtn->style()->unpolish(ui->mainMaxBtn);
        ui->mainMaxBtn->style()->polish(ui->mainMaxBtn);
    });

    setStoreTabHoverEnabled(false);
    ui->mainStoreStackLayout->setCurrentWidget(ui->mainStorePage);

    initTree();
    initVideoPanel();
    initSearch();
    initVideoChannel();
    initPlayback();
    initPtz();
    initDownload();
    initLoopVideo();
    installUnauthorizedHandler();
}

void MainWnd::keepDesignedValues()
{
    designed_.gridSpacing = ui->horizontalLayout_10->spacing();
    designed_.playbackSpacing = ui->horizontalLayout_2->spacing();
    designed_.controlRowSpacing = ui->mainVideoCtrlTopLayout->spacing();
    designed_.loopBarSpacing = loopBarLayout() ? loopBarLayout()->spacing() : 0;
    designed_.controlSideMargin = ui->verticalLayout_7->contentsMargins().left();
    designed_.topRightSpacing = ui->horizontalLayout_7->spacing();
    designed_.topRightWidth = ui->mainVideoCtrlTopRight->minimumWidth();
}

QLayout *MainWnd::loopBarLayout() const
{
    auto *bar = ui->mainLoopVideoControl->findChild<QWidget *>(QStringLiteral("loopVideoControlLayout"));
    return bar ? bar->layout() : nullptr;
}

void MainWnd::fitToScreen(const QScreen *screen)
{
    const bool narrow = screen && screen->availableGeometry().width() < kDesignedWidth;
    if (narrow == narrowScreen_)
        return;
    narrowScreen_ = narrow;
    ui->horizontalLayout_10->setSpacing(narrow ? kNarrowGridSpacing : designed_.gridSpacing);
    ui->horizontalLayout_2->setSpacing(narrow ? kNarrowPlaybackSpacing : designed_.playbackSpacing);
    ui->mainVideoCtrlTopLayout->setSpacing(narrow ? kNarrowControlRowSpacing : designed_.controlRowSpacing);
    if (QLayout *loopBar = loopBarLayout())
        loopBar->setSpacing(narrow ? kNarrowLoopBarSpacing : designed_.loopBarSpacing);
    setSideMargins(ui->verticalLayout_7, narrow ? kNarrowControlSideMargin : designed_.controlSideMargin);
    ui->horizontalLayout_7->setSpacing(narrow ? kNarrowTopRightSpacing : designed_.topRightSpacing);
    ui->mainVideoCtrlTopRight->setFixedWidth(narrow ? kNarrowTopRightWidth : designed_.topRightWidth);
}

void MainWnd::followScreenChanges()
{
    if (QWindow *window = windowHandle())
        connect(window, &QWindow::screenChanged, this, &MainWnd::fitToScreen, Qt::UniqueConnection);
}

void MainWnd::initTree()
{
    QTreeView *tree = ui->mainStoreTreeView;
    initTreeView(tree);
    tree->setItemDelegate(new DeviceTreeNodeDelegate(tree));
    connect(tree, &QTreeView::customContextMenuRequested, this, &MainWnd::onTreeViewMenuRequested);
    connect(tree, &QTreeView::doubleClicked, this, &MainWnd::onTreeViewDoubleClicked);
    connect(tree, &QTreeView::clicked, this, &MainWnd::onTreeViewClicked);
}

void MainWnd::initVideoPanel()
{
    connect(ui->mainVideoPanel, &VideoPanel::authWidget, this, &MainWnd::onVideoAuth);
    connect(ui->mainVideoDownloadTimeBtn, &QPushButton::clicked, this, &MainWnd::onDownloadTimeBtnClicked);
}

void MainWnd::initSearch()
{
    auto *action = new QAction(ui->mainKeywordSearchEdit);
    action->setIcon(QIcon(StyleManager::instance().imagePrefix() + QStringLiteral("search.png")));
    ui->mainKeywordSearchEdit->addAction(action, QLineEdit::TrailingPosition);
    connect(action, &QAction::triggered, this, &MainWnd::onSearchActionTriggered);
    connect(ui->mainKeywordSearchEdit, &QLineEdit::returnPressed, this, &MainWnd::onSearchActionTriggered);
}

void MainWnd::initVideoChannel()
{
    const QList<QPushButton *> buttons = ui->mainVideoChannelBtnLayout->findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        button->setCheckable(true);
        connect(button, &QPushButton::clicked, this, &MainWnd::onVideoChannelLayoutBtnClicked);
    }
    // The wall also changes without these buttons (the saved wall, loop play, a double
    // click that maximises a tile, Escape out of full screen): the checked button follows
    // every change. Entering and leaving full screen changes only the panel's window state.
    connect(ui->mainVideoPanel, &VideoPanel::layoutChanged, this, &MainWnd::checkGridButton);
    ui->mainVideoPanel->installEventFilter(new WindowStateWatcher(ui->mainVideoPanel, [this] { checkGridButton(); }));
}

void MainWnd::checkGridButton()
{
    VideoPanel *panel = ui->mainVideoPanel;
    QPushButton *shown = ui->mainVideoChannelFullBtn;
    if (!panel->isPanelFullScreen()) {
        QList<QWidget *> tiles;
        panel->getWidgets(tiles);
        switch (tiles.size()) {
        case 1: shown = ui->mainVideoChannel1Btn; break;
        case 4: shown = ui->mainVideoChannel4Btn; break;
        case 9: shown = ui->mainVideoChannel9Btn; break;
        case 16: shown = ui->mainVideoChannel16Btn; break;
        default: shown = nullptr; break;  // a grid no button offers
        }
    }
    const QList<QPushButton *> buttons = ui->mainVideoChannelBtnLayout->findChildren<QPushButton *>();
    for (QPushButton *button : buttons)
        button->setChecked(button == shown);
}

void MainWnd::initPlayback()
{
    if (PermissionManager::instance()->hasPlayback()) {
        const QDate today = QDate::currentDate();
        ui->mainVideoDateEdit->setDate(today);
        ui->mainVideoDateEdit->setMaximumDate(today);
        ui->mainVideoTimeline->setDate(today);
        connect(ui->mainVideoDateEdit, &DateEdit::dateChanged, this, &MainWnd::onDateChanged);
        return;
    }
    ui->mainVideoPlaybackBtnLayout->hide();
    ui->mainVideoTimeline->hide();
    ui->mainVideoSwitchBtn->hide();
    ui->mainSyncPlaybackChb->hide();
    ui->mainVideoCtrlTopLayout->setStretch(1, 6);
}

void MainWnd::initPtz()
{
    if (!PermissionManager::instance()->hasPtz()) {
        ui->mainPtzLayout->hide();
        return;
    }
    if (!ptzWidget) {
        ptzWidget = new PtzWidget(this);
        ptzWidget->hide();
        ui->mainPtzLayout->layout()->addWidget(ptzWidget);
        connect(ptzWidget, &PtzWidget::widgetHide, this, [this] { ui->mainPtzShowBtn->show(); });
    }
    ui->mainPtzShowBtn->setHoverBgEnabled(false);
}

void MainWnd::initDownload()
{
    ui->mainVideoDownloadTimeBtn->setEnabled(false);
    if (!PermissionManager::instance()->hasDownload()) {
        ui->mainVideoDownloadTimeBtn->hide();
        ui->mainDownloadListBtn->hide();
    }
}

void MainWnd::initLoopVideo()
{
    if (PermissionManager::instance()->hasLoopVideo())
        ui->mainLoopVideoControl->setPlayEnabled(LoopVideoManager::instance()->checkConfig());
    else
        ui->mainLoopVideoControl->hide();
}

void MainWnd::installUnauthorizedHandler()
{
    // Runs on whichever thread got the 401. It captures no window: the window is looked
    // up on the GUI thread when the posted call runs, so a 401 that arrives while or
    // after the window goes (a logout's last requests) finds none and does nothing.
    PlatformHelper::instance()->setUnauthorizedHandler([] {
        postToGuiThread([] {
            if (MainWnd *wnd = MainWnd::getInstance())
                wnd->onKickOutTip();
        });
    });
}

// --- Setters used by the controller ----------------------------------------------------

void MainWnd::setPageBtnEnabled(bool on)
{
    ui->mainVideoPagePrevBtn->setEnabled(on);
    ui->mainVideoPageNextBtn->setEnabled(on);
}

void MainWnd::setPlaybackBtnEnabled(bool on)
{
    ui->mainVideoSpeedBtn->setEnabled(on);
    ui->mainVideoBackward15SecBtn->enable(on);
    ui->mainVideoForward15SecBtn->enable(on);
    ui->mainVideoSwitchBtn->enable(on);
}

void MainWnd::setStreamBtnEnabled(bool on)
{
    ui->mainVideoStreamBtn->setEnabled(on);
}

void MainWnd::setChannelBtnEnabled(bool on)
{
    ui->mainVideoChannel1Btn->setEnabled(on);
    ui->mainVideoChannel4Btn->setEnabled(on);
    ui->mainVideoChannel9Btn->setEnabled(on);
    ui->mainVideoChannel16Btn->setEnabled(on);
}

void MainWnd::setStoreTabHoverEnabled(bool on)
{
    for (PushButton *button : {ui->mainStoreListBtn, ui->mainStoreCollectionListBtn}) {
        button->setHoverBgEnabled(on);
        button->setHoverEnabled(on);
    }
}

void MainWnd::setPtzCurrentWidget(QWidget *tile)
{
    if (ptzWidget)
        ptzWidget->setCurrentWidget(tile);
}

void MainWnd::setStreamStyle(bool subStream)
{
    const QString prefix = StyleManager::instance().imagePrefix();
    if (subStream)
        ui->mainVideoStreamBtn->setStyleSheet(
            QStringLiteral("QPushButton{background-image: url(%1); } QPushButton:hover{background-image: url(%2);}")
                .arg(prefix + QStringLiteral("HD.png"), prefix + QStringLiteral("HD_hover.png")));
    else
        ui->mainVideoStreamBtn->setStyleSheet(
            QStringLiteral("QPushButton{background-image: url(%1); } QPushButton:hover{background-image:url(%2);}")
                .arg(prefix + QStringLiteral("SD.png"), prefix + QStringLiteral("SD_hover.png")));
}

void MainWnd::updateStoreTree()
{
    ui->mainStoreTreeView->viewport()->update();
}

// --- Slots ---------------------------------------------------------------------------------

void MainWnd::onKickOutTip()
{
    // Every 401 queues one call; the later ones arrive while the first prompt runs its
    // own loop, or after the shutdown started.
    if (kickOutShown_ || exitCoordinator()->exiting())
        return;
    kickOutShown_ = true;
    {
        KickoutPromptWnd prompt(this);
        prompt.exec();
    }
    hide();
    exitCoordinator()->exit(true);
}

void MainWnd::onCloseBtnClicked()
{
    hide();
    exitCoordinator()->exit(false);
}

void MainWnd::onMaxBtnClicked()
{
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

void MainWnd::onMinBtnClicked()
{
    showMinimized();
}

void MainWnd::onAccountBtnClicked()
{
    const UserInfo info = User::instance()->info();
    AccountWnd account(&info, this);
    if (account.exec() == 1) {
        hide();
        exitCoordinator()->exit(true);
    }
}

void MainWnd::onDownLoadListBtnClicked()
{
    if (downloadListOpen_)
        return;
    downloadListOpen_ = true;
    {
        DownloadListWnd list(this);
        list.exec();
    }
    downloadListOpen_ = false;
}

void MainWnd::onSettingBtnClicked()
{
    SettingWnd setting(this);
    setting.exec();
}

void MainWnd::onSearchActionTriggered()
{
    core->search(ui->mainKeywordSearchEdit->text());
}

void MainWnd::onPtzShowBtnClicked()
{
    ui->mainPtzShowBtn->hide();
    if (ptzWidget)
        ptzWidget->show();
}

void MainWnd::onTreeViewMenuRequested(const QPoint &pos)
{
    QTreeView *tree = ui->mainStoreTreeView;
    const QModelIndex index = tree->indexAt(pos);
    if (!index.isValid())
        return;
    // Held across exec(): a store load in the menu's loop resets the model and may free
    // the tree the index points into.
    const DeviceTreeNode::Ptr node = deviceNodeAt(index);
    const QPersistentModelIndex where(index);

    QMenu menu;
    QAction *play = nullptr;
    if (node && (node->isDevice() || node->isStore())) {
        play = menu.addAction(QStringLiteral("播放视频"));
        play->setShortcut(QKeySequence());
        menu.addSeparator();
    }
    QAction *reload = menu.addAction(QStringLiteral("刷新列表"));
    reload->setShortcut(QKeySequence());

    QAction *chosen = menu.exec(QCursor::pos());
    if (!chosen)
        return;
    if (chosen == play) {
        // A reset during exec() invalidated the persistent index: nothing to expand.
        if (where.isValid())
            tree->expand(where);
        core->playTreeNode(node.get(), true);
    } else if (chosen == reload) {
        ui->mainKeywordSearchEdit->clear();
        core->refresh();
    }
}

void MainWnd::onTreeViewDoubleClicked(const QModelIndex &index)
{
    const DeviceTreeNode::Ptr node = deviceNodeAt(index);
    if (node && node->isDevice())
        core->playTreeNode(node.get(), false);
}

void MainWnd::onTreeViewClicked(const QModelIndex &index)
{
    const DeviceTreeNode::Ptr node = deviceNodeAt(index);
    if (node && node->isDevice())
        VideoManager::instance()->findVideoWindow(node.get());
}

void MainWnd::onVideoChannelLayoutBtnClicked()
{
    auto *sender = qobject_cast<QPushButton *>(QObject::sender());
    if (!sender)
        return;
    const QList<QPushButton *> buttons = ui->mainVideoChannelBtnLayout->findChildren<QPushButton *>();
    for (QPushButton *button : buttons)
        button->setChecked(button == sender);
    if (sender == ui->mainVideoChannel1Btn) {
        ui->mainVideoPanel->change1Layout();
        ui->mainSyncPlaybackChb->setChecked(false);
    } else if (sender == ui->mainVideoChannel4Btn) {
        ui->mainVideoPanel->change4Layout();
    } else if (sender == ui->mainVideoChannel9Btn) {
        ui->mainVideoPanel->change9Layout();
    } else if (sender == ui->mainVideoChannel16Btn) {
        ui->mainVideoPanel->change16Layout();
    } else if (sender == ui->mainVideoChannelFullBtn) {
        ui->mainVideoPanel->fullScreen();
    }
}

void MainWnd::onVideoAuth(QWidget *tile)
{
    DeviceAuthWnd auth(this);
    if (auth.exec() == 1)
        VideoManager::instance()->playWithAuth(tile, auth.userName(), auth.password());
}

QDateTime MainWnd::backTime(const QDate &date, const QDateTime &picked)
{
    return QDateTime(date, picked.isValid() ? picked.time() : QTime(0, 0, 0));
}

void MainWnd::onDateChanged(QDate date)
{
    // Nothing picked on the bar yet: the start of the day, not an invalid time.
    const QDateTime t = backTime(date, ui->mainVideoTimeline->getSelectTime());
    QWidget *tile = ui->mainVideoPanel->getCurrentWidget();
    if (ui->mainSyncPlaybackChb->isChecked() || tile) {
        ui->mainVideoTimeline->setDate(date);
        VideoManager::instance()->changeBackTime(tile, t);
    }
}

void MainWnd::onDownloadTimeBtnClicked()
{
    QDateTime t = ui->mainVideoTimeline->getSelectTime();
    if (!t.isValid())
        t = QDateTime::currentDateTime();
    const QDate d = t.date();

    // Deletes itself when it closes.
    auto *dialog = new DownloadTimeWnd(this);
    dialog->setMinimumTime(QTime(0, 0, 0));
    dialog->setMaximumTime(d == QDate::currentDate() ? QTime::currentTime() : QTime(23, 59, 59));
    dialog->setTime(t.time());
    connect(dialog, &DownloadTimeWnd::downloadTime, this, [this, d](QTime start, QTime end) {
        VideoManager::instance()->download(ui->mainVideoPanel->getCurrentWidget(), QDateTime(d, start),
                                           QDateTime(d, end));
    });
    dialog->exec();
}

// --- Events --------------------------------------------------------------------------------

void MainWnd::resizeEvent(QResizeEvent *event)
{
    FramelessWidget::resizeEvent(event);
}

void MainWnd::showEvent(QShowEvent *event)
{
    FramelessWidget::showEvent(event);
    // The native window exists from the first show on.
    followScreenChanges();
}

void MainWnd::closeEvent(QCloseEvent *event)
{
    event->ignore();
    onCloseBtnClicked();
}
