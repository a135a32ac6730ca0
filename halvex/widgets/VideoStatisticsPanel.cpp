/*
 * Renders one stream's latest figures as five text lines and keeps a rolling 60-second history of
 * the video bit rate for a line chart. setFigures stores a record and appends its bit rate through
 * addSample, which uses the clock to age the window. textLines, chartTitle, chartPoints and
 * latestValueText compute what paintEvent draws, so they can be checked without painting.
 */
#include "halvex/widgets/VideoStatisticsPanel.h"

#include "halvex/core/Formatters.h"

#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

constexpr int kChartSeconds = 60;

std::int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QString oneDecimal(double value)
{
    return QString::number(value, 'f', 1);
}

} // namespace

VideoStatisticsPanel::VideoStatisticsPanel(QWidget *parent, Clock clock_)
    : QLabel(parent), clock(clock_ ? std::move(clock_) : Clock(&steadyMs))
{
    titleFont.setPointSize(10);
    titleFont.setWeight(75);
    textFont.setPointSize(9);
    windowStartMs = clock();
    setAttribute(Qt::WA_TranslucentBackground);
}

void VideoStatisticsPanel::setFigures(const Figures &f)
{
    videoCodec = videoCodecName(f.videoCodec);
    width_ = f.width;
    height_ = f.height;
    fps = f.fps;
    gop = f.gop;
    // The play figures reuse the record's fps and its truncated receive average, and the receive
    // fps is the record's packet count.
    playFps = f.fps;
    playAvg = float(std::trunc(f.receiveAvg));
    receiveFps = int(f.receivedPackets);
    receiveAvg = f.receiveAvg;
    videoKbps = f.videoKbps;
    addSample(videoKbps);
    videoBufferSec = f.videoBufferSec;
    audioCodec = audioCodecName(f.audioCodec);
    sampleRate = f.sampleRate;
    channels = f.channels;
    audioBufferSec = f.audioBufferSec;
}

// The chart spans the last 60 s: once the window's start lies more than a minute back,
// it moves forward and the samples that fall out of it are dropped.
void VideoStatisticsPanel::addSample(float kbps)
{
    // Counts whole seconds since the window start, clamped at 0 if the clock reads earlier than
    // the start.
    std::int64_t elapsed = std::max<std::int64_t>(0, (clock() - windowStartMs) / 1000);
    // Example: 75.5 s after the start, elapsed is 75 and shift is 15. The start moves 15 s on, a
    // sample at 10 s is dropped, one at 40 s becomes 25 s, and the new sample goes in at 60 s.
    if (elapsed > kChartSeconds) {
        const std::int64_t shift = elapsed - kChartSeconds;
        windowStartMs += shift * 1000;
        bool droppedPeak = false;
        QList<QPair<double, double>> kept;
        for (const auto &sample : samples) {
            const double seconds = sample.first - double(shift);
            if (seconds < 0) {
                // Values are compared rounded, and the peak is rescanned only when a dropped
                // sample matched it. Otherwise maxKbps only rises.
                droppedPeak = droppedPeak || qRound(sample.second) == qRound(maxKbps);
                continue;
            }
            kept.append({seconds, sample.second});
        }
        samples = kept;
        if (droppedPeak) {
            maxKbps = 0;
            for (const auto &sample : samples)
                maxKbps = std::max(maxKbps, float(sample.second));
        }
        elapsed = kChartSeconds;
    }
    samples.append({double(elapsed), double(kbps)});
    maxKbps = std::max(maxKbps, kbps);
}

QStringList VideoStatisticsPanel::textLines() const
{
    const QString none = QStringLiteral("--");
    const QString resolution = (width_ < 1 || height_ < 1)
                                   ? none
                                   : QStringLiteral("%1x%2").arg(width_).arg(height_);
    QStringList lines;
    lines << QStringLiteral("视频信息");
    lines << QStringLiteral("编码: %1 分辨率: %2 gop: %3 fps: %4")
                 .arg(videoCodec.isEmpty() ? none : videoCodec, resolution, QString::number(gop),
                      QString::number(fps));
    lines << QStringLiteral("播放: fps %1 avg %2 接收: fps %3 avg %4 缓冲: %5s")
                 .arg(QString::number(playFps), oneDecimal(playAvg), QString::number(receiveFps),
                      oneDecimal(receiveAvg), oneDecimal(videoBufferSec));
    lines << QStringLiteral("音频信息");
    lines << QStringLiteral("编码: %1 采样率: %2 通道数: %3 缓冲: %4s")
                 .arg(audioCodec.isEmpty() ? none : audioCodec, QString::number(sampleRate),
                      QString::number(channels), oneDecimal(audioBufferSec));
    return lines;
}

QRect VideoStatisticsPanel::chartRect() const
{
    // The chart sits below the text. With the defaults its top is 10 + 6*5 + 90 = 130, it is 60 px
    // high, and it is inset 10 px on both sides.
    return QRect(margin_, margin_ + 6 * lineSpacing + 90, width() - 2 * margin_, 60);
}

QString VideoStatisticsPanel::chartTitle() const
{
    if (samples.isEmpty())
        return QString();
    QString unit;
    formatBitrate(videoKbps, unit);
    return QStringLiteral("码率趋势 (%1)").arg(unit);
}

QString VideoStatisticsPanel::latestValueText() const
{
    if (samples.isEmpty())
        return QString();
    // In the title's unit, which follows videoKbps, the newest sample.
    QString unit;
    formatBitrate(videoKbps, unit);
    const double latest = samples.last().second;
    // When the title's unit is Mbps, a latest sample of 2500 kbit/s reads "2.5".
    return oneDecimal(unit == QLatin1String("Mbps") ? latest / 1000.0 : latest);
}

QVector<QPointF> VideoStatisticsPanel::chartPoints() const
{
    QVector<QPointF> points;
    if (samples.isEmpty() || maxKbps <= 0)
        return points;
    const QRect r = chartRect();
    for (const auto &sample : samples) {
        // Sample second 0 maps to the left edge and second 60 to the right edge.
        const float x = float(r.left()) + float(r.width()) * float(sample.first / kChartSeconds);
        // With percentScale at 100, the height is kbps / maxKbps of the chart. With top 130,
        // height 60 and a peak of 2000, a 1000 kbit/s sample plots at 190 - 30 = 160, and the peak
        // touches the top.
        const float y = float(r.top() + r.height())
                        - float(r.height()) * (float(sample.second) / (maxKbps / 100.0f)) / percentScale;
        points.append(QPointF(x, y));
    }
    return points;
}

void VideoStatisticsPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), backgroundColor);

    const QStringList lines = textLines();
    int y = margin_;
    for (int i = 0; i < lines.size(); ++i) {
        const bool title = i == 0 || i == 3;
        painter.setFont(title ? titleFont : textFont);
        painter.setPen(title ? accentColor : textColor);
        // The first baseline is at margin + 15 and each later line is 20 px lower, giving 25, 45,
        // 65, 85 and 105 with the defaults.
        y += (i == 0 ? 0 : lineSpacing) + 15;
        painter.drawText(QPoint(margin_, y), lines[i]);
    }

    if (samples.isEmpty())
        return;
    const QRect r = chartRect();
    painter.setFont(titleFont);
    painter.setPen(accentColor);
    painter.drawText(QPoint(r.x(), r.top() - lineSpacing), chartTitle());

    painter.fillRect(r, QColor(0, 0, 0, 80));
    painter.setPen(QPen(QColor(100, 100, 100, 255), 1, Qt::SolidLine));
    painter.drawRect(r);

    painter.setPen(QPen(QColor(60, 60, 60, 255), 1, Qt::DotLine));
    for (int i = 1; i <= 3; ++i) {
        const int gridY = r.top() + i * r.height() / 4;
        painter.drawLine(r.left(), gridY, r.right(), gridY);
    }

    const QVector<QPointF> points = chartPoints();
    if (!points.isEmpty()) {
        painter.setPen(QPen(QColor(100, 200, 255, 255), 2, Qt::SolidLine));
        painter.drawPolyline(QPolygonF(points));
    }

    const QString latest = latestValueText();
    painter.setFont(textFont);
    painter.setPen(textColor);
    // The latest value is placed near the right edge, assuming about 7 px per character.
    painter.drawText(QPoint(r.right() - 7 * latest.size() - 5, r.top() + r.height() / 2 + 4), latest);
}
