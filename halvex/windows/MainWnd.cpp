#include "halvex/windows/MainWnd.h"

#include "halvex/core/Exit.h"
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
#include <QDialog>
#include <QMenu>
#include <QPersistentModelIndex>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>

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
} // namespace

MainWnd::MainWnd(QWidget *parent) : FramelessWidget(parent), ui(new Ui::MainWnd)
{
    ++g_liveWindows;
    ui->setupUi(this);
    initForm();
    core = new MainWndCore(this);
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
    // up on the GUI thread when the queued call runs, so a 401 that arrives while or
    // after the window goes (a logout's last requests) finds none and does nothing.
    PlatformHelper::instance()->setUnauthorizedHandler([] {
        QCoreApplication *app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [] {
                if (MainWnd *wnd = MainWnd::getInstance())
                    wnd->onKickOutTip();
            },
            Qt::QueuedConnection);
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

void MainWnd::closeEvent(QCloseEvent *event)
{
    event->ignore();
    onCloseBtnClicked();
}
