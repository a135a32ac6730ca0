// The statistics overlay: records to text lines, the chart's unit and latest value, and
// the 60-second window aged with an injected clock.
#include "halvex/widgets/VideoStatisticsPanel.h"

#include <QImage>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

// Readable failure messages for the texts.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
// Both overloads live in Qt's namespace because googletest finds PrintTo by argument-dependent
// lookup on the argument's type. A failure then prints the text in quotes, or the lines joined by
// " | " in brackets.
inline void PrintTo(const QStringList &lines, std::ostream *out)
{
    *out << '[' << lines.join(QStringLiteral(" | ")).toStdString() << ']';
}
QT_END_NAMESPACE

namespace {

// The engine's record carries these fields under these names.
struct Record
{
    // Every field starts at zero, so a record from kbps() carries only its bit rate.
    int videoCodec = 0;
    int width = 0, height = 0, fps = 0, gop = 0;
    int audioCodec = 0, sampleRate = 0, channels = 0;
    float videoKbps = 0;
    unsigned receivedPackets = 0;
    float receiveAvg = 0;
    double videoBufferSec = 0, audioBufferSec = 0;
};

// Builds a record with only the video bit rate set, for the chart tests.
Record kbps(float value)
{
    Record r;
    r.videoKbps = value;
    return r;
}

// The panel asks this clock for the time in milliseconds, and the test moves ms forward between
// records. The returned lambda holds this, so the clock must outlive the panel; declaring it
// before the panel ensures that.
struct FakeClock
{
    std::int64_t ms = 1000000;
    VideoStatisticsPanel::Clock function()
    {
        return [this] { return ms; };
    }
};

} // namespace

TEST(VideoStatisticsPanel, RecordsBecomeTextLines)
{
    struct Row
    {
        const char *name;
        bool hasRecord;
        Record record;
        QStringList lines;
    };
    // The fractional values show how the text rounds: receiveAvg 24.76 is shown as 24.8, and the
    // buffers 0.48 and 0.26 as 0.5s and 0.3s.
    Record full;
    full.videoCodec = 3;
    full.width = 1920;
    full.height = 1080;
    full.fps = 25;
    full.gop = 50;
    full.audioCodec = 11;
    full.sampleRate = 16000;
    full.channels = 1;
    full.videoKbps = 2048;
    full.receivedPackets = 24;
    full.receiveAvg = 24.76f;
    full.videoBufferSec = 0.48;
    full.audioBufferSec = 0.26;
    // Codecs the panel does not name show a single dash, unlike the double dash shown before any
    // record. A zero width, or a zero height alone, turns the resolution into "--".
    Record unknown = full;
    unknown.videoCodec = 9;
    unknown.audioCodec = 0;
    unknown.width = 0;
    Record noHeight = full;
    noHeight.height = 0;

    const Row rows[] = {
        {"no record yet", false, {},
         {"视频信息", "编码: -- 分辨率: -- gop: 0 fps: 0", "播放: fps 0 avg 0.0 接收: fps 0 avg 0.0 缓冲: 0.0s",
          "音频信息", "编码: -- 采样率: 0 通道数: 0 缓冲: 0.0s"}},
        {"full record", true, full,
         {"视频信息", "编码: H265 分辨率: 1920x1080 gop: 50 fps: 25",
          "播放: fps 25 avg 24.0 接收: fps 24 avg 24.8 缓冲: 0.5s", "音频信息",
          "编码: AAC 采样率: 16000 通道数: 1 缓冲: 0.3s"}},
        {"unknown codecs, width 0", true, unknown,
         {"视频信息", "编码: - 分辨率: -- gop: 50 fps: 25", "播放: fps 25 avg 24.0 接收: fps 24 avg 24.8 缓冲: 0.5s",
          "音频信息", "编码: - 采样率: 16000 通道数: 1 缓冲: 0.3s"}},
        {"height 0", true, noHeight,
         {"视频信息", "编码: H265 分辨率: -- gop: 50 fps: 25",
          "播放: fps 25 avg 24.0 接收: fps 24 avg 24.8 缓冲: 0.5s", "音频信息",
          "编码: AAC 采样率: 16000 通道数: 1 缓冲: 0.3s"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh panel per row, so no row sees another row's records.
        VideoStatisticsPanel panel;
        if (row.hasRecord)
            panel.setAnalyserData(row.record);
        EXPECT_EQ(panel.textLines(), row.lines);
        // The chart title stays empty until the first record arrives.
        EXPECT_EQ(panel.chartTitle().isEmpty(), !row.hasRecord) << "no chart before the first record";
    }
}

TEST(VideoStatisticsPanel, ChartUnitFollowsTheBitRate)
{
    struct Row
    {
        float kbps;
        const char *title;
        const char *latest;
    };
    // The unit switches at 4000 Kbps: 3999 stays "3999.0" Kbps, 4000 becomes "4.0" Mbps, and 12345
    // becomes 12.345, shown as "12.3".
    const Row rows[] = {
        {3999, "码率趋势 (Kbps)", "3999.0"},
        {4000, "码率趋势 (Mbps)", "4.0"},
        {12345, "码率趋势 (Mbps)", "12.3"},
        {0, "码率趋势 (Kbps)", "0.0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.title);
        VideoStatisticsPanel panel;
        panel.resize(360, 200);
        panel.setAnalyserData(kbps(row.kbps));
        EXPECT_EQ(panel.chartTitle(), QString::fromUtf8(row.title));
        EXPECT_EQ(panel.latestValueText(), QString::fromUtf8(row.latest));
        // A zero bit rate still gives a title and a latest value, but no curve points.
        EXPECT_EQ(panel.chartPoints().isEmpty(), row.kbps == 0) << "all samples at 0: no curve";
    }
}

TEST(VideoStatisticsPanel, ChartAgesOutSamplesOlderThanAMinuteAndRescales)
{
    FakeClock clock;
    // Samples pair seconds within a 60 s window with Kbps. Until the window fills, seconds count
    // from the first record; after that the newest sample sits at 60.
    VideoStatisticsPanel panel(nullptr, clock.function());
    panel.resize(360, 200);
    using Samples = QList<QPair<double, double>>;

    panel.setAnalyserData(kbps(500));
    clock.ms += 30000;
    panel.setAnalyserData(kbps(2000));
    EXPECT_EQ(panel.bitrateSamples(), (Samples{{0, 500}, {30, 2000}}));

    // 70 s after the start: the window moves 10 s; the first sample leaves the chart.
    clock.ms += 40000;
    panel.setAnalyserData(kbps(800));
    // At 70 s the window starts at 10 s. The 30 s sample moves to 20, the new one sits at 60, and
    // the 0 s sample falls outside and is dropped.
    EXPECT_EQ(panel.bitrateSamples(), (Samples{{20, 2000}, {60, 800}}));
    EXPECT_FLOAT_EQ(panel.peakKbps(), 2000);

    // The peak leaves: the curve rescales to the new peak, which touches the top edge.
    clock.ms += 25000;
    panel.setAnalyserData(kbps(700));
    // At 95 s the window starts at 35 s. The 2000 sample from 30 s falls out, so the peak becomes
    // 800.
    EXPECT_EQ(panel.bitrateSamples(), (Samples{{35, 800}, {60, 700}}));
    EXPECT_FLOAT_EQ(panel.peakKbps(), 800);
    const QVector<QPointF> points = panel.chartPoints();
    ASSERT_EQ(points.size(), 2);
    // Chart rectangle (10, 130, 340, 60).
    EXPECT_FLOAT_EQ(points[0].x(), 10 + 340 * 35 / 60.0f);
    // x is 10 + 340 * seconds / 60 and y is 190 - 60 * Kbps / peak. So 800 reaches the top at 130,
    // and 700 sits at 190 - 52.5 = 137.5.
    EXPECT_FLOAT_EQ(points[0].y(), 130);
    EXPECT_FLOAT_EQ(points[1].x(), 350);
    EXPECT_FLOAT_EQ(points[1].y(), 190 - 60 * 700 / 800.0f);

    // A long pause (hidden panel): the next record shifts every older sample out.
    clock.ms += 600000;
    // 600 s later every earlier sample lies outside the window. The single sample is its own peak,
    // drawn at the right edge and at the top.
    panel.setAnalyserData(kbps(300));
    EXPECT_EQ(panel.bitrateSamples(), (Samples{{60, 300}}));
    EXPECT_FLOAT_EQ(panel.peakKbps(), 300);
    ASSERT_EQ(panel.chartPoints().size(), 1);
    EXPECT_EQ(panel.chartPoints()[0], QPointF(350, 130)) << "one point at the right edge, at the peak";
}

TEST(VideoStatisticsPanel, PaintsTextAndCurve)
{
    FakeClock clock;
    // Records 1000 Kbps at 0 s and 2000 at 60 s. Both stay in the window, at (10, 160) and (350,
    // 130) in the chart rectangle.
    VideoStatisticsPanel panel(nullptr, clock.function());
    panel.resize(360, 200);
    Record r = kbps(1000);
    r.videoCodec = 2;
    r.width = 640;
    r.height = 360;
    panel.setAnalyserData(r);
    clock.ms += 60000;
    r.videoKbps = 2000;
    panel.setAnalyserData(r);

    const QImage image = panel.grab().toImage();
    // Setting HALVEX_WIDGET_SHOTS saves the grabbed image as statistics.png in that directory for
    // inspection.
    if (qEnvironmentVariableIsSet("HALVEX_WIDGET_SHOTS"))
        image.save(qEnvironmentVariable("HALVEX_WIDGET_SHOTS") + QStringLiteral("/statistics.png"));
    // The translucent background, the accent title and the curve's peak at the right edge.
    EXPECT_EQ(image.pixelColor(355, 5).alpha(), 180);
    // The curve crosses the column x = 300 where the points say (chart (10, 130, 340, 60)).
    const QVector<QPointF> points = panel.chartPoints();
    ASSERT_EQ(points.size(), 2);
    // Interpolates linearly between the two points at x = 300: 160 - 30 * 290 / 340, about 134.4.
    const double expectedY = points[0].y() + (points[1].y() - points[0].y()) * (300 - points[0].x())
                                                 / (points[1].x() - points[0].x());
    // The scan takes the first pixel from the chart's top down that has strong blue and green, the
    // curve's colour. It must land within 2 px of the interpolated line.
    int curveY = -1;
    for (int y = 130; y < 190 && curveY < 0; ++y) {
        const QColor c = image.pixelColor(300, y);
        if (c.blue() > 200 && c.green() > 150)
            curveY = y;
    }
    EXPECT_NEAR(curveY, expectedY, 2.0) << "curve colour where the line passes";
    // Looks for blue ink in the title's area at the top left.
    bool titleInk = false;
    for (int x = 10; x < 70 && !titleInk; ++x)
        for (int y = 12; y < 26 && !titleInk; ++y)
            titleInk = image.pixelColor(x, y).blue() > 150;
    EXPECT_TRUE(titleInk) << "\"视频信息\" drawn in the accent colour";
}
