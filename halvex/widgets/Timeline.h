// The recording timeline under the video wall in playback mode: one day's recordings of
// the current window as coloured spans on a scale that zooms with the wheel and slides
// with a drag, the play position as a pointer image, the clicked time in a small popup
// for 5 s, and an hour/minute/second picker. `timeClicked` is emitted only for a time
// inside a recording. GUI thread only.
//
// Geometry: the ticks are laid out from the widget's left edge (the first major tick is
// the first tick strictly right of it), the records and the centre time from its middle.
#pragma once

#include "halvex/core/TimeRange.h"

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QRect>
#include <QVector>
#include <QWidget>

class QLineEdit;
class QTimer;
class TimeBox;

class Timeline : public QWidget {
    Q_OBJECT
public:
    struct ZoomLevel {
        int secondsPerTick;
        float pixelsPerTick;
        // Single precision, as every position on the scale is computed.
        float secondsPerPixel() const { return float(secondsPerTick) / pixelsPerTick; }
    };

    // Where the scale of a widget `width` pixels wide, centred on `centre`, puts its
    // first major tick: the time at the left edge, the tick's x and its time. A left edge
    // exactly on a tick puts the first tick one full interval to the right.
    struct Scale {
        QDateTime leftTime;
        int firstTickX = 0;
        QDateTime firstTickTime;
    };
    static Scale scaleAt(const QDateTime &centre, int width, const ZoomLevel &level);
    // The x of every major tick drawn (i = 0 ... width / pixelsPerTick).
    static QVector<int> majorTickXs(int width, int firstTickX, const ZoomLevel &level);
    // The rectangle of one recorded span: from the middle of the widget, y 1, barHeight - 1
    // high.
    static QRect recordRect(const TimeRange &range, const QDateTime &centre, int width,
                            const ZoomLevel &level, int barHeight);
    // The hour labels of the major ticks that lie inside a widget `width` pixels wide:
    // each label's text ("HH:mm") and the x where its baseline starts. A label starts
    // 14 px left of its tick and is moved inward where an edge would cut it; one that
    // would then run into the label before it is left out. So every label is shown whole.
    struct TickLabel {
        int x;
        QString text;
    };
    static QVector<TickLabel> tickLabels(int width, const Scale &scale, const ZoomLevel &level,
                                         const QFontMetricsF &metrics);
    // The font of the hour labels.
    static QFont labelFont();
    // The pointer's x for `playTime` on a scale whose first tick is at firstTickX.
    static int pointerXAt(const QDateTime &playTime, const Scale &scale, const ZoomLevel &level);

    // The five levels, coarsest first: 3600 s per 80 px ... 60 s per 120 px.
    static QVector<ZoomLevel> defaultZoomLevels();

    explicit Timeline(QWidget *parent = nullptr);
    ~Timeline() override;

    // Back to the coarsest zoom, centred on now, no pointer and no pending step; the
    // selected time moves to today (keeping its time of day); then clearRecord().
    void reset();
    // No records, no pending pointer step, popups closed.
    void clearRecord();
    void setData(const QVector<TimeRange> &ranges);
    // Moves the centre and the selected time to `date` (keeping their times of day).
    void setDate(const QDate &date);
    // The play position; the pointer follows with the next accepted duration step.
    void setTime(const QDateTime &dt);
    // The played duration of the current window in seconds. A step of at least 10 s from
    // the last accepted duration is accepted and added to the pointer move waiting for the
    // next paint; shorter steps are ignored.
    void updatePlayDuration(qint64 seconds);
    void resetPlayTime();
    QDateTime getSelectTime() const { return selectedTime_; }

    QSize minimumSizeHint() const override { return QSize(400, 78); }

    // State for the window that embeds the timeline and for tests.
    int zoomIndex() const { return zoomIndex_; }
    const ZoomLevel &zoomLevel() const { return zoomLevels_[zoomIndex_]; }
    QDateTime centreTime() const { return centreTime_; }
    QDateTime playTime() const { return playTime_; }
    QDateTime firstTickTime() const { return firstTickTime_; }
    int firstTickX() const { return firstTickX_; }
    int pointerX() const { return pointerX_; }
    qint64 pendingDelta() const { return pendingDelta_; }
    qint64 lastDuration() const { return lastDuration_; }
    bool pendingMove() const { return pendingMove_; }
    bool isPopupShown() const { return popupShown_; }
    bool isDragged() const { return dragged_; }
    const QVector<TimeRange> &records() const { return records_; }
    QRect barRect() const { return barRect_; }
    QLineEdit *timeEdit() const { return timeEdit_; }
    TimeBox *timeBox() const { return timeBox_; }
    QTimer *popupTimer() const { return popupTimer_; }
    bool isInRecords(const QDateTime &t) const;

signals:
    void timeClicked(QDateTime dt);

public slots:
    void onSelectTimeTriggered();
    void onTimeBoxSureBtnClicked(int h, int m, int s);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void setZoomLevels(const QVector<ZoomLevel> &levels);
    void setZoomLevel(int index);
    void selectAtPointer();
    void hidePopups();
    void drawBar(QPainter &painter);
    void drawScale(QPainter &painter);
    void drawRecords(QPainter &painter);
    void drawPointer(QPainter &painter);

    QColor backgroundColor_{100, 100, 100, 100};
    QColor borderColor_{100, 100, 100};
    QColor scaleColor_{213, 213, 213, 200};
    QColor recordColor_{16, 175, 188, 120};
    int borderWidth_ = 1;
    int barHeight_ = 30;
    int radius_ = 2;
    int majorTickTop_ = 8;
    int minorTickTop_ = 10;
    QRect barRect_;
    QVector<ZoomLevel> zoomLevels_;
    int zoomCount_ = 0;
    int zoomIndex_ = 0;
    int firstTickX_ = 0;
    QVector<TimeRange> records_;
    QDateTime centreTime_;
    QDateTime pressCentreTime_;
    QDateTime playTime_;
    QDateTime firstTickTime_;
    QDateTime selectedTime_;
    int pointerX_ = 0;
    bool pressed_ = false;
    bool dragged_ = false;
    QImage pointerImage_;
    QLineEdit *timeEdit_ = nullptr; // top-level popup, owned here
    bool popupShown_ = false;
    TimeBox *timeBox_ = nullptr;    // child popup
    QTimer *popupTimer_ = nullptr;  // child
    qint64 lastDuration_ = 0;       // seconds
    qint64 pendingDelta_ = 0;       // seconds
    bool pendingMove_ = false;
};
