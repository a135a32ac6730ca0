// The translucent statistics overlay of a video tile: the stream's figures as text and
// the video bit rate of the last 60 seconds as a chart. GUI thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QList>
#include <QPair>
#include <QPointF>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <functional>

class VideoStatisticsPanel : public QLabel
{
    Q_OBJECT

public:
    // Milliseconds of a monotonic clock; the default is the steady clock. Tests inject
    // their own to age the chart.
    using Clock = std::function<std::int64_t()>;

    // The figures of one statistics record that the panel shows.
    struct Figures
    {
        int videoCodec = 0; // codec ids of the media library
        int width = 0;
        int height = 0;
        int fps = 0;
        int gop = 0;
        int audioCodec = 0;
        int sampleRate = 0;
        int channels = 0;
        float videoKbps = 0;
        unsigned receivedPackets = 0; // video packets received in the last period
        float receiveAvg = 0;         // average receive rate since the stream started
        double videoBufferSec = 0;
        double audioBufferSec = 0;
    };

    explicit VideoStatisticsPanel(QWidget *parent = nullptr, Clock clock = {});

    // Takes one statistics record: the engine's VideoAnalyserData, or any record with
    // the fields of Figures under the same names. The caller repaints afterwards.
    template <typename Record>
    void setAnalyserData(const Record &record)
    {
        Figures f;
        f.videoCodec = int(record.videoCodec);
        f.width = int(record.width);
        f.height = int(record.height);
        f.fps = int(record.fps);
        f.gop = int(record.gop);
        f.audioCodec = int(record.audioCodec);
        f.sampleRate = int(record.sampleRate);
        f.channels = int(record.channels);
        f.videoKbps = float(record.videoKbps);
        f.receivedPackets = unsigned(record.receivedPackets);
        f.receiveAvg = float(record.receiveAvg);
        f.videoBufferSec = double(record.videoBufferSec);
        f.audioBufferSec = double(record.audioBufferSec);
        setFigures(f);
    }
    void setFigures(const Figures &figures);

    // What paintEvent draws, for the tile and for checks: the five text lines (two
    // titles, three figure lines) in drawing order.
    QStringList textLines() const;
    // The chart's title ("码率趋势 (Kbps)" or "(Mbps)"), its points in widget coordinates
    // (empty while no sample is above 0 kbit/s) and the latest value's text; the title and
    // the value are empty while there is no sample.
    QString chartTitle() const;
    QVector<QPointF> chartPoints() const;
    QString latestValueText() const;
    // The samples as (seconds since the window's start, kbit/s), oldest first.
    QList<QPair<double, double>> bitrateSamples() const { return samples; }
    float peakKbps() const { return maxKbps; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void addSample(float kbps);
    QRect chartRect() const;

    QString videoCodec;
    int width_ = 0;
    int height_ = 0;
    int fps = 0;
    int gop = 0;
    int playFps = 0;
    int receiveFps = 0;
    float playAvg = 0;
    float receiveAvg = 0;
    float videoKbps = 0;
    double videoBufferSec = 0;
    double audioBufferSec = 0;
    QString audioCodec;
    int sampleRate = 0;
    int channels = 0;
    QFont titleFont;
    QFont textFont;
    QColor backgroundColor{0, 0, 0, 180};
    QColor textColor{220, 220, 220, 255};
    QColor accentColor{100, 200, 255, 255};
    int margin_ = 10; // named apart from QLabel::margin()
    int lineSpacing = 5;
    QList<QPair<double, double>> samples; // (seconds from windowStartMs, kbps), oldest first
    Clock clock;
    std::int64_t windowStartMs = 0; // what sample second 0 stands for, on `clock`
    float percentScale = 100.0f;
    float maxKbps = 0;
};
