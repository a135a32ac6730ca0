// The main window and its controller with the managers' signals emitted by the test: the
// permissions applied while the form is built, the store tree's context menu, the
// refresh throttle on an injected clock, the control area following the engine, loop
// play, the grid buttons, and the ways the window ends: a kick-out after HTTP 401s (real
// 401s from the in-process platform simulator), a window-manager close, a shutdown while
// a dialog runs, and a restored download queue announcing its tasks.
//
// The store directory's refresh and search and the clock are replaced through
// MainWndCore::services(); the shutdown coordinator is an Exit of the test's own whose one
// component never finishes, so a started shutdown shows as that component quitting.
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/Exit.h"
#include "halvex/core/QuitManager.h"
#include "halvex/core/System.h"
#include "halvex/download/DownloadManager.h"
#include "halvex/platform/DeviceTreeNode.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/platform/PlatformHelper.h"
#include "halvex/platform/StoreManager.h"
#include "halvex/platform/TreeModel.h"
#include "halvex/video/LoopVideoManager.h"
#include "halvex/video/VideoList.h"
#include "halvex/video/VideoManager.h"
#include "halvex/widgets/DateEdit.h"
#include "halvex/widgets/PtzWidget.h"
#include "halvex/widgets/PushButton.h"
#include "halvex/widgets/Timeline.h"
#include "halvex/widgets/VideoPanel.h"
#include "halvex/windows/DownloadListWnd.h"
#include "halvex/windows/KickoutPromptWnd.h"
#include "halvex/windows/LoopVideoWidget.h"
#include "halvex/windows/MainWnd.h"
#include "halvex/windows/MainWndCore.h"
#include "halvex/windows/SettingWnd.h"
#include "halvex/windows/SimpleMessageBox.h"
#include "sim/PlatformServer.h"
#include "sim/SimFixture.h"
#include "sim/SimTls.h"
#include "ui_MainWnd.h"
#include "tests/WaitScale.h"

#include <QAction>
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

const QString kAllRights = QStringLiteral(
    "real_time_video,audio_control,videotape_manager,video_download,yuntai_operation,"
    "yuntai_preset_position,video_recording,voice_intercom,video_carousel_operation_pc");

bool waitFor(const std::function<bool()> &pred, int ms = 10000)
{
    return QTest::qWaitFor(pred, halvextest::scaledMs(ms));
}

void deliver()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// Runs a marker through "global.serial.queue": every task posted before has run.
bool drainGlobal()
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    postGlobalTask([done] { done->store(true); });
    return waitFor([&] { return done->load(); });
}

// Runs a marker through "video.serial.queue", then delivers what its tasks emitted.
bool drainVideo()
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    postVideoTask([done] { done->store(true); });
    const bool ok = waitFor([&] { return done->load(); });
    deliver();
    return ok;
}

// Hands each modal dialog that opens while alive to `act` (from inside the dialog's own
// loop), then rejects it if it is still open. Records the class of each dialog seen.
class ModalWatcher : public QObject
{
public:
    explicit ModalWatcher(std::function<void(QDialog *)> act = {}) : act_(std::move(act))
    {
        connect(&timer_, &QTimer::timeout, this, [this] {
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            // A dialog on a slot's stack may reuse the address of the last one: only
            // live entries count.
            for (const QPointer<QDialog> &seenDialog : handled_)
                if (seenDialog == dialog)
                    return;
            handled_ << QPointer<QDialog>(dialog);
            seen << QString::fromLatin1(dialog->metaObject()->className());
            if (act_)
                act_(dialog);
            if (dialog->isVisible())
                dialog->reject();
        });
        timer_.start(5);
    }
    QStringList seen;

private:
    std::function<void(QDialog *)> act_;
    QTimer timer_;
    QList<QPointer<QDialog>> handled_;
};

// The popup menu the window opens, as texts ("-" for a separator); `act` runs with the
// open menu (default: close it).
struct MenuSeen {
    bool shown = false;
    QStringList items;
};

MenuSeen openMenu(MainWnd &wnd, const QPoint &pos, const std::function<void(QMenu *)> &act = {})
{
    MenuSeen seen;
    QTimer timer;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu) {
            if (clock.elapsed() > 5000)
                timer.stop();
            return;
        }
        timer.stop();
        seen.shown = true;
        for (QAction *a : menu->actions())
            seen.items << (a->isSeparator() ? QStringLiteral("-") : a->text());
        if (act)
            act(menu);
        else
            menu->close();
    });
    timer.start(5);
    wnd.onTreeViewMenuRequested(pos);
    timer.stop();
    return seen;
}

// A double click as the window system delivers it: press, release, double-click, release.
void doubleClick(QWidget *widget, const QPoint &pos)
{
    const QPoint global = widget->mapToGlobal(pos);
    const QEvent::Type types[] = {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                                  QEvent::MouseButtonRelease};
    for (QEvent::Type type : types) {
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, pos, global, Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(widget, &event);
    }
}

void chooseAction(QMenu *menu, const QString &text)
{
    for (QAction *a : menu->actions())
        if (a->text() == text) {
            menu->setActiveAction(a);
            QTest::keyClick(menu, Qt::Key_Return);
            return;
        }
    menu->close();
}

using Node = DeviceTreeNode::Ptr;

Node makeNode(const QString &id, int type, const QString &name, int online = 0)
{
    auto node = std::make_shared<DeviceTreeNode>(id, type);
    node->node()->update([&](DeviceNodeData &d) {
        d.id = id;
        d.type = type;
        d.name = name;
        d.online = online;
    });
    node->setPlainName(true);
    return node;
}

// root -> 华东 (group) -> { 收银台店 (store) -> 收银台 (camera), 录像机 (recorder) -> 通道1 }
struct Tree {
    Node root = makeNode(QStringLiteral("root"), DeviceNode::Root, QStringLiteral("全部"));
    Node group = makeNode(QStringLiteral("g1"), DeviceNode::TopGroup, QStringLiteral("华东"));
    Node store = makeNode(QStringLiteral("s1"), DeviceNode::Store, QStringLiteral("收银台店"));
    Node camera = makeNode(QStringLiteral("c1"), DeviceNode::Device, QStringLiteral("收银台"), 1);
    Node recorder = makeNode(QStringLiteral("r1"), DeviceNode::Recorder, QStringLiteral("录像机"), 1);
    Node channel = makeNode(QStringLiteral("r1#1"), DeviceNode::Channel, QStringLiteral("通道1"), 1);

    Tree()
    {
        root->addChild(group);
        group->addChild(store);
        store->addChildren({camera, recorder});
        recorder->addChild(channel);
    }
};

// The ancestor (up to `window`) that cuts part of `w` off, or null when `w` is shown whole.
QWidget *clippingAncestor(QWidget *w, QWidget *window)
{
    for (QWidget *p = w->parentWidget(); p; p = p->parentWidget()) {
        if (!p->rect().contains(QRect(w->mapTo(p, QPoint(0, 0)), w->size())))
            return p;
        if (p == window)
            break;
    }
    return nullptr;
}

// The least width a layout may give `w` before it draws squeezed (Qt's own rule: an
// explicit minimum, else the size hint unless the policy lets it shrink).
int leastWidth(const QWidget *w)
{
    if (w->minimumWidth() > 0)
        return w->minimumWidth();
    const QSizePolicy::Policy policy = w->sizePolicy().horizontalPolicy();
    if (policy == QSizePolicy::Ignored)
        return 0;
    return (policy & QSizePolicy::ShrinkFlag) ? w->minimumSizeHint().width() : w->sizeHint().width();
}

QString describe(const QWidget *w, const QWidget *window)
{
    const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
    return QStringLiteral("%1 at %2,%3 %4x%5")
        .arg(w->objectName())
        .arg(r.x())
        .arg(r.y())
        .arg(r.width())
        .arg(r.height());
}

// Every control of the title bar, the control row, the timeline and the page row now shown.
QList<QWidget *> reachableControls(MainWnd &wnd)
{
    Ui::MainWnd *ui = wnd.form();
    QList<QWidget *> controls;
    for (QWidget *area : {static_cast<QWidget *>(ui->mainTopMenuLayout), static_cast<QWidget *>(ui->mainVideoCtrlLayout)})
        for (QAbstractButton *b : area->findChildren<QAbstractButton *>())
            controls << b;
    controls << ui->mainVideoDateEdit << ui->mainVideoPageLbl << ui->mainVideoTimeline;
    QList<QWidget *> shown;
    for (QWidget *w : controls)
        if (w->isVisibleTo(&wnd) && !w->objectName().isEmpty())
            shown << w;
    return shown;
}

// Each control shown whole, at least as wide as it asks, apart from the others; the
// window inside `screen`. Returns what is wrong, one line each.
QStringList fitFaults(MainWnd &wnd, const QRect &screen)
{
    QStringList faults;
    if (!screen.contains(wnd.frameGeometry()))
        faults << QStringLiteral("window %1,%2 %3x%4 outside the screen's %5x%6")
                      .arg(wnd.frameGeometry().x())
                      .arg(wnd.frameGeometry().y())
                      .arg(wnd.frameGeometry().width())
                      .arg(wnd.frameGeometry().height())
                      .arg(screen.width())
                      .arg(screen.height());
    const QList<QWidget *> controls = reachableControls(wnd);
    for (QWidget *w : controls) {
        if (QWidget *p = clippingAncestor(w, &wnd))
            faults << describe(w, &wnd) + QStringLiteral(" cut off by ") + describe(p, &wnd);
        if (w->width() < leastWidth(w))
            faults << describe(w, &wnd) + QStringLiteral(" narrower than %1").arg(leastWidth(w));
    }
    for (int i = 0; i < controls.size(); ++i)
        for (int j = i + 1; j < controls.size(); ++j) {
            QWidget *a = controls.at(i);
            QWidget *b = controls.at(j);
            if (a->isAncestorOf(b) || b->isAncestorOf(a))
                continue;
            const QRect ra(a->mapTo(&wnd, QPoint(0, 0)), a->size());
            const QRect rb(b->mapTo(&wnd, QPoint(0, 0)), b->size());
            if (ra.intersects(rb))
                faults << describe(a, &wnd) + QStringLiteral(" overlaps ") + describe(b, &wnd);
        }
    return faults;
}

// The object names from `top` down to `o`: one object of a form, however often its own
// name recurs in nested forms.
QString objectPath(const QObject *o, const QObject *top)
{
    QStringList names;
    for (; o && o != top; o = o->parent())
        names.prepend(o->objectName());
    return names.join(QLatin1Char('/'));
}

// Whether `o` is part of the laid-out window below `top`: named all the way up (not one of
// Qt's own parts, such as a scroll area's bars) and not in a popup.
bool laidOutPart(const QObject *o, const QObject *top)
{
    for (; o && o != top; o = o->parent()) {
        if (o->objectName().isEmpty() || o->objectName().startsWith(QLatin1String("qt_")))
            return false;
        if (o->isWidgetType() && static_cast<const QWidget *>(o)->isWindow())
            return false;
    }
    return true;
}

// Where the window's layouts and widget sizes differ from the form's own (a second copy of
// the form on a bare widget): spacings, margins, minimum and maximum sizes.
QStringList formDifferences(MainWnd &wnd)
{
    QWidget bare;
    Ui::MainWnd form;
    form.setupUi(&bare);
    bare.ensurePolished();  // the style sheet's sizes
    QHash<QString, QObject *> used;
    for (QObject *o : wnd.findChildren<QObject *>())
        used.insert(objectPath(o, &wnd), o);
    QStringList differences;
    for (QLayout *designed : bare.findChildren<QLayout *>()) {
        if (!laidOutPart(designed->parentWidget(), &bare))
            continue;
        auto *layout = qobject_cast<QLayout *>(used.value(objectPath(designed, &bare)));
        if (!layout)
            continue;
        if (layout->spacing() != designed->spacing() || layout->contentsMargins() != designed->contentsMargins())
            differences << QStringLiteral("layout %1: spacing %2, margins %3,%4,%5,%6")
                               .arg(objectPath(layout, &wnd))
                               .arg(layout->spacing())
                               .arg(layout->contentsMargins().left())
                               .arg(layout->contentsMargins().top())
                               .arg(layout->contentsMargins().right())
                               .arg(layout->contentsMargins().bottom());
    }
    for (QWidget *designed : bare.findChildren<QWidget *>()) {
        if (!laidOutPart(designed, &bare))
            continue;
        auto *widget = qobject_cast<QWidget *>(used.value(objectPath(designed, &bare)));
        if (!widget)
            continue;
        if (widget->minimumSize() != designed->minimumSize() || widget->maximumSize() != designed->maximumSize())
            differences << QStringLiteral("widget %1: minimum %2x%3, maximum %4x%5")
                               .arg(objectPath(widget, &wnd))
                               .arg(widget->minimumWidth())
                               .arg(widget->minimumHeight())
                               .arg(widget->maximumWidth())
                               .arg(widget->maximumHeight());
    }
    return differences;
}

QModelIndex findRow(const QAbstractItemModel *model, const QString &id, const QModelIndex &parent = {})
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        TreeNode *node = TreeModel::nodeOf(index);
        if (node && node->id() == id)
            return index;
        const QModelIndex hit = findRow(model, id, index);
        if (hit.isValid())
            return hit;
    }
    return QModelIndex();
}

// A component of the test's Exit that never reports back: a started shutdown stays
// started, and the event loop is never told to quit.
class StuckComponent : public QuitManager
{
};

class MainWndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MainWndCore::Services &s = MainWndCore::services();
        s.nowSecs = [this] { return now; };
        s.refreshStores = [this] { ++refreshes; };
        s.searchStores = [this](QString text) { searches << text; };
        exit_.addComponent(&component_);
        MainWnd::setExitCoordinator(&exit_);
    }

    void TearDown() override
    {
        wnd.reset();
        deliver();
        EXPECT_TRUE(drainGlobal());
        MainWndCore::services() = MainWndCore::defaultServices();
        MainWnd::setExitCoordinator(nullptr);
        MainWnd::setInstance(nullptr);
        PermissionManager::instance()->clear();
    }

    MainWnd &build(const QString &authorities = kAllRights, bool show = true)
    {
        PermissionManager::instance()->clear();
        if (!authorities.isEmpty())
            PermissionManager::instance()->parse(QString(), authorities);
        wnd = std::make_unique<MainWnd>();
        if (show) {
            wnd->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(wnd.get()));
        }
        deliver();
        return *wnd;
    }

    Ui::MainWnd *ui() const { return wnd->form(); }
    QTreeView *tree() const { return ui()->mainStoreTreeView; }

    void showTree(const Node &root)
    {
        emit StoreManager::instance()->storeLoad(root);
        deliver();
    }

    // The shutdown was started: the coordinator asked its component to quit.
    bool shutdownStarted()
    {
        return exit_.exiting() && drainGlobal() && component_.isQuitting();
    }

    QWidget *selectTile(int n)
    {
        QWidget *tile = ui()->mainVideoPanel->allWidgets().at(n);
        ui()->mainVideoPanel->setCurrentWidget(tile);
        deliver();
        return tile;
    }

    int64_t now = 1700000000;
    int refreshes = 0;
    QStringList searches;
    StuckComponent component_;
    Exit exit_;
    std::unique_ptr<MainWnd> wnd;
};

// --- Permissions ---------------------------------------------------------------------------

TEST_F(MainWndTest, PermissionsDecideTheControlsOnce)
{
    struct Case {
        const char *name;
        QString rights;
        bool playback, ptz, download, loop;
    };
    const Case cases[] = {
        {"everything", kAllRights, true, true, true, true},
        {"live video only", QStringLiteral("real_time_video"), false, false, false, false},
        {"playback", QStringLiteral("real_time_video,videotape_manager"), true, false, false, false},
        {"ptz", QStringLiteral("real_time_video,yuntai_operation"), false, true, false, false},
        {"download", QStringLiteral("real_time_video,video_download"), false, false, true, false},
        {"loop play", QStringLiteral("real_time_video,video_carousel_operation_pc"), false, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        build(c.rights, false);
        EXPECT_EQ(!ui()->mainVideoPlaybackBtnLayout->isHidden(), c.playback);
        EXPECT_EQ(!ui()->mainVideoTimeline->isHidden(), c.playback);
        EXPECT_EQ(!ui()->mainVideoSwitchBtn->isHidden(), c.playback);
        EXPECT_EQ(!ui()->mainSyncPlaybackChb->isHidden(), c.playback);
        EXPECT_EQ(ui()->mainVideoCtrlTopLayout->stretch(1), c.playback ? 1 : 6);
        EXPECT_EQ(ui()->mainVideoCtrlTopLayout->stretch(3), 5);

        EXPECT_EQ(wnd->ptzPanel() != nullptr, c.ptz);
        EXPECT_EQ(!ui()->mainPtzLayout->isHidden(), c.ptz);
        if (c.ptz) {
            EXPECT_TRUE(wnd->ptzPanel()->isHidden());
            EXPECT_EQ(wnd->ptzPanel()->parentWidget(), ui()->mainPtzLayout);
            wnd->setPtzCurrentWidget(ui()->mainVideoPanel->allWidgets().at(0));
            EXPECT_EQ(wnd->ptzPanel()->currentWidget(), ui()->mainVideoPanel->allWidgets().at(0));
        } else {
            wnd->setPtzCurrentWidget(ui()->mainVideoPanel->allWidgets().at(0));  // nothing to do
        }

        EXPECT_EQ(!ui()->mainVideoDownloadTimeBtn->isHidden(), c.download);
        EXPECT_EQ(!ui()->mainDownloadListBtn->isHidden(), c.download);
        EXPECT_FALSE(ui()->mainVideoDownloadTimeBtn->isEnabled());
        EXPECT_EQ(!ui()->mainLoopVideoControl->isHidden(), c.loop);
        // The construction asked for the first store list, unthrottled.
        EXPECT_EQ(refreshes, 1);
        refreshes = 0;
        wnd.reset();
    }
}

TEST_F(MainWndTest, FormStartsAsBuilt)
{
    build();
    EXPECT_EQ(wnd->windowTitle(), QStringLiteral("Halvex"));
    EXPECT_EQ(ui()->mainVideoSpeedBtn->text(), QStringLiteral("1.0x倍速"));
    EXPECT_FALSE(ui()->mainVideoSpeedBtn->isEnabled());
    EXPECT_FALSE(ui()->mainVideoSwitchBtn->isEnabled());
    EXPECT_EQ(ui()->mainVideoPageLbl->text(), QStringLiteral("0/0"));
    EXPECT_EQ(ui()->mainStoreStackLayout->currentWidget(), ui()->mainStorePage);
    EXPECT_EQ(wnd->titleBar(), ui()->mainTitleWidget);
    EXPECT_EQ(ui()->mainKeywordSearchEdit->actions().size(), 1);
    for (QPushButton *b : ui()->mainVideoChannelBtnLayout->findChildren<QPushButton *>())
        EXPECT_TRUE(b->isCheckable()) << b->objectName().toStdString();
    // The wall takes the saved grid (4 by default) and the date field today.
    QList<QWidget *> tiles;
    ui()->mainVideoPanel->getWidgets(tiles);
    EXPECT_EQ(tiles.size(), VideoList::instance()->getGrid());
    EXPECT_EQ(ui()->mainVideoDateEdit->date(), QDate::currentDate());
    EXPECT_EQ(MainWnd::backTime(QDate(2024, 5, 6), QDateTime()), QDateTime(QDate(2024, 5, 6), QTime(0, 0, 0)));
    EXPECT_EQ(MainWnd::backTime(QDate(2024, 5, 6), QDateTime(QDate(2024, 5, 1), QTime(13, 14, 15))),
              QDateTime(QDate(2024, 5, 6), QTime(13, 14, 15)));

    if (qEnvironmentVariableIsSet("HALVEX_MAIN_SHOT")) {
        Tree t;
        ui()->mainKeywordSearchEdit->setText(QStringLiteral("收银台"));
        showTree(t.root);
        tree()->expandAll();
        selectTile(0);
        emit VideoManager::instance()->recordChanged(ui()->mainVideoPanel->getCurrentWidget(), QDate::currentDate(),
                                                     {TimeRange{QDateTime(QDate::currentDate(), QTime(8, 0)),
                                                                QDateTime(QDate::currentDate(), QTime(11, 30))}},
                                                     0);
        emit VideoList::instance()->pageNumberChanged(1, 2);
        deliver();
        wnd->resize(1587, 895);
        QTest::qWait(200);
        const QString shot = QString::fromLocal8Bit(qgetenv("HALVEX_MAIN_SHOT"));
        EXPECT_TRUE(wnd->grab().save(shot));
        // A smaller window as well: the left column and the control row keep their sizes,
        // the wall takes what is left.
        wnd->resize(1280, 720);
        QTest::qWait(200);
        QString small = shot;
        small.insert(small.lastIndexOf(QLatin1Char('.')), QStringLiteral("-1280x720"));
        EXPECT_TRUE(wnd->grab().save(small));
    }
}

// --- The window on the screen ---------------------------------------------------------------

// Registered for a large screen and for 1366 x 768 and 1280 x 720 ones: the window opens
// inside the screen's available area and, as opened, as large as that area (maximised) and
// with loop play running (its widest control row), shows every control whole.
TEST_F(MainWndTest, WindowFitsTheScreen)
{
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    LoopVideoManager *loop = LoopVideoManager::instance();
    build();
    struct Case {
        const char *name;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"as opened", [] {}},
        // What a window manager gives a maximised window (the test runs without one).
        {"maximised", [&] { wnd->setGeometry(screen); }},
        {"maximised, loop play running", [&] { emit loop->loopStart(); }},
        {"maximised, loop play stopped", [&] {
             emit loop->loopStop();
             wnd->setGeometry(screen);
         }},
        {"maximised, PTZ panel open", [&] { ui()->mainPtzShowBtn->click(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        deliver();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        EXPECT_EQ(fitFaults(*wnd, screen).join(QLatin1Char('\n')).toStdString(), "");
        if (qEnvironmentVariableIsSet("HALVEX_MAIN_SHOT")) {
            // FILE-<screen>-<case>.png beside the requested file, for looking at.
            QString shot = QString::fromLocal8Bit(qgetenv("HALVEX_MAIN_SHOT"));
            shot.insert(shot.lastIndexOf(QLatin1Char('.')), QStringLiteral("-%1x%2-%3")
                                                                 .arg(screen.width())
                                                                 .arg(screen.height())
                                                                 .arg(QString::fromLatin1(c.name).replace(
                                                                     QRegularExpression(QStringLiteral("[^a-zA-Z]+")),
                                                                     QStringLiteral("-"))));
            EXPECT_TRUE(wnd->grab().save(shot));
        }
        if (QByteArray(c.name) == "as opened" && screen.width() >= 1587 && screen.height() >= 895) {
            // A screen of the designed size or larger: the form as designed.
            EXPECT_EQ(wnd->size(), QSize(1587, 895));
            EXPECT_LE(std::abs(wnd->geometry().center().x() - screen.center().x()), 1);
            EXPECT_LE(std::abs(wnd->geometry().center().y() - screen.center().y()), 1);
            EXPECT_EQ(formDifferences(*wnd).join(QLatin1Char('\n')).toStdString(), "");
        }
    }
    ASSERT_TRUE(drainVideo());
}

// --- Store tree ----------------------------------------------------------------------------

TEST_F(MainWndTest, StoreTreeShowsLoadsAndSearchResults)
{
    build();
    auto received = std::make_unique<Tree>();
    std::weak_ptr<DeviceTreeNode> rootAlive = received->root;
    showTree(received->root);
    QAbstractItemModel *model = tree()->model();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->rowCount(), 1);
    const QModelIndex group = findRow(model, QStringLiteral("g1"));
    EXPECT_TRUE(tree()->isExpanded(group));
    EXPECT_FALSE(tree()->isExpanded(findRow(model, QStringLiteral("s1"))));
    // The model keeps the received tree alive.
    received.reset();
    EXPECT_FALSE(rootAlive.expired());
    EXPECT_EQ(TreeModel::nodeOf(findRow(model, QStringLiteral("c1")))->parent()->id(), QStringLiteral("s1"));

    // A null load changes nothing; a null search result shows an empty tree.
    showTree(Node());
    EXPECT_EQ(model->rowCount(), 1);

    // A search with a keyword expands the whole result.
    Tree result;
    ui()->mainKeywordSearchEdit->setText(QStringLiteral("  收银台 "));
    wnd->onSearchActionTriggered();
    EXPECT_EQ(searches, QStringList{QStringLiteral("收银台")});
    tree()->setColumnWidth(0, 4);
    emit StoreManager::instance()->searchResult(result.root);
    deliver();
    EXPECT_TRUE(tree()->isExpanded(findRow(tree()->model(), QStringLiteral("s1"))));
    EXPECT_TRUE(tree()->isExpanded(findRow(tree()->model(), QStringLiteral("r1"))));
    EXPECT_FALSE(tree()->isExpanded(findRow(tree()->model(), QStringLiteral("c1"))));  // a camera
    // The column is fitted to the shown names on a later pass of the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(tree()->columnWidth(0) > 40, halvextest::scaledMs(5000));
    EXPECT_TRUE(rootAlive.expired());  // the first tree went with the model's copy of it

    emit StoreManager::instance()->searchResult(Node());
    deliver();
    EXPECT_EQ(tree()->model()->rowCount(), 0);

    // An empty keyword after a non-empty one: the full tree, top level expanded only.
    Tree full;
    ui()->mainKeywordSearchEdit->clear();
    emit StoreManager::instance()->searchResult(full.root);
    deliver();
    EXPECT_TRUE(tree()->isExpanded(findRow(tree()->model(), QStringLiteral("g1"))));
    EXPECT_FALSE(tree()->isExpanded(findRow(tree()->model(), QStringLiteral("s1"))));
}

TEST_F(MainWndTest, ContextMenuByNodeKind)
{
    build();
    Tree t;
    showTree(t.root);
    tree()->expandAll();
    deliver();
    const QStringList play{QStringLiteral("播放视频"), QStringLiteral("-"), QStringLiteral("刷新列表")};
    const QStringList reloadOnly{QStringLiteral("刷新列表")};
    struct Case {
        const char *id;
        QStringList items;
    };
    const Case cases[] = {
        {"g1", reloadOnly}, {"s1", play}, {"c1", play}, {"r1", reloadOnly}, {"r1#1", play},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        const QModelIndex index = findRow(tree()->model(), QString::fromLatin1(c.id));
        ASSERT_TRUE(index.isValid());
        const MenuSeen seen = openMenu(*wnd, tree()->visualRect(index).center());
        EXPECT_TRUE(seen.shown);
        EXPECT_EQ(seen.items, c.items);
    }
    // Empty space below the rows: no menu at all.
    const MenuSeen none = openMenu(*wnd, QPoint(5, tree()->viewport()->height() - 3));
    EXPECT_FALSE(none.shown);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(MainWndTest, ContextMenuSurvivesAStoreLoadWhileOpen)
{
    build(QStringLiteral("videotape_manager"));  // no live video: playing shows the refusal
    auto first = std::make_unique<Tree>();
    showTree(first->root);
    tree()->expandAll();
    const QPoint at = tree()->visualRect(findRow(tree()->model(), QStringLiteral("s1"))).center();
    std::weak_ptr<DeviceTreeNode> store = first->store;

    ModalWatcher watcher([](QDialog *box) {
        EXPECT_TRUE(qobject_cast<SimpleMessageBox *>(box));
        EXPECT_TRUE(box->findChild<QLabel *>() != nullptr);
        if (auto *label = box->findChild<QLabel *>()) {
            EXPECT_EQ(label->text(), QStringLiteral("无视频观看权限,请联系管理员"));
        }
    });
    const MenuSeen seen = openMenu(*wnd, at, [&](QMenu *menu) {
        // A store load inside the menu's loop replaces the model's tree; nothing but the
        // menu holds the first tree's nodes now.
        Tree second;
        emit StoreManager::instance()->storeLoad(second.root);
        deliver();
        first.reset();
        chooseAction(menu, QStringLiteral("播放视频"));
    });
    EXPECT_TRUE(seen.shown);
    EXPECT_EQ(watcher.seen, QStringList{QStringLiteral("SimpleMessageBox")});
    EXPECT_TRUE(store.expired());  // released once the menu's work ended
}

// A double-click plays cameras and channels only; without the live-video permission the
// refusal shows and nothing is played.
TEST_F(MainWndTest, DoubleClickPlaysCamerasOnly)
{
    build(QStringLiteral("videotape_manager"));
    Tree t;
    showTree(t.root);
    tree()->expandAll();
    deliver();
    struct Case {
        const char *id;
        bool refused;
    };
    const Case cases[] = {{"c1", true}, {"r1#1", true}, {"s1", false}, {"g1", false}, {"r1", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        ModalWatcher watcher;
        const QModelIndex index = findRow(tree()->model(), QString::fromLatin1(c.id));
        ASSERT_TRUE(index.isValid());
        doubleClick(tree()->viewport(), tree()->visualRect(index).center());
        deliver();
        EXPECT_EQ(watcher.seen, c.refused ? QStringList{QStringLiteral("SimpleMessageBox")} : QStringList());
    }
}

TEST_F(MainWndTest, RefreshIsThrottledOnTheInjectedClock)
{
    build();
    ASSERT_EQ(System::instance().deviceRefreshSec(), 60);
    refreshes = 0;
    struct Step {
        int64_t advance;
        int refreshesAfter;
    };
    // The construction counts as a refresh.
    const Step steps[] = {{0, 0}, {59, 0}, {1, 1}, {59, 1}, {1, 2}, {3600, 3}};
    for (const Step &s : steps) {
        now += s.advance;
        wnd->controller()->refresh();
        EXPECT_EQ(refreshes, s.refreshesAfter) << "after +" << s.advance;
    }

    // "刷新列表" clears the search field and asks through the same throttle.
    Tree t;
    showTree(t.root);
    ui()->mainKeywordSearchEdit->setText(QStringLiteral("收银台"));
    const QPoint at = tree()->visualRect(findRow(tree()->model(), QStringLiteral("g1"))).center();
    openMenu(*wnd, at, [](QMenu *menu) { chooseAction(menu, QStringLiteral("刷新列表")); });
    EXPECT_TRUE(ui()->mainKeywordSearchEdit->text().isEmpty());
    EXPECT_EQ(refreshes, 3);
    now += 60;
    openMenu(*wnd, at, [](QMenu *menu) { chooseAction(menu, QStringLiteral("刷新列表")); });
    EXPECT_EQ(refreshes, 4);
}

TEST_F(MainWndTest, VideoStatusSelectsTheCameraRow)
{
    build();
    Tree t;
    showTree(t.root);
    QWidget *tile = selectTile(1);
    VideoWidgetStatus status;
    status.id = QStringLiteral("r1#1");
    status.videoType = VideoTypePlayback;
    status.speed = 2.0f;
    status.subStream = true;
    emit VideoManager::instance()->videoStatusChanged(tile, status);
    deliver();
    EXPECT_EQ(TreeModel::nodeOf(tree()->currentIndex())->id(), QStringLiteral("r1#1"));
    EXPECT_EQ(ui()->mainVideoSpeedBtn->text(), QStringLiteral("2.0x倍速"));
    EXPECT_TRUE(ui()->mainVideoSpeedBtn->isEnabled());
    EXPECT_FALSE(ui()->mainVideoStreamBtn->isEnabled());
    EXPECT_TRUE(ui()->mainVideoStreamBtn->styleSheet().contains(QStringLiteral("HD.png")));

    // An empty tile's status: the selection stays, live controls.
    emit VideoManager::instance()->videoStatusChanged(tile, VideoWidgetStatus());
    deliver();
    EXPECT_EQ(TreeModel::nodeOf(tree()->currentIndex())->id(), QStringLiteral("r1#1"));
    EXPECT_EQ(ui()->mainVideoSpeedBtn->text(), QStringLiteral("1.0x倍速"));
    EXPECT_FALSE(ui()->mainVideoSpeedBtn->isEnabled());
    EXPECT_TRUE(ui()->mainVideoStreamBtn->isEnabled());
    EXPECT_TRUE(ui()->mainVideoStreamBtn->styleSheet().contains(QStringLiteral("SD.png")));

    // A camera the tree does not hold leaves the selection.
    status.id = QStringLiteral("unknown");
    emit VideoManager::instance()->videoStatusChanged(tile, status);
    deliver();
    EXPECT_EQ(TreeModel::nodeOf(tree()->currentIndex())->id(), QStringLiteral("r1#1"));
}

// --- Control area --------------------------------------------------------------------------

TEST_F(MainWndTest, SpeedTextFollowsTheCurrentTileOrSync)
{
    build();
    QWidget *current = selectTile(0);
    QWidget *other = ui()->mainVideoPanel->allWidgets().at(1);
    struct Case {
        const char *name;
        bool toCurrent;
        bool sync;
        float speed;
        const char *text;
    };
    const Case cases[] = {
        {"current tile at 2x", true, false, 2.0f, "2.0x倍速"},
        {"other tile, no sync", false, false, 4.0f, "2.0x倍速"},
        {"other tile with sync", false, true, 0.5f, "0.5x倍速"},
        {"current tile at 1x", true, false, 1.0f, "1.0x倍速"},
        {"current tile at 16x", true, true, 16.0f, "16.0x倍速"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ui()->mainSyncPlaybackChb->setChecked(c.sync);
        emit VideoManager::instance()->speedChanged(c.toCurrent ? current : other, c.speed);
        deliver();
        EXPECT_EQ(ui()->mainVideoSpeedBtn->text(), QString::fromUtf8(c.text));
    }
}

TEST_F(MainWndTest, DownloadButtonFollowsTheRecordingsOfTheCurrentTile)
{
    build();
    QWidget *current = selectTile(2);
    QWidget *other = ui()->mainVideoPanel->allWidgets().at(0);
    const QDate day = QDate::currentDate().addDays(-3);
    const QVector<TimeRange> some{TimeRange{QDateTime(day, QTime(1, 0)), QDateTime(day, QTime(2, 0))}};
    struct Case {
        const char *name;
        QWidget *tile;
        QVector<TimeRange> ranges;
        bool enabled;
    };
    const Case cases[] = {
        {"recordings of the current tile", current, some, true},
        {"another tile's empty list changes nothing", other, {}, true},
        {"no tile changes nothing", nullptr, {}, true},
        {"an empty list", current, {}, false},
        {"another tile's recordings change nothing", other, some, false},
        {"recordings again", current, some, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        emit VideoManager::instance()->recordChanged(c.tile, day, c.ranges, 0);
        deliver();
        EXPECT_EQ(ui()->mainVideoDownloadTimeBtn->isEnabled(), c.enabled);
    }
    EXPECT_EQ(ui()->mainVideoDateEdit->date(), day);
    EXPECT_EQ(ui()->mainVideoTimeline->centreTime().date(), day);
    EXPECT_EQ(ui()->mainVideoTimeline->records().size(), 1);
    // A closed tile (any) resets the timeline and disables the button.
    emit VideoManager::instance()->videoClosed(other);
    deliver();
    EXPECT_FALSE(ui()->mainVideoDownloadTimeBtn->isEnabled());
    EXPECT_TRUE(ui()->mainVideoTimeline->records().isEmpty());
}

TEST_F(MainWndTest, PlaybackControlsFollowTheVideoType)
{
    build();
    QWidget *current = selectTile(0);
    QWidget *other = ui()->mainVideoPanel->allWidgets().at(3);
    struct Case {
        const char *name;
        QWidget *tile;
        bool sync;
        int type;
        bool playback;
    };
    const Case cases[] = {
        {"playback on the current tile", current, false, 2, true},
        {"live on the current tile", current, false, 1, false},
        {"playback elsewhere without sync", other, false, 2, false},
        {"playback elsewhere with sync", other, true, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ui()->mainSyncPlaybackChb->setChecked(c.sync);
        emit VideoManager::instance()->videoTypeChanged(c.tile, c.type);
        deliver();
        EXPECT_EQ(ui()->mainVideoSpeedBtn->isEnabled(), c.playback);
        EXPECT_EQ(ui()->mainVideoForward15SecBtn->isEnabled(), c.playback);
        EXPECT_EQ(ui()->mainVideoSwitchBtn->isEnabled(), c.playback);
        EXPECT_EQ(ui()->mainVideoStreamBtn->isEnabled(), !c.playback);
    }
    // Back to live anywhere clears sync.
    ui()->mainSyncPlaybackChb->setChecked(true);
    emit VideoManager::instance()->realChange();
    deliver();
    EXPECT_FALSE(ui()->mainSyncPlaybackChb->isChecked());
}

TEST_F(MainWndTest, PagingLabelAndButtons)
{
    build();
    ui()->mainVideoPageNextBtn->click();
    EXPECT_FALSE(ui()->mainVideoPageNextBtn->isEnabled());
    EXPECT_FALSE(ui()->mainVideoPagePrevBtn->isEnabled());
    emit VideoList::instance()->pageNumberChanged(2, 3);
    deliver();
    EXPECT_EQ(ui()->mainVideoPageLbl->text(), QStringLiteral("2/3"));
    EXPECT_TRUE(ui()->mainVideoPageNextBtn->isEnabled());
    EXPECT_TRUE(ui()->mainVideoPagePrevBtn->isEnabled());
}

TEST_F(MainWndTest, GridButtons)
{
    build();
    struct Case {
        const char *button;
        int tiles;
        bool syncBefore;
        bool syncAfter;
    };
    const Case cases[] = {
        {"mainVideoChannel9Btn", 9, true, true},
        {"mainVideoChannel1Btn", 1, true, false},
        {"mainVideoChannel16Btn", 16, false, false},
        {"mainVideoChannel4Btn", 4, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button);
        ui()->mainSyncPlaybackChb->setChecked(c.syncBefore);
        auto *button = wnd->findChild<QPushButton *>(QString::fromLatin1(c.button));
        ASSERT_NE(button, nullptr);
        button->click();
        deliver();
        QList<QWidget *> tiles;
        ui()->mainVideoPanel->getWidgets(tiles);
        EXPECT_EQ(tiles.size(), c.tiles);
        EXPECT_EQ(ui()->mainSyncPlaybackChb->isChecked(), c.syncAfter);
        for (QPushButton *b : ui()->mainVideoChannelBtnLayout->findChildren<QPushButton *>())
            EXPECT_EQ(b->isChecked(), b == button) << b->objectName().toStdString();
    }
}

// The checked grid button is the one of what the wall shows, however the wall changed.
TEST_F(MainWndTest, CheckedGridButtonFollowsTheWall)
{
    build();
    VideoPanel *panel = ui()->mainVideoPanel;
    struct Step {
        const char *name;
        std::function<void()> act;
        const char *checked;
    };
    // At start the wall shows what it was left at (four for a fresh wall; an earlier test's
    // grid may still arrive): the checked button is the one of the tiles it shows.
    deliver();
    QList<QWidget *> shown;
    panel->getWidgets(shown);
    const char *atStart = shown.size() == 1    ? "mainVideoChannel1Btn"
                          : shown.size() == 9  ? "mainVideoChannel9Btn"
                          : shown.size() == 16 ? "mainVideoChannel16Btn"
                                               : "mainVideoChannel4Btn";
    const Step steps[] = {
        {"the saved grid at start", [] {}, atStart},
        {"the 9 button", [&] { ui()->mainVideoChannel9Btn->click(); }, "mainVideoChannel9Btn"},
        {"the full-screen button", [&] { ui()->mainVideoChannelFullBtn->click(); }, "mainVideoChannelFullBtn"},
        {"Escape leaves full screen", [&] { QTest::keyClick(panel, Qt::Key_Escape); }, "mainVideoChannel9Btn"},
        {"a double click maximises a tile", [&] { doubleClick(panel->allWidgets().at(0), QPoint(20, 20)); },
         "mainVideoChannel1Btn"},
        {"a second double click restores the grid", [&] { doubleClick(panel->allWidgets().at(0), QPoint(20, 20)); },
         "mainVideoChannel9Btn"},
        {"the 1 button on a selected tile maximises it", [&] { ui()->mainVideoChannel1Btn->click(); },
         "mainVideoChannel1Btn"},
        {"the 1 button again restores the grid", [&] { ui()->mainVideoChannel1Btn->click(); }, "mainVideoChannel9Btn"},
        {"a layout asked for elsewhere (16, as loop play does)", [&] { panel->change16Layout(); },
         "mainVideoChannel16Btn"},
        {"the full-screen button from 16", [&] { ui()->mainVideoChannelFullBtn->click(); }, "mainVideoChannelFullBtn"},
        {"the full-screen button's leave", [&] { panel->fullScreen(); }, "mainVideoChannel16Btn"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        deliver();
        for (QPushButton *b : ui()->mainVideoChannelBtnLayout->findChildren<QPushButton *>())
            EXPECT_EQ(b->isChecked(), b->objectName() == QLatin1String(step.checked)) << b->objectName().toStdString();
    }
    EXPECT_FALSE(panel->isPanelFullScreen());
}

TEST_F(MainWndTest, LoopPlayControls)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("loopvideo.json"));
    LoopVideoManager *loop = LoopVideoManager::instance();
    loop->setConfigPath(path);

    struct Case {
        int grid;
        bool fixed;
        int tiles;
    };
    const Case cases[] = {{1, false, 1}, {4, true, 4}, {9, true, 9}, {16, false, 16}, {6, true, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.grid);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QStringLiteral(R"({"method":0,"grid":%1,"fixedGrid":%2,"interval":30,"devices":[]})")
                    .arg(c.grid)
                    .arg(c.fixed ? "true" : "false")
                    .toUtf8());
        f.close();
        loop->loadConfig();
        build();
        auto *play = ui()->mainLoopVideoControl->findChild<QPushButton *>(QStringLiteral("loopVideoPlayBtn"));
        EXPECT_TRUE(play->isEnabled());  // a saved plan exists

        emit loop->loopStart();
        deliver();
        // The engine answers the new layout with its page count; no loop really runs
        // here, so that answer re-enables the page buttons: let it come first.
        ASSERT_TRUE(drainVideo());
        QList<QWidget *> tiles;
        ui()->mainVideoPanel->getWidgets(tiles);
        EXPECT_EQ(tiles.size(), c.tiles);
        for (QWidget *w : {static_cast<QWidget *>(ui()->mainLeftContenLayout),
                           static_cast<QWidget *>(ui()->mainVideoDateEdit), static_cast<QWidget *>(ui()->mainSyncPlaybackChb),
                           static_cast<QWidget *>(ui()->mainVideoTimeline), static_cast<QWidget *>(ui()->mainVideoStreamBtn),
                           static_cast<QWidget *>(ui()->mainVideoDownloadTimeBtn),
                           static_cast<QWidget *>(ui()->mainVideoSpeedBtn)})
            EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
        EXPECT_FALSE(ui()->mainKeywordSearchEdit->isEnabled());
        EXPECT_EQ(ui()->mainVideoChannel4Btn->isEnabled(), !c.fixed);
        EXPECT_TRUE(ui()->mainVideoChannelFullBtn->isEnabled());

        emit loop->loopPause();
        deliver();
        EXPECT_TRUE(ui()->mainVideoPageNextBtn->isEnabled());
        emit loop->loopResume();
        deliver();
        EXPECT_FALSE(ui()->mainVideoPageNextBtn->isEnabled());

        emit loop->loopStop();
        deliver();
        EXPECT_TRUE(ui()->mainLeftContenLayout->isEnabled());
        EXPECT_TRUE(ui()->mainVideoStreamBtn->isEnabled());
        EXPECT_TRUE(ui()->mainVideoPageNextBtn->isEnabled());
        EXPECT_TRUE(ui()->mainVideoChannel1Btn->isEnabled());
        EXPECT_TRUE(ui()->mainVideoChannel16Btn->isEnabled());
        wnd.reset();
    }
    QFile::remove(path);
    build();
    EXPECT_FALSE(ui()->mainLoopVideoControl->findChild<QPushButton *>(QStringLiteral("loopVideoPlayBtn"))->isEnabled());
}

// --- How the window ends -------------------------------------------------------------------

TEST_F(MainWndTest, WindowManagerCloseStartsTheOrderedShutdown)
{
    build();
    QCloseEvent event;
    QApplication::sendEvent(wnd.get(), &event);
    EXPECT_FALSE(event.isAccepted());
    EXPECT_TRUE(wnd->isHidden());
    EXPECT_TRUE(shutdownStarted());
    // A second close (a user impatient with the shutdown) starts nothing new.
    EXPECT_FALSE(wnd->close());
}

TEST_F(MainWndTest, ShutdownWhileADialogRunsClosesItFirst)
{
    build();
    MainWnd::setInstance(wnd.get());
    QPointer<MainWnd> guard(wnd.release());
    ModalWatcher watcher([](QDialog *dialog) {
        EXPECT_TRUE(qobject_cast<SettingWnd *>(dialog));
        // The exit coordinator ends while "系统配置" runs its loop on the slot's stack.
        MainWnd::destroyInstance();
        EXPECT_FALSE(dialog->isVisible());
    });
    guard->onSettingBtnClicked();  // returns once the dialog was rejected
    EXPECT_EQ(watcher.seen, QStringList{QStringLiteral("SettingWnd")});
    EXPECT_EQ(MainWnd::getInstance(), nullptr);
    ASSERT_FALSE(guard.isNull());  // deleted later, not under the returning slot
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
    MainWnd::destroyInstance();  // none left: nothing
}

TEST_F(MainWndTest, RestoredDownloadQueueOpensOneList)
{
    build();
    int listsOpen = 0;
    ModalWatcher watcher([&](QDialog *dialog) {
        // The other announcements arrive inside this list's loop.
        deliver();
        listsOpen = wnd->findChildren<DownloadListWnd *>().size();
        dialog->reject();
    });
    emit DownloadManager::instance()->taskAdd(QStringLiteral("task-1"));
    emit DownloadManager::instance()->taskAdd(QStringLiteral("task-2"));
    emit DownloadManager::instance()->taskAdd(QStringLiteral("task-3"));
    EXPECT_TRUE(waitFor([&] { return !watcher.seen.isEmpty(); }));
    deliver();
    EXPECT_EQ(watcher.seen, QStringList{QStringLiteral("DownloadListWnd")});
    EXPECT_EQ(listsOpen, 1);
    EXPECT_TRUE(wnd->findChildren<DownloadListWnd *>().isEmpty());
    // Once closed, the next task opens it again.
    emit DownloadManager::instance()->taskAdd(QStringLiteral("task-4"));
    EXPECT_TRUE(waitFor([&] { return watcher.seen.size() == 2; }));
}

// The platform simulator answers every request without a token with 401.
class KickOutTest : public MainWndTest
{
protected:
    void SetUp() override
    {
        MainWndTest::SetUp();
        ASSERT_TRUE(dir_.isValid());
        QFile file(QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        sim::SimFixture fixture;
        QString error;
        ASSERT_TRUE(fixture.parse(file.readAll(), &error)) << error.toStdString();
        server_ = std::make_unique<sim::PlatformServer>(fixture);
        ASSERT_TRUE(server_->start());
        const std::string ca = dir_.filePath(QStringLiteral("ca.pem")).toStdString();
        ASSERT_TRUE(sim::writeTextFile(ca, server_->caPem()));
        const QString ini = dir_.filePath(QStringLiteral("system.ini"));
        QFile out(ini);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(QStringLiteral("[platform]\nurl=%1\ncaFile=%2\n")
                      .arg(QString::fromStdString(server_->baseUrl()), QString::fromStdString(ca))
                      .toUtf8());
        out.close();
        System::instance().load(ini);
        PlatformHelper::instance()->init();
        PlatformHelper::instance()->setAccessToken("");
    }

    void TearDown() override
    {
        MainWndTest::TearDown();
        PlatformHelper::instance()->setUnauthorizedHandler(nullptr);
        server_->stop();
    }

    // `count` requests at once from threads of their own, each answered 401.
    void unauthorizedRequests(int count)
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([] { PlatformHelper::instance()->allDevices([](int, const QString &) {}, 10); });
        for (std::thread &t : threads)
            t.join();
    }

    QTemporaryDir dir_;
    std::unique_ptr<sim::PlatformServer> server_;
};

TEST_F(KickOutTest, ThreeUnauthorizedAnswersGiveOnePromptAndOneExit)
{
    build();
    MainWnd::setInstance(wnd.get());
    int prompts = 0;
    ModalWatcher watcher([&](QDialog *prompt) {
        ++prompts;
        EXPECT_TRUE(qobject_cast<KickoutPromptWnd *>(prompt));
        EXPECT_FALSE(shutdownStarted());
        // The other two kick-outs were queued before the prompt opened: they run here,
        // inside its loop, and must not open a second prompt.
        deliver();
        prompt->accept();
    });
    unauthorizedRequests(3);
    EXPECT_TRUE(waitFor([&] { return shutdownStarted(); }));
    deliver();
    EXPECT_EQ(prompts, 1);
    EXPECT_TRUE(wnd->isHidden());

    // A later 401 while the shutdown runs: no prompt, whatever window.
    wnd.reset();
    build();
    MainWnd::setInstance(wnd.get());
    unauthorizedRequests(1);
    deliver();
    QTest::qWait(50);
    EXPECT_EQ(prompts, 1);
    EXPECT_FALSE(wnd->isHidden());
}

TEST_F(KickOutTest, UnauthorizedAnswerAfterTheWindowWentDoesNothing)
{
    build();
    MainWnd::setInstance(wnd.get());
    wnd.reset();  // the handler is cleared with the last window
    EXPECT_EQ(MainWnd::getInstance(), nullptr);
    ModalWatcher watcher;
    unauthorizedRequests(2);
    deliver();
    QTest::qWait(50);
    EXPECT_TRUE(watcher.seen.isEmpty());
    EXPECT_FALSE(exit_.exiting());
}

// The store list fails at sign-in: the operator is told, with the platform client's text,
// instead of an empty tree and wall without a word.
TEST_F(KickOutTest, StoreListFailureIsShownWithThePlatformClientsText)
{
    build();
    struct Case {
        const char *name;
        sim::Fault fault;
        QString text;
    };
    sim::Fault oversize;
    oversize.path = "/webapp/devices*";
    oversize.kind = sim::FaultKind::Oversize;
    oversize.status = 200;
    oversize.sizeBytes = 2u << 20;
    sim::Fault status;
    status.path = "/webapp/devices*";
    status.kind = sim::FaultKind::Status;
    status.status = 503;
    const Case cases[] = {
        {"over the reply cap", oversize, QStringLiteral("门店列表加载失败: reply larger than 1048576 bytes")},
        {"an error status", status, QStringLiteral("门店列表加载失败: HTTP 503")},
    };
    PlatformHelper::instance()->setMaxReplyBytes(1u << 20);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearFaults();
        server_->addFault(c.fault);
        QStringList texts;
        ModalWatcher watcher([&](QDialog *box) {
            if (qobject_cast<SimpleMessageBox *>(box))
                for (QLabel *label : box->findChildren<QLabel *>())
                    texts << label->text();
        });
        ASSERT_TRUE(waitFor([] { return StoreManager::instance()->isReady(); }));
        ASSERT_TRUE(StoreManager::instance()->refresh());
        EXPECT_TRUE(waitFor([&] { return !texts.isEmpty(); }, 30000));
        EXPECT_EQ(texts, QStringList{c.text});
        EXPECT_EQ(watcher.seen, QStringList{QStringLiteral("SimpleMessageBox")});
    }
    server_->clearFaults();
    PlatformHelper::instance()->setMaxReplyBytes(0);
    ASSERT_TRUE(waitFor([] { return StoreManager::instance()->isReady(); }));
}

} // namespace
