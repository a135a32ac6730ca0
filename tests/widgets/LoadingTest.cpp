// The spinner: start and stop are idempotent, the image turns in 30-degree steps, and
// nothing is drawn while stopped.
#include "halvex/widgets/Loading.h"

#include <QImage>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Counts the pixels with non-zero alpha. QRect's bottom and right are inclusive, so a 40 x 40 area
// visits exactly 1600 pixels. On a transparent grab, 0 means nothing was painted.
int inkedPixels(const QImage &image, const QRect &area)
{
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += image.pixelColor(x, y).alpha() > 0 ? 1 : 0;
    return n;
}

} // namespace

TEST(Loading, StartAndStopAreIdempotent)
{
    Loading loading;
    EXPECT_FALSE(loading.isRunning());
    loading.stop();
    EXPECT_FALSE(loading.isRunning());
    loading.start(50);
    // Ignored while the spinner runs: the interval stays 50.
    loading.start(10);
    EXPECT_TRUE(loading.isRunning());
    EXPECT_EQ(loading.interval(), 50) << "a running spinner keeps its interval";
    loading.stop();
    loading.stop();
    EXPECT_FALSE(loading.isRunning());
    // After a stop, start takes the new interval again.
    loading.start(20);
    EXPECT_EQ(loading.interval(), 20);
}

TEST(Loading, TurnsThirtyDegreesPerTickAndWrapsAfterTwelve)
{
    Loading loading;
    // Relies on the spinner's first QTimer child being the one that turns the image.
    auto *timer = loading.findChild<QTimer *>();
    ASSERT_NE(timer, nullptr);
    QSignalSpy ticks(timer, &QTimer::timeout);
    loading.start(1);
    for (int tick = 1; tick <= 13; ++tick) {
        // With a 1 ms interval, timeouts may already be counted ahead, so the test waits only when
        // fewer than "tick" have arrived. The expected angle is (tick mod 12) * 30: tick 11 gives
        // 330, tick 12 wraps to 0, and tick 13 gives 30.
        ASSERT_TRUE(ticks.count() >= tick || ticks.wait(5000)) << "tick " << tick;
        EXPECT_EQ(loading.angle(), (tick % 12) * 30) << "tick " << tick;
    }
    loading.stop();
}

TEST(Loading, DrawsImageAndTextOnlyWhileRunning)
{
    Loading loading;
    loading.setImage(QStringLiteral(":/qss/dark/video_loading.png"));
    loading.setText(QStringLiteral("正在连接中"));
    loading.resize(200, 160);
    loading.grab(); // lets the first resize load the image
    // A 40 x 40 square centred in 200 x 160 starts at (80, 60), since (200 - 40) / 2 = 80 and (160
    // - 40) / 2 = 60. The text is expected in the 20-row band starting at y = 110, below the
    // image.
    const QRect imageArea(80, 60, 40, 40);
    const QRect textArea(0, 110, 200, 20);

    QImage stopped = loading.grab().toImage();
    EXPECT_EQ(inkedPixels(stopped, stopped.rect()), 0) << "stopped: nothing, text included";

    loading.start(50);
    QImage running = loading.grab().toImage();
    // Optional screenshot, saved only when the variable names a directory.
    if (qEnvironmentVariableIsSet("HALVEX_WIDGET_SHOTS"))
        running.save(qEnvironmentVariable("HALVEX_WIDGET_SHOTS") + QStringLiteral("/loading.png"));
    EXPECT_GT(inkedPixels(running, imageArea), 100);
    EXPECT_GT(inkedPixels(running, textArea), 20);
    // The top 50 rows stay empty, so image and text are drawn no higher than the centre block.
    EXPECT_EQ(inkedPixels(running, QRect(0, 0, 200, 50)), 0);

    loading.stop();
    stopped = loading.grab().toImage();
    EXPECT_EQ(inkedPixels(stopped, stopped.rect()), 0);
}
