// The program end to end through its windows, in-process: started as the entry point does
// (private data folder), against the platform and device simulator run as a separate
// process (halvex_sim, demo fixture with an all-day recording). The tests run in order
// and build on each other: login window, MFA dialog, main window (search, live, stream,
// playback at 2x, loop play, settings), the kick-out that logs out, and last a second
// start of the real program on the same data folder.
//
// Modal dialogs run nested event loops (exec()); what happens inside them is driven by
// WhenShown, which runs its body from a timer inside whichever loop is running.
#include "halvex/core/App.h"
#include "halvex/core/AppPaths.h"
#include "halvex/core/Exit.h"
#include "halvex/core/LoginDataStore.h"
#include "halvex/core/Logging.h"
#include "halvex/core/QtEnvironment.h"
#include "halvex/core/Runtime.h"
#include "halvex/core/System.h"
#include "halvex/platform/DeviceTreeNode.h"
#include "halvex/platform/HttpHelper.h"
#include "halvex/platform/PlatformHelper.h"
#include "halvex/platform/StoreManager.h"
#include "halvex/video/LoopVideoManager.h"
#include "halvex/widgets/DateEdit.h"
#include "halvex/widgets/Timeline.h"
#include "halvex/widgets/VideoPanel.h"
#include "halvex/widgets/VideoWindow.h"
#include "halvex/windows/LoginWnd.h"
#include "halvex/windows/MainWnd.h"
#include "sim/device/TimeMark.h"
#include "tests/TestProcess.h"
#include "tests/TimingClaims.h"
#include "tests/WaitScale.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QVector>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QTreeView>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

constexpr int kWaitMs = 20000;

// ms is scaled (tests/WaitScale.h), as is every other wait of this file.
bool waitFor(const std::function<bool()> &check, int ms = kWaitMs)
{
    return QTest::qWaitFor(check, halvextest::scaledMs(ms));
}

uint64_t nowMs()
{
    return uint64_t(QDateTime::currentMSecsSinceEpoch());
}

// The time mark of the tile's last picture (0 without a readable one), and its size.
uint64_t tileMark(const VideoWindow *tile, QSize *size = nullptr)
{
    std::vector<uint8_t> picture;
    int width = 0, height = 0;
    uint64_t mark = 0;
    if (!tile || !tile->lastPicture(picture, width, height) || width < 64)
        return 0;
    if (size)
        *size = QSize(width, height);
    return devsim::readTimeMark(picture.data(), width, width, height, &mark) ? mark : 0;
}

// Every label text of a widget, joined by " | ".
QString labelTexts(const QWidget *w)
{
    QStringList texts;
    for (const QLabel *label : w->findChildren<QLabel *>())
        if (!label->text().isEmpty())
            texts << label->text();
    return texts.join(QStringLiteral(" | "));
}

QWidget *visibleWindowOf(const char *className)
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->inherits(className))
            return w;
    return nullptr;
}

// Runs `body` once, as soon as a visible window of class `className` shows, from a 20 ms
// timer: inside a modal dialog's exec() as well.
class WhenShown : public QObject
{
public:
    WhenShown(const char *className, std::function<void(QWidget *)> body)
        : className_(className), body_(std::move(body))
    {
        connect(&timer_, &QTimer::timeout, this, [this] {
            QWidget *w = visibleWindowOf(className_);
            if (!w)
                return;
            timer_.stop();
            body_(w);
            done_ = true;
        });
        timer_.start(20);
    }
    bool done() const { return done_; }

private:
    const char *className_;
    std::function<void(QWidget *)> body_;
    QTimer timer_;
    bool done_ = false;
};

// The simulator process and the program's shared state for every test of this file.
class Program : public ::testing::Environment
{
public:
    explicit Program(QTemporaryDir *home) : home_(home) {}

    void SetUp() override;
    void TearDown() override;

    // One control request to the platform simulator; the answer body, or empty without one.
    QByteArray control(const char *method, const std::string &path, const QByteArray &body = QByteArray()) const;
    // Sign-in requests (POST to the token endpoint) in the simulator's request log.
    int loginRequests() const;

    QString dataDir() const { return appDataPath(); }
    QString home() const { return home_->path(); }

    LoginWnd *login = nullptr;
    bool signedIn = false;   // the main window opened
    bool loggedOut = false;  // the kick-out ended the event loop
    bool cleanedUp = false;  // App::cleanup ran
    bool restartAsked = false;
    LoginRecord remembered;  // the newest remembered login at the logout
    // The login window's three fields (inside their borders) and how they look empty and
    // holding "demo", "mfa", "Mfa@12345", taken from this program's own login window.
    QVector<QRect> fieldRects;
    QVector<QImage> emptyFields, filledFields;

    QString simBaseUrl;
    QString simCaFile;

private:
    QTemporaryDir *home_;
    std::unique_ptr<QProcess> sim_;  // the simulator, stopped in TearDown (or with this program)
};

Program *g_program = nullptr;

void Program::SetUp()
{
    // The simulator: the demo fixture, with the cashier camera recording all day so the
    // playback step finds a recording whatever the time of day.
    QFile demo(QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json"));
    ASSERT_TRUE(demo.open(QIODevice::ReadOnly));
    QJsonObject fixture = QJsonDocument::fromJson(demo.readAll()).object();
    QJsonArray enterprises = fixture.value(QStringLiteral("enterprises")).toArray();
    QJsonObject enterprise = enterprises.at(0).toObject();
    QJsonArray devices = enterprise.value(QStringLiteral("devices")).toArray();
    for (int i = 0; i < devices.size(); ++i) {
        QJsonObject device = devices.at(i).toObject();
        if (device.value(QStringLiteral("sn")).toString() != QLatin1String("HVX1001"))
            continue;
        QJsonObject record = device.value(QStringLiteral("record")).toObject();
        record.insert(QStringLiteral("schedule"),
                      QJsonArray{QJsonArray{QStringLiteral("00:00:00"), QStringLiteral("24:00:00")}});
        device.insert(QStringLiteral("record"), record);
        devices.replace(i, device);
    }
    enterprise.insert(QStringLiteral("devices"), devices);
    enterprises.replace(0, enterprise);
    fixture.insert(QStringLiteral("enterprises"), enterprises);
    const QString fixturePath = home() + QStringLiteral("/fixture.json");
    ASSERT_TRUE(writeFile(fixturePath, QJsonDocument(fixture).toJson()));

    const QString portFile = home() + QStringLiteral("/sim.ports");
    simCaFile = home() + QStringLiteral("/sim-ca.pem");
    sim_ = std::make_unique<halvextest::TestProcess>();
    sim_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim_->setStandardOutputFile(home() + QStringLiteral("/sim.log"));
    sim_->start(QStringLiteral(HALVEX_SIM_PROGRAM),
               {QStringLiteral("--fixture"), fixturePath, QStringLiteral("--platform-port"), QStringLiteral("0"),
                QStringLiteral("--device-port"), QStringLiteral("0"), QStringLiteral("--device-control-port"),
                QStringLiteral("0"), QStringLiteral("--port-file"), portFile, QStringLiteral("--ca-out"), simCaFile});
    ASSERT_TRUE(sim_->waitForStarted(halvextest::scaledMs(10000))) << sim_->errorString().toStdString();
    ASSERT_TRUE(waitFor([&] { return QFileInfo(portFile).size() > 0 || sim_->state() == QProcess::NotRunning; }))
        << "the simulator wrote no port file";
    ASSERT_EQ(sim_->state(), QProcess::Running) << "the simulator ended";
    const QStringList ports = QString::fromUtf8(readFile(portFile)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    ASSERT_GE(ports.size(), 1);
    simBaseUrl = QStringLiteral("https://127.0.0.1:%1").arg(ports.at(0).trimmed());

    // The program, as its entry point starts it once the QApplication exists, pointed at
    // the simulator (system.ini beside the test program is not ours to write).
    App::instance()->init();
    Exit::instance()->setMainWindowDestroyer(MainWnd::destroyInstance);
    // A logout asks for a restart when appQuit is emitted; here that would start this
    // test program again. The kick-out test connects a recorder instead.
    QObject::disconnect(App::instance(), &App::appQuit, nullptr, nullptr);
    const QString ini = home() + QStringLiteral("/system.ini");
    ASSERT_TRUE(writeFile(ini, QStringLiteral("[platform]\nurl=%1\ncaFile=%2\n").arg(simBaseUrl, simCaFile).toUtf8()));
    System::instance().load(ini);
    PlatformHelper::instance()->init();

    login = new LoginWnd;
    login->resize(690, 480);
    login->show();
}

void Program::TearDown()
{
    if (!cleanedUp) {
        // A test failed on the way: end the session the way closing the window does.
        if (!loggedOut) {
            Exit::instance()->exit(false);
            QEventLoop loop;
            QTimer::singleShot(halvextest::scaledMs(kWaitMs), &loop, [&loop] { loop.exit(1); });
            loop.exec();
        }
        App::instance()->cleanup();
    }
    delete login;
    login = nullptr;
    if (sim_ && sim_->state() != QProcess::NotRunning) {
        sim_->terminate();
        if (!sim_->waitForFinished(halvextest::scaledMs(5000))) {
            sim_->kill();
            sim_->waitForFinished(halvextest::scaledMs(5000));
        }
    }
    sim_.reset();
}

QByteArray Program::control(const char *method, const std::string &path, const QByteArray &body) const
{
    HttpHelper http(simBaseUrl.toStdString(), 10);
    http.setCaFile(simCaFile.toStdString());
    HttpHelper::HttpMessage message;
    message.path = path;
    if (!body.isEmpty()) {
        message.contentType = "application/json";
        message.body = body.toStdString();
    }
    QByteArray answer;
    const auto take = [&answer](const HttpHelper::HttpResult &result) {
        answer = QByteArray::fromStdString(result.body);
    };
    const std::string m = method;
    if (m == "GET")
        http.get(message, take);
    else if (m == "POST")
        http.post(message, take);
    else
        http.del(message, take);
    return answer;
}

int Program::loginRequests() const
{
    int count = 0;
    const QJsonArray log = QJsonDocument::fromJson(control("GET", "/__sim/requests")).array();
    for (const QJsonValue &entry : log) {
        const QJsonObject r = entry.toObject();
        if (r.value(QStringLiteral("method")).toString() == QLatin1String("POST") &&
            r.value(QStringLiteral("path")).toString() == QLatin1String(PlatformHelper::kTokenPath))
            ++count;
    }
    return count;
}

template <typename T = QWidget>
T *child(QWidget *parent, const char *name)
{
    return parent ? parent->findChild<T *>(QLatin1String(name)) : nullptr;
}

// Mean difference of two equally sized pictures, per channel and pixel (0 to 255).
double meanDifference(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.isNull())
        return 255;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * a.width() * a.height());
}

QVector<QImage> fieldsOf(const QImage &window)
{
    QVector<QImage> fields;
    for (const QRect &r : g_program->fieldRects)
        fields << window.copy(r).convertToFormat(QImage::Format_RGB32);
    return fields;
}

// Takes the look of the login window's fields, empty and filled, for the second run.
void takeFieldLooks(QWidget *w, const QList<QLineEdit *> &edits)
{
    const QStringList texts = {QStringLiteral("demo"), QStringLiteral("mfa"), QStringLiteral("Mfa@12345")};
    g_program->fieldRects.clear();
    for (QLineEdit *edit : edits) {
        edit->clear();
        // Inside the border (its colour follows the focus), left of the password's eye.
        g_program->fieldRects << QRect(edit->mapTo(w, QPoint()), edit->size()).adjusted(4, 4, -36, -4);
    }
    g_program->emptyFields = fieldsOf(w->grab().toImage());
    for (int i = 0; i < edits.size(); ++i)
        edits[i]->setText(texts[i]);
    g_program->filledFields = fieldsOf(w->grab().toImage());
    for (QLineEdit *edit : edits)
        edit->clear();
}

// Sign-in and the window's fields: the first empty field takes the focus and nothing is
// sent; a refused login shows the platform's own text in a message box.
TEST(WindowsEndToEnd, LoginFocusesTheFirstEmptyFieldAndShowsThePlatformsRefusal)
{
    LoginWnd *w = g_program->login;
    ASSERT_TRUE(w && QTest::qWaitForWindowExposed(w));
    auto *corp = child<QLineEdit>(w, "loginCorpIdEdit");
    auto *account = child<QLineEdit>(w, "loginAccountEdit");
    auto *password = child<QLineEdit>(w, "loginPasswordEdit");
    auto *button = child<QPushButton>(w, "loginLoginBtn");
    ASSERT_TRUE(corp && account && password && button);
    takeFieldLooks(w, {corp, account, password});
    g_program->control("DELETE", "/__sim/requests");

    struct Case {
        const char *corp, *account, *password;
        QLineEdit *focused;
    };
    const Case cases[] = {
        {"", "", "", corp},
        {"", "admin", "Admin@123", corp},
        {"demo", "  ", "Admin@123", account},
        {"demo", "admin", "   ", password},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.corp) + "/" + c.account + "/" + c.password);
        corp->setText(QString::fromUtf8(c.corp));
        account->setText(QString::fromUtf8(c.account));
        password->setText(QString::fromUtf8(c.password));
        button->setFocus();
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(w->focusWidget(), c.focused);
        EXPECT_TRUE(button->isEnabled());
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(g_program->loginRequests(), 0);

    QString shown;
    WhenShown box("SimpleMessageBox", [&](QWidget *b) {
        shown = labelTexts(b);
        b->close();
    });
    corp->setText(QStringLiteral("demo"));
    account->setText(QStringLiteral("admin"));
    password->setText(QStringLiteral("Wrong@123"));
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return box.done(); })) << "no message box";
    EXPECT_TRUE(shown.contains(QStringLiteral("企业编码、账号或密码错误"))) << shown.toStdString();
    EXPECT_TRUE(waitFor([&] { return button->isEnabled() && w->isVisible(); }));
    EXPECT_EQ(g_program->loginRequests(), 1);
}

// "mfa" passes the password and meets the MFA dialog: TOTP first, the phone tab's send
// lock, the platform's text for a wrong code, and the right one opens the main window
// with the store tree.
TEST(WindowsEndToEnd, MfaDialogThenTheMainWindowWithItsStoreTree)
{
    LoginWnd *w = g_program->login;
    auto *button = child<QPushButton>(w, "loginLoginBtn");
    ASSERT_TRUE(button && w->isVisible());
    child<QLineEdit>(w, "loginCorpIdEdit")->setText(QStringLiteral("demo"));
    child<QLineEdit>(w, "loginAccountEdit")->setText(QStringLiteral("mfa"));
    child<QLineEdit>(w, "loginPasswordEdit")->setText(QStringLiteral("Mfa@12345"));
    child<QCheckBox>(w, "loginRememberChb")->setChecked(true);
    child<QCheckBox>(w, "loginAutoChb")->setChecked(false);

    WhenShown mfa("MFAWnd", [&](QWidget *dialog) {
        auto *tabs = child<QTabWidget>(dialog, "mfaTabWidget");
        QWidget *totpTab = child(dialog, "mfaTotpTab");
        QWidget *phoneTab = child(dialog, "mfaPhoneTab");
        auto *send = child<QPushButton>(dialog, "mfaPhoneSendCodeBtn");
        auto *code = child<QLineEdit>(dialog, "mfaTotpLineEdit");
        auto *confirm = child<QPushButton>(dialog, "mfaConfirmBtn");
        auto *error = child<QLabel>(dialog, "mfaErrorLabel");
        ASSERT_TRUE(tabs && totpTab && phoneTab && send && code && confirm && error);
        EXPECT_EQ(tabs->currentWidget(), totpTab);
        for (int i = 0; i < tabs->count(); ++i)
            EXPECT_TRUE(tabs->isTabVisible(i)) << i;  // "mfa" has all three methods

        tabs->setCurrentWidget(phoneTab);
        QTest::mouseClick(send, Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] { return send->text() == QStringLiteral("60s 后重新获取"); }, 5000))
            << send->text().toStdString();
        EXPECT_FALSE(send->isEnabled());

        tabs->setCurrentWidget(totpTab);
        const QByteArray current = QJsonDocument::fromJson(g_program->control("GET", "/__sim/totp?enterprise=demo&account=mfa"))
                                       .object().value(QStringLiteral("code")).toString().toUtf8();
        ASSERT_EQ(current.size(), 6);
        // Half the code space away from the current code: no neighbouring window's either.
        const QString wrong = QStringLiteral("%1").arg((current.toInt() + 500000) % 1000000, 6, 10, QLatin1Char('0'));
        code->setText(wrong);
        ASSERT_TRUE(waitFor([&] { return confirm->isEnabled(); }));
        QTest::mouseClick(confirm, Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] { return error->isVisible() && !error->text().isEmpty(); }));
        EXPECT_EQ(error->text(), QStringLiteral("验证码错误"));
        EXPECT_TRUE(dialog->isVisible());

        const QString right = QJsonDocument::fromJson(g_program->control("GET", "/__sim/totp?enterprise=demo&account=mfa"))
                                  .object().value(QStringLiteral("code")).toString();
        code->setText(right);
        ASSERT_TRUE(waitFor([&] { return confirm->isEnabled(); }));
        QTest::mouseClick(confirm, Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] { return !dialog->isVisible(); })) << "the right code did not close the dialog";
    });
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return mfa.done(); })) << "no MFA dialog";
    ASSERT_TRUE(waitFor([&] { return MainWnd::getInstance() && MainWnd::getInstance()->isVisible(); }))
        << "no main window";
    g_program->signedIn = true;
    EXPECT_FALSE(w->isVisible());

    auto *tree = child<QTreeView>(MainWnd::getInstance(), "mainStoreTreeView");
    ASSERT_TRUE(tree);
    EXPECT_TRUE(waitFor([&] { return tree->model() && tree->model()->rowCount() > 0; })) << "the store tree stays empty";
}

// Every camera row under `parent` (depth first).
void cameraRows(const QAbstractItemModel *model, const QModelIndex &parent, QModelIndexList &out)
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        auto *node = static_cast<TreeNode *>(index.internalPointer());
        auto *device = dynamic_cast<DeviceTreeNode *>(node);
        if (device && device->isDevice())
            out << index;
        cameraRows(model, index, out);
    }
}

// A double click as the window system delivers it: press, release, double-click, release.
// (QTest::mouseDClick leaves out the first release, and a tree view still in its
// press state ignores the double click.)
void doubleClick(QWidget *w, const QPoint &pos)
{
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, pos);
    QMouseEvent dbl(QEvent::MouseButtonDblClick, pos, w->mapToGlobal(pos), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
    QApplication::sendEvent(w, &dbl);
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, pos);
}

MainWnd *mainWindow()
{
    return g_program->signedIn ? MainWnd::getInstance() : nullptr;
}

VideoWindow *firstTile()
{
    return child<VideoWindow>(mainWindow(), "videoWindow1");
}

// Search, double-click the camera: live pictures in the first tile; the stream button
// changes the picture size.
TEST(WindowsEndToEnd, SearchPlayLiveAndSwitchTheStream)
{
    MainWnd *wnd = mainWindow();
    if (!wnd)
        GTEST_SKIP() << "needs the main window";
    auto *search = child<QLineEdit>(wnd, "mainKeywordSearchEdit");
    auto *tree = child<QTreeView>(wnd, "mainStoreTreeView");
    auto *panel = child<VideoPanel>(wnd, "mainVideoPanel");
    VideoWindow *tile = firstTile();
    ASSERT_TRUE(search && tree && panel && tile);

    search->setText(QStringLiteral("收银台"));
    QTest::keyClick(search, Qt::Key_Return);
    QModelIndex found;
    ASSERT_TRUE(waitFor([&] {
        QModelIndexList cameras;
        if (tree->model())
            cameraRows(tree->model(), QModelIndex(), cameras);
        found = cameras.size() == 1 && cameras.at(0).data().toString().contains(QStringLiteral("收银台"))
                    ? cameras.at(0)
                    : QModelIndex();
        return found.isValid();
    })) << "the search result is not the one camera";
    tree->scrollTo(found);
    ASSERT_TRUE(waitFor([&] { return !tree->visualRect(found).isEmpty(); })) << "the result is not expanded";

    const uint64_t start = nowMs();
    doubleClick(tree->viewport(), tree->visualRect(found).center());
    uint64_t first = 0;
    ASSERT_TRUE(waitFor([&] { return (first = tileMark(tile)) + 2000 >= start; })) << "no live picture in videoWindow1";
    EXPECT_TRUE(waitFor([&] { return tileMark(tile) > first; })) << "the picture does not move";

    // The stream button acts on the selected tile.
    if (panel->getCurrentWidget() != tile)
        QTest::mouseClick(tile, Qt::LeftButton, Qt::NoModifier, QPoint(tile->width() / 2, tile->height() / 2));
    ASSERT_TRUE(waitFor([&] { return panel->getCurrentWidget() == tile; }));
    QSize before, after;
    tileMark(tile, &before);
    auto *stream = child<QPushButton>(wnd, "mainVideoStreamBtn");
    ASSERT_TRUE(stream);
    ASSERT_TRUE(waitFor([&] { return stream->isEnabled(); }));
    QTest::mouseClick(stream, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return tileMark(tile, &after) && after != before; }))
        << before.width() << "x" << before.height();
    const QList<QSize> sizes = {QSize(1920, 1080), QSize(640, 360)};  // the camera's main and sub-stream
    EXPECT_TRUE(sizes.contains(before) && sizes.contains(after))
        << before.width() << "x" << before.height() << " -> " << after.width() << "x" << after.height();
}

// A click on the timeline inside a recording plays it back; at "2.0x倍速" the pictures'
// time marks advance about two seconds per second.
TEST(WindowsEndToEnd, TimelineClickPlaysBackAndTwiceTheSpeedDoublesTheMarks)
{
    MainWnd *wnd = mainWindow();
    VideoWindow *tile = firstTile();
    if (!wnd || !tile || !tile->isPlaying())
        GTEST_SKIP() << "needs the live tile";
    auto *timeline = child<Timeline>(wnd, "mainVideoTimeline");
    auto *speed = child<QPushButton>(wnd, "mainVideoSpeedBtn");
    ASSERT_TRUE(timeline && speed);
    ASSERT_TRUE(waitFor([&] { return !timeline->records().isEmpty(); })) << "no recordings on the timeline";

    // The x of a time two minutes before the end of a recording that lies on the visible
    // scale; -1 without one.
    const auto recordedX = [timeline] {
        const float secondsPerPixel = timeline->zoomLevel().secondsPerPixel();
        int x = -1;
        for (const TimeRange &r : timeline->records()) {
            const QDateTime t = std::min(r.end, QDateTime::currentDateTime()).addSecs(-120);
            if (t < r.start.addSecs(60))
                continue;
            const int at = timeline->firstTickX() + int(timeline->firstTickTime().secsTo(t) / secondsPerPixel);
            if (at > 0 && at < timeline->width())
                x = at;
        }
        return x;
    };
    int x = recordedX();
    if (x < 0) {
        // Just after midnight today holds too little: the operator picks yesterday.
        auto *date = child<DateEdit>(wnd, "mainVideoDateEdit");
        ASSERT_TRUE(date);
        const QDate yesterday = QDate::currentDate().addDays(-1);
        emit date->dateChanged(yesterday);
        ASSERT_TRUE(waitFor([&] {
            return !timeline->records().isEmpty() && timeline->records().constFirst().start.date() == yesterday;
        })) << "no recordings of yesterday on the timeline";
        x = recordedX();
    }
    ASSERT_GE(x, 0) << "no recording with two minutes behind it on the scale";

    QTest::mouseClick(timeline, Qt::LeftButton, Qt::NoModifier, QPoint(x, 10));
    ASSERT_TRUE(timeline->isInRecords(timeline->getSelectTime()));
    const uint64_t selected = uint64_t(timeline->getSelectTime().toMSecsSinceEpoch());
    ASSERT_TRUE(waitFor([&] {
        const uint64_t mark = tileMark(tile);
        return mark + 60000 > selected && mark < selected + 60000;
    })) << "no recorded picture near the clicked time";

    // How fast the marks advance against the wall clock. A window of the measure lets the
    // speed settle, then runs from one picture change to another about 3 s later: its first
    // and last marks and their times on `clock`.
    struct Window {
        uint64_t m0 = 0, m1 = 0;
        qint64 t0 = 0, t1 = 0;
    };
    QElapsedTimer clock;
    clock.start();
    // Marks a ms of wall clock from the start of `from` to the end of `to`.
    const auto rate = [](const Window &from, const Window &to) {
        return double(int64_t(to.m1 - from.m0)) / double(std::max<qint64>(1, to.t1 - from.t0));
    };
    const auto measure = [&](Window &window) {
        const qint64 settle = clock.elapsed();
        uint64_t m0 = tileMark(tile);
        ASSERT_TRUE(waitFor([&] { return tileMark(tile) != m0 && clock.elapsed() - settle > 1000; }));
        m0 = tileMark(tile);
        const qint64 t0 = clock.elapsed();
        uint64_t m1 = m0;
        ASSERT_TRUE(waitFor([&] { return clock.elapsed() - t0 > 3000 && (m1 = tileMark(tile)) != m0; }));
        window = Window{m0, m1, t0, clock.elapsed()};
    };
    // The same measure at normal speed is the reference: a machine too busy to decode in
    // real time cannot show twice real time either.
    Window atNormal;
    measure(atNormal);
    if (HasFatalFailure())
        return;
    const double normal = rate(atNormal, atNormal);

    ASSERT_TRUE(waitFor([&] { return speed->isEnabled(); })) << "the speed button stays disabled in playback";
    for (int clicks = 0; clicks < 8 && speed->text() != QStringLiteral("2.0x倍速"); ++clicks) {
        const QString was = speed->text();
        QTest::mouseClick(speed, Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return speed->text() != was; })) << was.toStdString();
    }
    ASSERT_EQ(speed->text(), QStringLiteral("2.0x倍速"));

    // Faster than normal speed measured the same way (about twice on a quiet machine; a
    // busy one decodes below twice real time, which is a matter for the benchmarks). Under
    // the thread and address checkers decoding runs several times slower and cannot keep up
    // with twice real time on a loaded machine (seen at 1.07 under the address checker, and
    // at 0.50 against 0.64 at normal speed under the thread checker beside a build): the
    // rates are timing claims of the release run, this one checks that the marks go on
    // advancing at 2x.
    const double lowest = normal * 1.1;
    // The simulator encodes every picture it sends and the client decodes and draws each, so
    // a load peak can hold both below twice real time for a while (seen at 1.08 against 0.99
    // at normal speed beside two full test runs): up to three windows are measured and the
    // fastest counts; a client that kept normal speed fails all three. After such a peak the
    // pictures held up arrive together and the marks catch up faster than twice real time
    // (2.65 over one window under the address checker): that the marks never run ahead of
    // the speed asked is checked from the first window's start to the last one's end, and a
    // rate over the bound is watched for another window, over which a catch-up ends while a
    // device paced at 4x, or not at all, stays over it.
    constexpr double kHighest = 2.6;
    double fastest = 0, overall = 0;
    Window first, last;
    for (int window = 0;
         window < (halvextest::kTimingChecked ? 3 : 1) && (!(fastest > lowest) || !(overall < kHighest));
         ++window) {
        measure(last);
        if (HasFatalFailure())
            return;
        if (window == 0)
            first = last;
        fastest = std::max(fastest, rate(last, last));
        overall = rate(first, last);
    }
    EXPECT_GT(last.m1, first.m0) << "the marks advance at 2x";
    if (!halvextest::kTimingChecked)
        return;
    EXPECT_GT(fastest, lowest) << "at 2x the marks advanced at most " << fastest << " ms a ms, at 1x " << normal;
    EXPECT_LT(overall, kHighest) << "at 2x the marks advanced " << overall << " ms a ms over "
                                 << (last.t1 - first.t0) << " ms, at 1x " << normal;
}

// A loop plan of two cameras on one window, every second, started on a one-window wall:
// the page label reads "1/2", then "2/2".
TEST(WindowsEndToEnd, LoopPlayTurnsThePages)
{
    MainWnd *wnd = mainWindow();
    if (!wnd)
        GTEST_SKIP() << "needs the main window";
    auto *oneBtn = child<QPushButton>(wnd, "mainVideoChannel1Btn");
    auto *playBtn = child<QPushButton>(wnd, "loopVideoPlayBtn");
    auto *pageLbl = child<QLabel>(wnd, "mainVideoPageLbl");
    ASSERT_TRUE(oneBtn && playBtn && pageLbl);

    // The plan: the online cameras of 上海南京路店 (two of them).
    const std::shared_ptr<TreeNode> store = StoreManager::instance()->findNode(QStringLiteral("s-101"));
    ASSERT_TRUE(store);
    const TreeNode::Ptr planned = store->cloneNode(false);
    int cameras = 0;
    for (const auto &c : store->children()) {
        auto device = std::dynamic_pointer_cast<DeviceTreeNode>(c);
        if (device && device->isDevice() && device->node()->online() == 1 && cameras < 2) {
            auto entry = std::make_shared<DeviceTreeNode>(device->node()->type());
            entry->setNode(device->node());
            planned->addChild(entry);
            ++cameras;
        }
    }
    ASSERT_EQ(cameras, 2);
    LoopVideoConfig config;
    config.grid = 1;
    config.fixedGrid = true;
    config.interval = 1;
    LoopVideoManager *loop = LoopVideoManager::instance();
    loop->saveConfig(config, {planned});
    ASSERT_TRUE(loop->checkConfig());

    // One window already, with the playback tile selected: loop play must keep it so
    // (the layout change of a selected tile toggles).
    QTest::mouseClick(oneBtn, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return playBtn->isEnabled(); })) << "the saved plan does not enable the play button";
    QStringList seen;
    const auto record = [&] {
        if (seen.isEmpty() || seen.back() != pageLbl->text())
            seen << pageLbl->text();
    };
    QTest::mouseClick(playBtn, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] {
        record();
        return pageLbl->text() == QStringLiteral("1/2");
    })) << seen.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(waitFor([&] {
        record();
        return pageLbl->text() == QStringLiteral("2/2");
    })) << seen.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(loop->isRunning());

    ASSERT_TRUE(waitFor([&] { return playBtn->text() == QStringLiteral("停止轮播"); }));
    QTest::mouseClick(playBtn, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !loop->isRunning() && playBtn->text() == QStringLiteral("开始轮播"); }));
}

// The settings dialog from the title bar writes its switches to "setting.ini".
TEST(WindowsEndToEnd, SettingsAreSavedInSettingIni)
{
    MainWnd *wnd = mainWindow();
    if (!wnd)
        GTEST_SKIP() << "needs the main window";
    auto *settingBtn = child<QPushButton>(wnd, "mainSettingBtn");
    ASSERT_TRUE(settingBtn);
    bool wanted = false;
    WhenShown settings("SettingWnd", [&](QWidget *dialog) {
        auto *box = child<QCheckBox>(dialog, "settingSaveVideoListChb");
        auto *apply = child<QPushButton>(dialog, "settingApplyBtn");
        ASSERT_TRUE(box && apply);
        wanted = !box->isChecked();
        QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
        EXPECT_EQ(box->isChecked(), wanted);
        QTest::mouseClick(apply, Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] { return !dialog->isVisible(); }));
    });
    QTest::mouseClick(settingBtn, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return settings.done(); })) << "no settings dialog";
    QSettings ini(g_program->dataDir() + QStringLiteral("setting.ini"), QSettings::IniFormat);
    EXPECT_EQ(ini.value(QStringLiteral("setting/saveVideoList")).toString(),
              wanted ? QStringLiteral("1") : QStringLiteral("0"));
}

// The platform revokes the tokens; two requests meet 401: one prompt counting down from
// "4秒 后将自动跳转到登录页面", then the logout ends the event loop and asks for a restart.
TEST(WindowsEndToEnd, KickOutShowsOnePromptThenLogsOutAndAsksForARestart)
{
    if (!mainWindow())
        GTEST_SKIP() << "needs the main window";
    QObject::connect(App::instance(), &App::appQuit, [] {
        g_program->restartAsked = getRuntimeFlag(QStringLiteral("Restart")) == QLatin1String("true");
    });

    // Counts the prompts as they show, whatever loop runs.
    int prompts = 0;
    QString firstText;
    QPointer<QWidget> shownPrompt;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget *prompt = visibleWindowOf("KickoutPromptWnd");
        if (prompt && prompt != shownPrompt) {
            ++prompts;
            if (auto *label = child<QLabel>(prompt, "kickoutPromptLbl"); label && firstText.isEmpty())
                firstText = label->text();
        }
        shownPrompt = prompt;
    });
    watch.start(20);

    g_program->control("POST", "/__sim/tokens/revoke", "{}");
    // Two store-list requests; the second is sent once the first has been answered
    // (refresh() refuses while one runs). The GUI thread does not turn meanwhile, so
    // both kick-outs are queued before the first prompt shows.
    ASSERT_TRUE(StoreManager::instance()->refresh());
    QElapsedTimer waited;
    waited.start();
    bool second = false;
    while (!(second = StoreManager::instance()->refresh()) && waited.elapsed() < halvextest::scaledMs(kWaitMs))
        QThread::msleep(10);
    ASSERT_TRUE(second) << "the first request was not answered";

    QEventLoop loop;
    QTimer::singleShot(halvextest::scaledMs(40000), &loop, [&loop] { loop.exit(1); });
    const int ended = loop.exec();
    watch.stop();
    EXPECT_EQ(ended, 0) << "the event loop did not end";
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(firstText, QStringLiteral("4秒 后将自动跳转到登录页面"));
    EXPECT_EQ(MainWnd::getInstance(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    g_program->loggedOut = ended == 0;
    // After the loop, as the entry point does: the cleanup, then the login window goes.
    LoginDataStore::instance().latest(g_program->remembered);
    App::instance()->cleanup();
    g_program->cleanedUp = true;
    delete g_program->login;
    g_program->login = nullptr;
    EXPECT_TRUE(g_program->restartAsked);
}

// Top-level windows of the display with their sizes, as xwininfo reports them.
QString windowTree()
{
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    if (!xwininfo.waitForFinished(halvextest::scaledMs(10000)))
        return {};
    return QString::fromUtf8(xwininfo.readAllStandardOutput());
}

// The next start of the real program on the same data folder: the login window, filled
// from the remembered login (auto-login off), and no sign-in request.
TEST(WindowsEndToEnd, SecondRunShowsTheFilledLoginWindowAndSendsNoLogin)
{
    if (!g_program->loggedOut)
        GTEST_SKIP() << "needs the logout";
    const LoginRecord &r = g_program->remembered;
    EXPECT_EQ(r.corpid, "demo");
    EXPECT_EQ(r.account, "mfa");
    EXPECT_EQ(r.password, "Mfa@12345");
    EXPECT_EQ(r.remember_password, 1);
    EXPECT_EQ(r.auto_login, 0);

    // Its own folder, so that its system.ini (read beside the executable) is ours.
    const QString bin = g_program->home() + QStringLiteral("/bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    const QString program = bin + QStringLiteral("/Halvex");
    if (::link(QFile::encodeName(QStringLiteral(HALVEX_PROGRAM)).constData(), QFile::encodeName(program).constData()) != 0) {
        ASSERT_TRUE(QFile::copy(QStringLiteral(HALVEX_PROGRAM), program));
    }
    ASSERT_TRUE(writeFile(bin + QStringLiteral("/system.ini"),
                          QStringLiteral("[platform]\nurl=%1\ncaFile=%2\n")
                              .arg(g_program->simBaseUrl, g_program->simCaFile)
                              .toUtf8()));
    g_program->control("DELETE", "/__sim/requests");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), qEnvironmentVariable("XDG_DATA_HOME"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), qEnvironmentVariable("XDG_CONFIG_HOME"));
    env.insert(QStringLiteral("HOME"), g_program->home());
    env.insert(QStringLiteral("TMPDIR"), g_program->home());  // the single-instance key file
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    halvextest::TestProcess halvex;
    halvex.setProcessEnvironment(env);
    halvex.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    halvex.start(program, QStringList());
    ASSERT_TRUE(halvex.waitForStarted(halvextest::scaledMs(10000)));
    // The program's own window (class "Halvex"), not one of this test program's.
    const QRegularExpression loginWindow(QStringLiteral("(0x[0-9a-f]+) .*\\(\"Halvex\" \"Halvex\"\\)\\s+690x480\\+"));
    QString windowId;
    const bool shown = waitFor([&] {
        const QRegularExpressionMatch found = loginWindow.match(windowTree());
        windowId = found.captured(1);
        return found.hasMatch() || halvex.state() == QProcess::NotRunning;
    }, 30000) && halvex.state() == QProcess::Running;
    EXPECT_TRUE(shown) << windowTree().toStdString();
    if (shown) {
        // Each field looks as it does holding the remembered text, not as it does empty.
        QVector<double> toFilled, toEmpty;
        const bool filled = waitFor([&] {
            const QVector<QImage> fields =
                fieldsOf(QGuiApplication::primaryScreen()->grabWindow(WId(windowId.toULongLong(nullptr, 16))).toImage());
            toFilled.clear();
            toEmpty.clear();
            bool all = true;
            for (int i = 0; i < fields.size(); ++i) {
                toFilled << meanDifference(fields[i], g_program->filledFields.value(i));
                toEmpty << meanDifference(fields[i], g_program->emptyFields.value(i));
                all = all && toFilled.back() < toEmpty.back();
            }
            return all && fields.size() == 3;
        }, 10000);
        EXPECT_TRUE(filled) << "difference to filled / empty fields: " << ::testing::PrintToString(toFilled) << " / "
                            << ::testing::PrintToString(toEmpty);
        // An auto-login would have been sent before the window showed; give a late one
        // a moment to show up in the log all the same.
        EXPECT_FALSE(waitFor([&] { return g_program->loginRequests() > 0; }, 1500));
    }
    halvex.terminate();
    if (!halvex.waitForFinished(halvextest::scaledMs(30000))) {
        ADD_FAILURE() << "the second run did not stop";
        halvex.kill();
        halvex.waitForFinished(halvextest::scaledMs(5000));
    }
    EXPECT_EQ(halvex.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(halvex.exitCode(), 0) << "log:\n"
                                    << QString::fromUtf8(readFile(g_program->dataDir() + QStringLiteral("Log/app.log")))
                                           .right(6000)
                                           .toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The program's folders are private to this run: set before anything reads them.
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());

    // What the entry point does before the services start (the accessibility bridge
    // too, so that Qt's D-Bus thread starts where the program starts it).
    secureDataFolder();
    setupLogging(appDataPath() + QStringLiteral("Log/"));
    App::instance()->preInit(false, true);
    QApplication app(argc, argv);
    startAccessibilityBridge();
    QTranslator translator;
    translator.load(QStringLiteral(":/qt_zh_CN.qm"));
    QApplication::installTranslator(&translator);
    setApplicationFont(14);

    g_program = new Program(&home);
    ::testing::AddGlobalTestEnvironment(g_program);  // owned by GoogleTest
    const int code = RUN_ALL_TESTS();
    shutdownLogging();
    return code;
}
