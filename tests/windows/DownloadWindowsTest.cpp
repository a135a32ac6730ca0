// The download list window and the download time dialog, driven as the user drives them.
// The list window runs against a real DownloadManager loaded from a "download.json" of
// three tasks (paused, finished, failed) in a private data folder; the directory lookup
// finds no device, so a task asked to start fails at once and no device is contacted.
// Row buttons are pressed with mouse events on the table's viewport; prompts and
// message boxes are answered through QApplication::activeModalWidget().
#include "halvex/core/AppPaths.h"
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/QtEnvironment.h"
#include "halvex/core/Setting.h"
#include "halvex/core/StyleManager.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/download/DownloadListItem.h"
#include "halvex/download/DownloadListItemDelegate.h"
#include "halvex/download/DownloadListModel.h"
#include "halvex/download/DownloadManager.h"
#include "halvex/platform/User.h"
#include "halvex/windows/DeviceAuthWnd.h"
#include "halvex/windows/DownloadListWnd.h"
#include "halvex/windows/DownloadTimeWnd.h"
#include "tests/WaitScale.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace {

// Waits up to 10 s, handling events, for `pred`.
bool waitFor(const std::function<bool()> &pred)
{
    // The 10 s are passed through scaledMs, so a slow or instrumented run gets a longer wait;
    // returns false if pred is still false at the end.
    return QTest::qWaitFor(pred, halvextest::scaledMs(10000));
}

// Hands the next modal dialog to `act` from inside its own event loop; closes it (reject)
// when `act` leaves it open, and gives up after 5 s.
class ModalAnswer : public QObject {
public:
    // Polls every 5 ms from whatever event loop is running, so it fires inside the dialog's own
    // exec() loop. It must be made before the action that opens the dialog, and it stops polling
    // when it is destroyed at the end of its block.
    explicit ModalAnswer(std::function<void(QDialog *)> act) : act_(std::move(act))
    {
        connect(&timer_, &QTimer::timeout, this, [this] {
            // activeModalWidget may be a widget that is not a QDialog; qobject_cast then gives
            // null and the poll goes on.
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (dialog && dialog->isVisible()) {
                // Stopped before act_ runs, since act_ can spin nested loops (mouseClick does) in
                // which the timer would fire again on the same dialog.
                timer_.stop();
                seen = dialog->metaObject()->className();
                act_(dialog);
                if (dialog->isVisible())
                    dialog->reject();
            } else if (clock_.elapsed() > 5000) {
                timer_.stop();
            }
        });
        clock_.start();
        timer_.start(5);
    }
    QString seen;  // class of the dialog answered; empty when none came

private:
    std::function<void(QDialog *)> act_;
    QTimer timer_;
    QElapsedTimer clock_;
};

void click(QDialog *dialog, const char *buttonName)
{
    auto *button = dialog->findChild<QPushButton *>(QLatin1String(buttonName));
    // A failing ASSERT here returns only from click, not from the test; the failure is still
    // recorded.
    ASSERT_NE(button, nullptr) << buttonName;
    QTest::mouseClick(button, Qt::LeftButton);
}

QString labelText(QDialog *dialog, const char *name)
{
    auto *label = dialog->findChild<QLabel *>(QLatin1String(name));
    // A missing label gives "<no NAME>" so the comparison fails and names what was absent.
    return label ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

// ------------------------------------------------------------- download list window

struct Fixture {
    const char *id;
    const char *fullName;
    int status;
    int progress;
};
// In the order paused, finished, failed; row r of the loaded model holds kTasks[r].
const Fixture kTasks[] = {
    {"c1", "店铺_门口", 4, 0},
    {"c2", "店铺_仓库", 1, 100},
    {"c3", "店铺_前台", 3, 40},
};

QString fileNameOf(int i)
{
    // For i = 0 this gives "01_20261213_100000_101500.mp4"; for i = 2,
    // "01_20261213_120000_121500.mp4".
    return QStringLiteral("01_20261213_%1_%2.mp4").arg(100000 + i * 10000).arg(101500 + i * 10000);
}

// Writes a JSON array of the three tasks; "1%1" builds the hour, so task 1 runs from "2026-12-13
// 11:00:00" to "2026-12-13 11:15:00".
void writeTaskList(const QString &path)
{
    QJsonArray array;
    for (int i = 0; i < 3; ++i) {
        const Fixture &t = kTasks[i];
        array.append(QJsonObject{{QStringLiteral("fullName"), QString::fromUtf8(t.fullName)},
                                 {QStringLiteral("id"), QString::fromUtf8(t.id)},
                                 {QStringLiteral("type"), 6},
                                 {QStringLiteral("sid"), QStringLiteral("store-1")},
                                 {QStringLiteral("mode"), 0},
                                 {QStringLiteral("timeStart"), QStringLiteral("2026-12-13 1%1:00:00").arg(i)},
                                 {QStringLiteral("timeEnd"), QStringLiteral("2026-12-13 1%1:15:00").arg(i)},
                                 {QStringLiteral("status"), t.status},
                                 {QStringLiteral("progress"), t.progress},
                                 {QStringLiteral("fileName"), fileNameOf(i)}});
    }
    QFile file(path);
    // If the file cannot be opened, nothing is written, and load()'s count check then fails.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(array).toJson());
}

class DownloadListWndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The list path lies in the data folder that main sets for the whole run, so whatever an
        // earlier test left there is removed; a test has tasks only once load() writes them.
        manager = new DownloadManager;
        QFile::remove(manager->listPath());
        // Records every device id asked for and returns no device, so each started task fails at
        // once. The hook may run off the test thread, and lookupMutex guards lookups.
        manager->setDeviceLookup([this](const QString &, const QString &id) {
            std::lock_guard<std::mutex> lock(lookupMutex);
            lookups << id;
            return std::shared_ptr<DeviceNode>();
        });
        // A functor connected with no context object runs in the thread that emits, hence the
        // atomic flag.
        QObject::connect(manager, &QuitManager::quit, [this] { quit = true; });
    }
    void TearDown() override
    {
        // The window goes first, then the manager is told to quit. It is deleted only once its
        // queue bodies have returned, so that no body uses it after it is freed.
        delete wnd;
        manager->startQuit();
        EXPECT_TRUE(waitFor([this] { return quit.load(); }));
        // The queue body that emitted quit has returned once a later body runs.
        std::atomic<bool> drained{false};
        postDownloadTask([&drained] { drained = true; });
        EXPECT_TRUE(waitFor([&drained] { return drained.load(); }));
        delete manager;
    }
    void load()
    {
        // Loads the file written just before; the three tasks must all be there.
        writeTaskList(manager->listPath());
        manager->loadAllTask();
        ASSERT_EQ(manager->taskCount(), 3);
    }
    // Opens the window and waits for its first list.
    void open()
    {
        // The folder opener is replaced, so Browse records local paths in opened instead of
        // opening a file manager.
        wnd = new DownloadListWnd(nullptr, manager);
        wnd->setFolderOpener([this](const QUrl &url) {
            opened << url.toLocalFile();
            return true;
        });
        wnd->show();
        view = wnd->findChild<QTableView *>(QStringLiteral("downloadListView"));
        ASSERT_NE(view, nullptr);
        // The window receives its list asynchronously; its model is set only once that list
        // arrives.
        ASSERT_TRUE(waitFor([this] { return view->model() != nullptr; }));
        model = qobject_cast<DownloadListModel *>(view->model());
        ASSERT_NE(model, nullptr);
    }
    // The task id is the fixture id, '#', then the file name, for example
    // "c1#01_20261213_100000_101500.mp4".
    QString taskIdOf(int i) const { return QString::fromUtf8(kTasks[i].id) + QLatin1Char('#') + fileNameOf(i); }
    QStringList rowIds() const
    {
        QStringList ids;
        for (int r = 0; r < model->rowCount(); ++r)
            ids << model->itemAt(r)->taskId();
        return ids;
    }
    QStringList managerIds() const
    {
        QStringList ids;
        for (int i = 0; i < manager->taskCount(); ++i)
            if (auto t = manager->taskAt(i))
                ids << t->taskId();
        return ids;
    }
    // A list of its own, made under the lock: a copy sharing the guarded list's data
    // would be released after the unlock, while the hook's next append detaches it.
    QStringList lookedUp()
    {
        std::lock_guard<std::mutex> lock(lookupMutex);
        QStringList copy = lookups;
        copy.detach();
        return copy;
    }
    // Column 4 holds the row's buttons. The move comes first so the delegate's hover state matches
    // the press. Press and release land at the centre of the button's rect, sent straight to the
    // viewport. A button that opens a modal dialog runs it inside this sendEvent, so any
    // ModalAnswer must exist before the call.
    void pressRowButton(int row, int button)
    {
        const QRect cell = view->visualRect(model->index(row, 4));
        const QPoint pos = DownloadListItemDelegate::buttonRect(cell, button).center();
        QWidget *viewport = view->viewport();
        QMouseEvent move(QEvent::MouseMove, pos, viewport->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &move);
        QMouseEvent press(QEvent::MouseButtonPress, pos, viewport->mapToGlobal(pos), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, pos, viewport->mapToGlobal(pos), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &release);
    }
    QPushButton *button(const char *name) const { return wnd->findChild<QPushButton *>(QLatin1String(name)); }

    DownloadManager *manager = nullptr;
    DownloadListWnd *wnd = nullptr;
    QTableView *view = nullptr;
    DownloadListModel *model = nullptr;
    std::atomic<bool> quit{false};
    std::mutex lookupMutex;
    QStringList lookups;  // guarded by lookupMutex
    // Paths handed to the folder opener, in local file form.
    QStringList opened;
};

TEST_F(DownloadListWndTest, FormMatchesItsLayout)
{
    open();
    EXPECT_EQ(wnd->size(), QSize(1000, 600));
    EXPECT_TRUE(wnd->windowFlags() & Qt::FramelessWindowHint);
    struct Named {
        const char *name;
        const char *kind;
    } named[] = {
        {"downloadListRootLayout", "QWidget"},     {"downloadListTopLayout", "QWidget"},
        {"downloadListTitleLbl", "QLabel"},        {"downloadListCloseBtn", "QPushButton"},
        {"downloadListLayout", "QWidget"},         {"downloadListView", "QTableView"},
        {"downloadListBottomLayout", "QWidget"},   {"downloadListClearBtn", "QPushButton"},
        {"downloadListPauseAllBtn", "QPushButton"}, {"downloadListStartAllBtn", "QPushButton"},
        {"downloadListBrowseBtn", "QPushButton"},
    };
    // Each named child must exist and be of the listed class; a missing one stops the test.
    for (const Named &n : named) {
        QWidget *w = wnd->findChild<QWidget *>(QLatin1String(n.name));
        ASSERT_NE(w, nullptr) << n.name;
        EXPECT_TRUE(w->inherits(n.kind)) << n.name;
    }
    struct Layout {
        const char *name;
        int spacing;  // -2: not checked
        QMargins margins;
        bool defaultTop = false;
    } layouts[] = {
        {"verticalLayout_3", -2, {0, 4, 0, 0}},
        {"verticalLayout_2", 0, {0, 0, 0, 0}},
        {"verticalLayout", 0, {1, 1, 1, 1}},
        {"horizontalLayout", 15, {-1, 20, -1, 20}},
        {"horizontalLayout_2", -2, {29, -1, 31, 9}},
    };
    for (const Layout &l : layouts) {
        auto *layout = wnd->findChild<QLayout *>(QLatin1String(l.name));
        ASSERT_NE(layout, nullptr) << l.name;
        if (l.spacing != -2) {
            EXPECT_EQ(layout->spacing(), l.spacing) << l.name;
        }
        const QMargins m = layout->contentsMargins();
        if (l.margins.left() >= 0) {
            EXPECT_EQ(m.left(), l.margins.left()) << l.name;
        }
        if (l.margins.top() >= 0) {
            EXPECT_EQ(m.top(), l.margins.top()) << l.name;
        }
        if (l.margins.right() >= 0) {
            EXPECT_EQ(m.right(), l.margins.right()) << l.name;
        }
        EXPECT_EQ(m.bottom(), l.margins.bottom()) << l.name;
    }
    EXPECT_EQ(wnd->findChild<QWidget *>(QStringLiteral("downloadListTopLayout"))->height(), 50);
    const QStringList texts{QStringLiteral("清空列表"), QStringLiteral("全部暂停"), QStringLiteral("全部开始"),
                            QStringLiteral("浏览目录")};
    const char *names[] = {"downloadListClearBtn", "downloadListPauseAllBtn", "downloadListStartAllBtn",
                           "downloadListBrowseBtn"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(button(names[i])->text(), texts[i]);
        EXPECT_EQ(button(names[i])->size(), QSize(100, 40)) << names[i];  // from the dark sheet
    }
    EXPECT_EQ(wnd->findChild<QLabel *>(QStringLiteral("downloadListTitleLbl"))->text(), QStringLiteral("录像下载列表"));
    EXPECT_EQ(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(view->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(view->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_FALSE(view->showGrid());
    EXPECT_FALSE(view->verticalHeader()->isVisible());
    EXPECT_TRUE(view->viewport()->hasMouseTracking());
    EXPECT_FALSE(view->horizontalHeader()->highlightSections());
}

// The model reports five columns even with no rows, and each header section stretches.
TEST_F(DownloadListWndTest, EmptyListShowsStretchedHeaders)
{
    open();
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_EQ(model->columnCount(), 5);
    QHeaderView *header = view->horizontalHeader();
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(header->sectionResizeMode(c), QHeaderView::Stretch);
    EXPECT_GE(header->height(), 37);
    EXPECT_TRUE(qobject_cast<DownloadListItemDelegate *>(view->itemDelegate()));
}

TEST_F(DownloadListWndTest, ThreeTasksFillThreeRows)
{
    load();
    open();
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(rowIds(), managerIds());
    // Fixed column widths and a row height of 51 once rows are shown.
    const int widths[] = {260, 170, 100, 340, 130};
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(view->columnWidth(c), widths[c]) << c;
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(view->rowHeight(r), 51);
        EXPECT_EQ(model->itemAt(r)->status(), kTasks[r].status);
        EXPECT_EQ(model->itemAt(r)->progress(), kTasks[r].progress);
        EXPECT_EQ(model->itemAt(r)->fileName(), fileNameOf(r));
        EXPECT_EQ(model->itemAt(r)->saveDir(), manager->taskAt(r)->saveDir());
    }
    EXPECT_GE(view->horizontalHeader()->height(), 37);
    EXPECT_EQ(view->horizontalHeader()->defaultAlignment(), Qt::AlignCenter);

    // Another window asking for the list: the rows are replaced, not doubled.
    int resets = 0;
    QObject::connect(model, &QAbstractItemModel::modelReset, [&resets] { ++resets; });
    manager->getAllTask();
    // The >= lets extra resets pass; what matters is that the rows end up the same as the
    // manager's list.
    ASSERT_TRUE(waitFor([&resets] { return resets >= 4; }));  // clear, then three rows
    EXPECT_EQ(rowIds(), managerIds());
}

TEST_F(DownloadListWndTest, RowButtonsReachTheirTask)
{
    load();
    open();
    // "开始" on the paused row: resumed; the device is not in the directory, so it fails.
    pressRowButton(0, DownloadListItemDelegate::HitStart);
    // Status 3 is the failed state that the loaded failed row also has; the null device from the
    // hook sends the resumed task there.
    ASSERT_TRUE(waitFor([this] { return model->itemAt(0)->status() == 3; }));
    EXPECT_EQ(lookedUp(), QStringList{QStringLiteral("c1")});
    // "重试" on the failed row.
    pressRowButton(2, DownloadListItemDelegate::HitRetry);
    ASSERT_TRUE(waitFor([this] { return lookedUp().size() == 2; }));
    EXPECT_EQ(lookedUp().last(), QStringLiteral("c3"));
    // The finished row's first and third buttons are dead.
    pressRowButton(1, DownloadListItemDelegate::HitStart);
    // If either dead press reached the finished task, it would be looked up as c2. Waiting for the
    // marker's lookup, which comes after them, shows they added none: exactly c1, c3, c3.
    pressRowButton(1, DownloadListItemDelegate::HitRetry);
    pressRowButton(2, DownloadListItemDelegate::HitRetry);  // a live press after them, as a marker
    ASSERT_TRUE(waitFor([this] { return lookedUp().size() >= 3; }));
    EXPECT_EQ(lookedUp(), (QStringList{QStringLiteral("c1"), QStringLiteral("c3"), QStringLiteral("c3")}));
    // The finished row keeps its status.
    EXPECT_EQ(model->itemAt(1)->status(), 1);
}

TEST_F(DownloadListWndTest, DeleteAsksThenRemovesRowAndTaskAndLaterUpdatesFollowTheirTask)
{
    load();
    open();
    {
        // Cancel on the prompt must leave both the table and the manager unchanged.
        ModalAnswer answer([](QDialog *d) { click(d, "promptCancelBtn"); });
        pressRowButton(1, DownloadListItemDelegate::HitDelete);
        EXPECT_EQ(answer.seen, QStringLiteral("PromptWnd"));
    }
    EXPECT_EQ(model->rowCount(), 3);
    EXPECT_EQ(manager->taskCount(), 3);

    QString title, content;
    {
        ModalAnswer answer([&](QDialog *d) {
            title = labelText(d, "promptLbl");
            content = labelText(d, "promptContentLbl");
            click(d, "promptSureBtn");
        });
        pressRowButton(1, DownloadListItemDelegate::HitDelete);
        EXPECT_EQ(answer.seen, QStringLiteral("PromptWnd"));
    }
    EXPECT_EQ(title, QStringLiteral("录像下载列表"));
    EXPECT_EQ(content, QStringLiteral("请确认是否删除下载记录?"));
    // The row is gone at once, leaving c1 and c3; the manager's count follows asynchronously,
    // hence the wait.
    EXPECT_EQ(rowIds(), (QStringList{taskIdOf(0), taskIdOf(2)}));
    ASSERT_TRUE(waitFor([this] { return manager->taskCount() == 2; }));
    EXPECT_EQ(managerIds(), rowIds());

    // Signals queued before the delete, with the indexes they had then.
    // Queued connections deliver in order: the last one arriving means all did.
    emit manager->taskStatusChange(1, 2, taskIdOf(1));  // the deleted task
    emit manager->taskProgressChange(1, 99, taskIdOf(1));
    emit manager->taskProgressChange(5, 12, QStringLiteral("nobody"));
    emit manager->taskProgressChange(2, 77, taskIdOf(2));
    ASSERT_TRUE(waitFor([this] { return model->itemAt(1)->progress() == 77; }));
    // Row 1 is the failed task: the deleted task's "downloading" did not land on it. (Row
    // 0, paused, may have been resumed by the slot the delete freed, and failed.)
    EXPECT_EQ(model->itemAt(1)->status(), 3);
    EXPECT_EQ(model->itemAt(1)->progress(), 77);
    EXPECT_EQ(model->itemAt(0)->progress(), 0);
    EXPECT_NE(model->itemAt(0)->status(), 2);
}

// Cancel keeps everything; Sure empties the table at once, while the manager empties
// asynchronously.
TEST_F(DownloadListWndTest, ClearAsksOnAFilledTable)
{
    load();
    open();
    QString content;
    {
        ModalAnswer answer([&](QDialog *d) {
            content = labelText(d, "promptContentLbl");
            EXPECT_EQ(labelText(d, "promptLbl"), QStringLiteral("录像下载列表"));
            click(d, "promptCancelBtn");
        });
        QTest::mouseClick(button("downloadListClearBtn"), Qt::LeftButton);
        EXPECT_EQ(answer.seen, QStringLiteral("PromptWnd"));
    }
    EXPECT_EQ(content, QStringLiteral("请确认是否全部删除下载记录?"));
    EXPECT_EQ(model->rowCount(), 3);
    EXPECT_EQ(manager->taskCount(), 3);
    {
        ModalAnswer answer([](QDialog *d) { click(d, "promptSureBtn"); });
        QTest::mouseClick(button("downloadListClearBtn"), Qt::LeftButton);
    }
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_TRUE(waitFor([this] { return manager->taskCount() == 0; }));
}

// With an empty table, clearing asks nothing (seen empty) yet still deletes the manager's tasks.
TEST_F(DownloadListWndTest, ClearOnAnEmptyTableDeletesAtOnce)
{
    open();
    ASSERT_EQ(model->rowCount(), 0);
    load();  // tasks the table does not show
    ModalAnswer answer([](QDialog *) {});
    QTest::mouseClick(button("downloadListClearBtn"), Qt::LeftButton);
    EXPECT_TRUE(answer.seen.isEmpty());
    EXPECT_TRUE(waitFor([this] { return manager->taskCount() == 0; }));
}

TEST_F(DownloadListWndTest, BrowseOpensTheSelectedRowsFolderOrTheVideoFolder)
{
    load();
    open();
    QTest::mouseClick(button("downloadListBrowseBtn"), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1);
    // With no row selected, Browse opens the video folder from the settings.
    EXPECT_EQ(QDir::cleanPath(opened[0]), QDir::cleanPath(Setting::instance().localVideo()));

    // A selected row: its folder (made when the task was created), or, when the user has
    // deleted that folder, the nearest folder above it that exists.
    const QString kept = model->itemAt(2)->saveDir();
    const QString deleted = model->itemAt(1)->saveDir();
    // Both folders are made first, so removing one deletes only its last level and its parent
    // remains.
    for (const QString &folder : {kept, deleted})
        ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QDir(deleted).removeRecursively());
    const struct {
        int row;
        QString folder;
    } rows[] = {{2, kept}, {1, QFileInfo(QDir::cleanPath(deleted)).path()}};
    for (const auto &r : rows) {
        opened.clear();
        view->selectRow(r.row);
        QTest::mouseClick(button("downloadListBrowseBtn"), Qt::LeftButton);
        ASSERT_EQ(opened.size(), 1) << r.row;
        EXPECT_EQ(QDir::cleanPath(opened[0]), QDir::cleanPath(r.folder)) << r.row;
    }
    // Removes the folder this test made, so later tests start without it.
    QDir(kept).removeRecursively();
}

TEST_F(DownloadListWndTest, CredentialRequestResumesItsTask)
{
    load();
    open();
    {
        // A request for a task deleted since: no dialog.
        ModalAnswer answer([](QDialog *) {});
        emit manager->taskAuth(1, QStringLiteral("gone#x.mp4"));
        // Queued signals arrive in order, so once this progress shows, the request for the unknown
        // id has been handled, and no dialog came for it.
        emit manager->taskProgressChange(0, 5, taskIdOf(0));  // delivered after it
        ASSERT_TRUE(waitFor([this] { return model->itemAt(0)->progress() == 5; }));
        EXPECT_TRUE(answer.seen.isEmpty());
    }
    ModalAnswer answer([](QDialog *d) {
        d->findChild<QLineEdit *>(QStringLiteral("deviceAuthUserNameEdt"))->setText(QStringLiteral("admin"));
        d->findChild<QLineEdit *>(QStringLiteral("deviceAuthPasswordEdt"))->setText(QStringLiteral("pw"));
        click(d, "deviceAuthOkBtn");
    });
    // The dialog is filled in and OK clicked; the task then resumes and asks the lookup for c1.
    manager->taskAt(0)->callAuthHook();  // as a refused login does
    ASSERT_TRUE(waitFor([&] { return !answer.seen.isEmpty(); }));
    EXPECT_EQ(answer.seen, QStringLiteral("DeviceAuthWnd"));
    ASSERT_TRUE(waitFor([this] { return !lookedUp().isEmpty(); }));
    EXPECT_EQ(lookedUp(), QStringList{QStringLiteral("c1")});
}

// Counts the "设备登录" dialogs shown and closes each with "取消".
class AuthCount : public QObject {
public:
    // An application-wide filter sees the Show events of every object; only DeviceAuthWnd shows
    // are counted.
    AuthCount() { qApp->installEventFilter(this); }
    ~AuthCount() override { qApp->removeEventFilter(this); }
    int shown = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *dialog = qobject_cast<DeviceAuthWnd *>(watched);
        if (dialog && event->type() == QEvent::Show) {
            ++shown;
            QPointer<DeviceAuthWnd> guard(dialog);
            // Cancel is clicked on a zero-delay timer, once the dialog's exec() loop is running;
            // the QPointer skips the click if the dialog is already gone.
            QTimer::singleShot(0, this, [guard] {
                if (guard)
                    click(guard, "deviceAuthCancelBtn");
            });
        }
        // Returning false lets every event through unchanged.
        return false;
    }
};

// A credential request made while no list window is open (its signal reached nobody) is
// asked for by the next window, once, also when that answer was "取消"; a resume, a
// delete or "清空列表" before that withdraws it.
enum class BeforeTheWindow { Nothing, Resume, Delete, ClearAll };
class CredentialRequestWithoutAWindowTest : public DownloadListWndTest,
                                            public ::testing::WithParamInterface<BeforeTheWindow> {};

TEST_P(CredentialRequestWithoutAWindowTest, IsAskedOnceUnlessWithdrawn)
{
    load();
    AuthCount dialogs;
    // With no window open, the request is kept by the manager.
    manager->taskAt(0)->callAuthHook();
    ASSERT_EQ(manager->credentialRequests().size(), 1);
    int expected = 0;
    // Only Nothing expects a dialog; Resume, Delete and ClearAll each withdraw the request before
    // any window opens.
    switch (GetParam()) {
    case BeforeTheWindow::Nothing:
        expected = 1;
        break;
    case BeforeTheWindow::Resume:
        // Resuming with a user and an empty password starts the task, and its lookup proves it.
        manager->resumeTask(0, QStringLiteral("guest"), QString());
        ASSERT_TRUE(waitFor([this] { return !lookedUp().isEmpty(); }));  // it was started
        break;
    case BeforeTheWindow::Delete:
        manager->deleteTask(0);
        ASSERT_TRUE(waitFor([this] { return manager->taskCount() == 2; }));
        break;
    case BeforeTheWindow::ClearAll:
        manager->deleteAllTask();
        ASSERT_TRUE(waitFor([this] { return manager->taskCount() == 0; }));
        break;
    }
    // Both windows ask for their lists and get them; the request is taken by the first.
    for (int opening = 0; opening < 2; ++opening) {
        delete wnd;
        // Reset so that TearDown does not delete the same window a second time.
        wnd = nullptr;
        open();
        // The same count after both openings shows the second window does not ask again.
        EXPECT_EQ(dialogs.shown, expected) << "opening " << opening;
    }
    EXPECT_TRUE(manager->credentialRequests().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Downloads, CredentialRequestWithoutAWindowTest,
                         ::testing::Values(BeforeTheWindow::Nothing, BeforeTheWindow::Resume, BeforeTheWindow::Delete,
                                           BeforeTheWindow::ClearAll));

// Closing rejects the window and leaves every task as it was: three tasks, no lookup, and the
// paused task still at status 4.
TEST_F(DownloadListWndTest, CloseTouchesNoTask)
{
    load();
    open();
    QTest::mouseClick(button("downloadListCloseBtn"), Qt::LeftButton);
    EXPECT_FALSE(wnd->isVisible());
    EXPECT_EQ(wnd->result(), int(QDialog::Rejected));
    EXPECT_EQ(manager->taskCount(), 3);
    EXPECT_TRUE(lookedUp().isEmpty());
    EXPECT_EQ(manager->taskAt(0)->status(), 4);
}

// ------------------------------------------------------------- download time dialog

class DownloadTimeWndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the window is made, so the end time it sets lies between this and a later
        // now.
        made = QTime::currentTime();
        wnd = new DownloadTimeWnd;
        start = wnd->findChild<QTimeEdit *>(QStringLiteral("downloadStartTimeEdt"));
        end = wnd->findChild<QTimeEdit *>(QStringLiteral("downloadEndTimeEdt"));
        ASSERT_TRUE(start && end);
        // Connected with the window as context, so the connection goes away when the window
        // deletes itself.
        QObject::connect(wnd.data(), &DownloadTimeWnd::downloadTime, [this](QTime s, QTime e) { emitted << qMakePair(s, e); });
    }
    void TearDown() override
    {
        // When the window already deleted itself, the QPointer is null and this delete does
        // nothing.
        delete wnd.data();
    }
    // A QPointer, because the window deletes itself on close and the tests then check that it
    // became null.
    QPointer<DownloadTimeWnd> wnd;
    QTimeEdit *start = nullptr;
    QTimeEdit *end = nullptr;
    QList<QPair<QTime, QTime>> emitted;
    QTime made;  // just before the window was made
};

TEST_F(DownloadTimeWndTest, StartsWithTheHourBeforeNow)
{
    const QTime now = QTime::currentTime();
    EXPECT_TRUE(wnd->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(wnd->size(), QSize(334, 221));
    for (QTimeEdit *edit : {start, end}) {
        EXPECT_EQ(edit->displayFormat(), QStringLiteral("HH:mm:ss"));
        EXPECT_EQ(edit->buttonSymbols(), QAbstractSpinBox::NoButtons);
        EXPECT_EQ(edit->focusPolicy(), Qt::ClickFocus);
        EXPECT_EQ(edit->minimumTime(), QTime(0, 0, 0));
        // Both edits start capped at the end's time.
        EXPECT_EQ(edit->maximumTime(), end->time());
        EXPECT_EQ(edit->time().msec(), 0);
    }
    // The end is the time the window was made, to the second: between the fixture's start
    // and now, however long a loaded machine took to make it (unless midnight came between).
    const QTime madeSecond(made.hour(), made.minute(), made.second());
    if (madeSecond <= now) {
        EXPECT_GE(end->time(), madeSecond);
        EXPECT_LE(end->time(), now);
    }
    // Checked only away from the first and last hour of the day, where an hour's span would cross
    // midnight.
    if (now.hour() >= 1 && now.hour() < 23) {
        EXPECT_EQ(start->time().secsTo(end->time()), 3600);
    }
    const struct {
        const char *name;
        const char *text;
    } texts[] = {{"downloadTimeTitleLbl", "录像时段"}, {"playbackTimeRangeLbl", "录像时段:"},
                 {"downloadTimeSepLbl", "~"}};
    for (const auto &t : texts)
        EXPECT_EQ(wnd->findChild<QLabel *>(QLatin1String(t.name))->text(), QString::fromUtf8(t.text));
    EXPECT_EQ(wnd->findChild<QPushButton *>(QStringLiteral("downloadTimeSureBtn"))->text(), QStringLiteral("下载"));
    EXPECT_EQ(wnd->findChild<QPushButton *>(QStringLiteral("downloadTimeCancelBtn"))->text(), QStringLiteral("取消"));
    wnd->show();
    // Sizes are read after show(), since a layout sets its children's geometry only when it is
    // activated.
    EXPECT_EQ(wnd->findChild<QWidget *>(QStringLiteral("downloadTimeLayout"))->size(), QSize(177, 40));
    EXPECT_EQ(wnd->findChild<QWidget *>(QStringLiteral("downloadTimeTitleLayout"))->height(), 50);
    EXPECT_EQ(wnd->findChild<QWidget *>(QStringLiteral("downloadTimeTitleLbl"))->width(), 85);
    EXPECT_EQ(wnd->findChild<QPushButton *>(QStringLiteral("downloadTimeSureBtn"))->size(), QSize(100, 40));
}

// The cases accept spans from 60 to 3600 s inclusive. Shorter or equal times give tooShort with
// focus on the start; one second over the hour gives tooLong with focus on the end; an end before
// the start gives tooLate. setTime(23:30) puts the end at 00:30, so the end is before the start,
// while setTime(10:00) under a 10:20 maximum gives 10:00 to 10:20, which is accepted.
TEST_F(DownloadTimeWndTest, SpanChecks)
{
    const QString tooLate = QStringLiteral("开始时间不能晚于结束时间");
    const QString tooLong = QStringLiteral("下载时间范围不能超过60分钟");
    const QString tooShort = QStringLiteral("下载时间范围不能小于1分钟");
    enum Focus { NoFocus, StartFocus, EndFocus };
    struct Case {
        const char *what;
        QTime max;
        QTime setTime;  // valid: setTime() instead of the two edits
        QTime s, e;
        QString message;  // empty: accepted
        Focus focus;
        QTime wantStart, wantEnd;
    } cases[] = {
        {"half an hour", QTime(23, 59, 59), {}, QTime(10, 0), QTime(10, 30), {}, NoFocus, QTime(10, 0), QTime(10, 30)},
        {"exactly an hour", QTime(23, 59, 59), {}, QTime(10, 0), QTime(11, 0), {}, NoFocus, QTime(10, 0), QTime(11, 0)},
        {"exactly a minute", QTime(23, 59, 59), {}, QTime(10, 0), QTime(10, 1), {}, NoFocus, QTime(10, 0), QTime(10, 1)},
        {"an hour and a second", QTime(23, 59, 59), {}, QTime(10, 0), QTime(11, 0, 1), tooLong, EndFocus, {}, {}},
        {"59 seconds", QTime(23, 59, 59), {}, QTime(10, 0), QTime(10, 0, 59), tooShort, StartFocus, {}, {}},
        {"equal times", QTime(23, 59, 59), {}, QTime(10, 0), QTime(10, 0), tooShort, StartFocus, {}, {}},
        {"end before start", QTime(23, 59, 59), {}, QTime(10, 0), QTime(9, 59, 59), tooLate, StartFocus, {}, {}},
        {"23:30 wraps", QTime(23, 59, 59), QTime(23, 30), {}, {}, tooLate, StartFocus, {}, {}},
        {"clamped at the maximum", QTime(10, 20), QTime(10, 0), {}, {}, {}, NoFocus, QTime(10, 0), QTime(10, 20)},
        {"setTime an hour", QTime(23, 59, 59), QTime(8, 15), {}, {}, {}, NoFocus, QTime(8, 15), QTime(9, 15)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // An accepted case deletes the window, so the next case makes a new one.
        if (!wnd) {
            SetUp();
        }
        emitted.clear();
        wnd->setMinimumTime(QTime(0, 0, 0));
        wnd->setMaximumTime(c.max);
        if (c.setTime.isValid()) {
            wnd->setTime(c.setTime);
        } else {
            start->setTime(c.s);
            end->setTime(c.e);
        }
        if (QString(c.what) == QStringLiteral("23:30 wraps")) {
            EXPECT_EQ(end->time(), QTime(0, 30));
        }
        wnd->show();
        // The window is made active and the focus put on the button first, so the focus check
        // after a message box shows the window moved it to an edit.
        QApplication::setActiveWindow(wnd);
        ASSERT_TRUE(QTest::qWaitForWindowActive(wnd));
        auto *sure = wnd->findChild<QPushButton *>(QStringLiteral("downloadTimeSureBtn"));
        sure->setFocus(Qt::OtherFocusReason);
        ASSERT_EQ(wnd->focusWidget(), sure);

        QString shown;
        {
            ModalAnswer answer([&](QDialog *d) {
                // The message box's first label holds the message, and its push button must read
                // "确认".
                const QList<QLabel *> labels = d->findChildren<QLabel *>();
                shown = labels.isEmpty() ? QString() : labels.first()->text();
                auto *ok = d->findChild<QPushButton *>();
                ASSERT_NE(ok, nullptr);
                EXPECT_EQ(ok->text(), QStringLiteral("确认"));
                QTest::mouseClick(ok, Qt::LeftButton);
            });
            QTest::mouseClick(sure, Qt::LeftButton);
            if (c.message.isEmpty()) {
                EXPECT_TRUE(answer.seen.isEmpty());
            } else {
                EXPECT_EQ(answer.seen, QStringLiteral("SimpleMessageBox"));
            }
        }
        if (c.message.isEmpty()) {
            ASSERT_EQ(emitted.size(), 1);
            EXPECT_EQ(emitted[0].first, c.wantStart);
            EXPECT_EQ(emitted[0].second, c.wantEnd);
            EXPECT_EQ(wnd->result(), int(QDialog::Accepted));
            // Deletes itself once closed.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_TRUE(wnd.isNull());
            wnd = nullptr;
            continue;
        }
        EXPECT_EQ(shown, c.message);
        EXPECT_TRUE(emitted.isEmpty());
        EXPECT_TRUE(wnd->isVisible());
        QWidget *want = c.focus == StartFocus ? static_cast<QWidget *>(start) : end;
        // The window's focus child (it has the keyboard focus once the window is active
        // again after the message box).
        EXPECT_EQ(wnd->focusWidget(), want)
            << (wnd->focusWidget() ? wnd->focusWidget()->objectName().toStdString() : "none");
        // A rejected span keeps the window; it is hidden before the next case reuses it.
        wnd->hide();
    }
}

// Each button closes and deletes the window, so the second pass makes a new one with SetUp.
TEST_F(DownloadTimeWndTest, CancelAndCloseRejectWithoutATime)
{
    for (const char *name : {"downloadTimeCancelBtn", "downloadTimeCloseBtn"}) {
        if (!wnd)
            SetUp();
        emitted.clear();
        wnd->show();
        QTest::mouseClick(wnd->findChild<QPushButton *>(QLatin1String(name)), Qt::LeftButton);
        EXPECT_EQ(wnd->result(), int(QDialog::Rejected)) << name;
        EXPECT_TRUE(emitted.isEmpty());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(wnd.isNull()) << name;
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    // Set before QApplication and the settings load, so data, the download list and config all go
    // to the temporary folder, which is deleted when main returns.
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    QApplication app(argc, argv);
    setApplicationFont(14);
    // The dark sheet gives the 100x40 button sizes that the tests check.
    StyleManager::instance().apply(0);
    // The Account folder is made before the settings load from the data path.
    QDir().mkpath(appDataPath() + QStringLiteral("Account/"));
    Setting::instance().load(appDataPath());
    User::instance()->setAccount(QStringLiteral("dl"), QStringLiteral("a"));
    // The task pool and the dispatch queues run for every test and are stopped only after all
    // tests have run.
    TaskQPool::instance().start();
    DispatchQueueManager::instance().init();
    const int rc = RUN_ALL_TESTS();
    DispatchQueueManager::instance().stopAll();
    TaskQPool::instance().stop();
    return rc;
}
