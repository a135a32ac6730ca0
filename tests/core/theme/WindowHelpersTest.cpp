// Frameless set-up, screens and centring, and the folder helpers.
#include "TestSupport.h"

#include "halvex/core/WindowHelpers.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The child test skips whenever this variable is empty; only the parent sets it, to "1", in the
// child's environment, so the scaled checks run in that child alone.
constexpr char kScaledChildVariable[] = "HALVEX_THEME_SCALED_CHILD";

// Each case starts from a Dialog with a title hint, so the checks show that setFramelessWindow
// replaces the flags rather than adding to them: the title hint must be gone, and the type must be
// Tool only when asked for.
TEST(FramelessWindow, FlagsAndDragProperty)
{
    struct Case {
        bool tool, stayOnTop, minMax;
    };
    const Case cases[] = {{false, false, false}, {true, false, false}, {false, true, false},
                          {false, false, true},  {true, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.tool << c.stayOnTop << c.minMax);
        QWidget widget;
        widget.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint); // replaced, not added to
        setFramelessWindow(&widget, c.tool, c.stayOnTop, c.minMax);
        EXPECT_TRUE(widget.property("canMove").toBool());
        const Qt::WindowFlags flags = widget.windowFlags();
        EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
        // The window type is compared after masking, because Qt::Tool's value contains
        // Qt::Dialog's bits and testFlag alone could not tell the two apart.
        EXPECT_EQ((flags & Qt::WindowType_Mask) == Qt::Tool, c.tool);
        EXPECT_EQ(flags.testFlag(Qt::WindowStaysOnTopHint), c.stayOnTop);
        EXPECT_EQ(flags.testFlag(Qt::WindowSystemMenuHint), c.minMax);
        EXPECT_EQ(flags.testFlag(Qt::WindowMinimizeButtonHint), c.minMax);
        EXPECT_EQ(flags.testFlag(Qt::WindowMaximizeButtonHint), c.minMax);
        EXPECT_FALSE(flags.testFlag(Qt::WindowTitleHint));
    }
}

TEST(ScreenMath, SizesScaleByTheDevicePixelRatio)
{
    struct Case {
        QRect geometry;
        qreal ratio;
        QRect expected;
    };
    // Only width and height are multiplied, and the result is truncated rather than rounded: 1365
    // * 1.25 = 1706.25 gives 1706, and 767 * 1.25 = 958.75 gives 958.
    const Case cases[] = {
        {QRect(0, 0, 1920, 1080), 1.5, QRect(0, 0, 2880, 1620)},
        {QRect(0, 0, 1920, 1080), 1.0, QRect(0, 0, 1920, 1080)},
        {QRect(1920, -200, 1280, 1024), 2.0, QRect(1920, -200, 2560, 2048)}, // position unscaled
        {QRect(0, 0, 1365, 767), 1.25, QRect(0, 0, 1706, 958)},              // truncated
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ratio);
        EXPECT_EQ(scaleScreenSize(c.geometry, c.ratio), c.expected);
    }
}

TEST(ScreenMath, HitTestAndCentre)
{
    // Two logical screens side by side, the second one higher.
    const QList<QRect> screens = {QRect(0, 0, 1280, 720), QRect(1280, -100, 1920, 1080)};
    struct HitCase {
        QPoint point;
        int index;
    };
    // (1279,719) is the last pixel of the first rect, and (1280,0) is the first column of the
    // second. (3199,-100) is the second rect's top-right pixel, since 1280 + 1920 - 1 = 3199.
    // Points in no rect, such as (5000,5000) or (100,800) below the first, fall back to index 0.
    const HitCase hits[] = {{QPoint(0, 0), 0},      {QPoint(1279, 719), 0}, {QPoint(1280, 0), 1},
                            {QPoint(3199, -100), 1}, {QPoint(5000, 5000), 0}, {QPoint(100, 800), 0}};
    for (const HitCase &c : hits)
        EXPECT_EQ(rectIndexAt(screens, c.point), c.index) << c.point.x() << "," << c.point.y();
    // An empty list also yields 0, not -1.
    EXPECT_EQ(rectIndexAt({}, QPoint(1, 1)), 0);

    // (1920 - 690) / 2 = 615 and (1040 - 480) / 2 = 280; the rect's top-left is added, here zero.
    EXPECT_EQ(centeredPosition(QRect(0, 0, 1920, 1040), QSize(690, 480)), QPoint(615, 280));
    // Odd sizes halve by integer division (101 / 2 = 50, 51 / 2 = 25) and are offset from the
    // rect's own top-left, including its negative y.
    EXPECT_EQ(centeredPosition(QRect(1280, -100, 1920, 1080), QSize(101, 51)), QPoint(1280 + 960 - 50, -100 + 540 - 25));
}

TEST(Screens, RectsFollowTheScreens)
{
    const auto screens = QGuiApplication::screens();
    ASSERT_FALSE(screens.isEmpty());
    // The two flags choose available versus whole geometry and virtual versus single-screen
    // geometry. Each list is expected in QGuiApplication::screens() order, scaled by that screen's
    // own ratio.
    const QList<QRect> whole = screenRects(false, false);
    const QList<QRect> available = screenRects(true, false);
    const QList<QRect> virtualWhole = screenRects(false, true);
    const QList<QRect> virtualAvailable = screenRects(true, true);
    ASSERT_EQ(whole.size(), screens.size());
    for (int i = 0; i < screens.size(); ++i) {
        const qreal ratio = screens[i]->devicePixelRatio();
        EXPECT_EQ(whole[i], scaleScreenSize(screens[i]->geometry(), ratio));
        EXPECT_EQ(available[i], scaleScreenSize(screens[i]->availableGeometry(), ratio));
        EXPECT_EQ(virtualWhole[i], scaleScreenSize(screens[i]->virtualGeometry(), ratio));
        EXPECT_EQ(virtualAvailable[i], scaleScreenSize(screens[i]->availableVirtualGeometry(), ratio));
    }

    QCursor::setPos(screens[0]->geometry().center());
    EXPECT_EQ(screenIndexAtCursor(), 0);
    // Unlike screenRects, screenRect returns the screen's logical geometry unscaled.
    EXPECT_EQ(screenRect(false, false), screens[0]->geometry());
    EXPECT_EQ(screenRect(true, false), screens[0]->availableGeometry());

    QWidget widget;
    widget.resize(300, 200);
    moveToScreenCenter(&widget);
    // Centring uses the available area of the screen under the cursor, placed there above.
    EXPECT_EQ(widget.pos(), centeredPosition(screens[0]->availableGeometry(), QSize(300, 200)));
}

// Runs only inside the child process that ScaledScreen starts, with QT_SCALE_FACTOR=1.5:
// sizes are reported in device pixels, but hit-testing and centring stay logical.
TEST(ScaledScreenChild, LogicalCentringAtRatio1_5)
{
    if (qEnvironmentVariableIsEmpty(kScaledChildVariable))
        GTEST_SKIP() << "runs in the child process of ScaledScreen.DevicePixelsOnlyInScreenRects";
    QScreen *screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // Asserted first so that the expected sizes below multiply by exactly the factor the parent
    // set.
    ASSERT_DOUBLE_EQ(screen->devicePixelRatio(), 1.5);
    const QRect logical = screen->geometry();

    const QList<QRect> rects = screenRects(false, false);
    ASSERT_EQ(rects.size(), 1);
    EXPECT_EQ(rects[0].topLeft(), logical.topLeft());
    EXPECT_EQ(rects[0].width(), static_cast<int>(logical.width() * 1.5));
    EXPECT_EQ(rects[0].height(), static_cast<int>(logical.height() * 1.5));

    // A cursor near the logical right edge is still on the screen.
    QCursor::setPos(logical.right() - 2, logical.bottom() - 2);
    // Hit-testing compares the cursor with logical geometry; against the 1.5x device-pixel rect
    // the same point would still fall inside, so this is checked alongside screenRect below.
    EXPECT_EQ(screenIndexAtCursor(), 0);
    EXPECT_EQ(screenRect(false, false), logical);

    QWidget widget;
    widget.resize(200, 100);
    moveToScreenCenter(&widget);
    const QRect area = screen->availableGeometry();
    EXPECT_EQ(widget.pos(), centeredPosition(area, QSize(200, 100)));
    // Centred in logical space, not shifted by the device-pixel size.
    EXPECT_LE(std::abs(widget.geometry().center().x() - area.center().x()), 1);
    EXPECT_LE(std::abs(widget.geometry().center().y() - area.center().y()), 1);
}

// The same test binary is started again, filtered to the child test, because the scale factor has
// to be in the environment before the application is created. The offscreen platform lets it run
// without a display.
TEST(ScaledScreen, DevicePixelsOnlyInScreenRects)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("1.5"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QString::fromLatin1(kScaledChildVariable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    // Merged channels let the child's whole gtest report, errors included, appear in the failure
    // messages.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=ScaledScreenChild.*")});
    ASSERT_TRUE(child.waitForStarted(30000));
    // Generous: a sanitizer build on a loaded machine starts slowly.
    if (!child.waitForFinished(120000)) {
        child.kill();
        // The child is reaped after the kill so that none is left behind before the test fails.
        child.waitForFinished(10000);
        FAIL() << "child did not finish";
    }
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // A skipped child would report zero passed tests, so this line proves the child test actually
    // ran.
    EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
}

TEST(BrowseDir, MissingFolderIsOnlyLogged)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString missing = dir.path() + QStringLiteral("/no/such/folder");
    // Captured lines take the form "level|message"; the expected list pins both their order and
    // their count.
    LogCapture log;
    int opened = 0;
    browseDir(missing, [&opened](const QUrl &) {
        ++opened;
        return true;
    });
    EXPECT_EQ(opened, 0);
    const std::string native = QDir::toNativeSeparators(missing).toStdString();
    // The warning gives the path as passed and in native-separator form, which differ only on
    // platforms with backslash separators.
    const std::vector<std::string> expected = {
        "info|browseDir called with path: " + missing.toStdString(),
        "warning|Error: Path does not exist - original: " + missing.toStdString() + ", normalized: " + native,
    };
    EXPECT_EQ(log.lines(), expected);

    // A file is not a folder.
    LogCapture fileLog;
    const QString file = dir.filePath(QStringLiteral("file.txt"));
    // The file is created empty so that the path exists but is not a folder; the opener must still
    // not be called.
    QFile(file).open(QIODevice::WriteOnly);
    browseDir(file, [&opened](const QUrl &) {
        ++opened;
        return true;
    });
    EXPECT_EQ(opened, 0);
}

TEST(BrowseDir, ExistingFolderGoesToTheOpener)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    LogCapture log;
    QList<QUrl> urls;
    browseDir(dir.path(), [&urls](const QUrl &url) {
        urls.append(url);
        return true;
    });
    ASSERT_EQ(urls.size(), 1);
    EXPECT_TRUE(urls[0].isLocalFile());
    // The paths are compared in canonical form, so differences in separators or symbolic links in
    // the temporary path do not fail the test.
    EXPECT_EQ(QDir(urls[0].toLocalFile()).canonicalPath(), QDir(dir.path()).canonicalPath());
    const std::string native = QDir::toNativeSeparators(dir.path()).toStdString();
    const std::vector<std::string> expected = {
        "info|browseDir called with path: " + dir.path().toStdString(),
        "info|Opening path with QDesktopServices: " + native,
    };
    EXPECT_EQ(log.lines(), expected);
}

} // namespace
