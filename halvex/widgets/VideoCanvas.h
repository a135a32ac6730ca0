// The video tile's transparent overlay over its whole interior: it draws the rectangle of
// a 3-D positioning drag and holds the loading spinner. GUI thread only.
#pragma once

#include <QLabel>
#include <QPen>
#include <QRect>

class VideoLoading;

class VideoCanvas : public QLabel
{
    Q_OBJECT

public:
    explicit VideoCanvas(QWidget *parent = nullptr);

    // The drag rectangle, in the canvas's (and the tile's interior) coordinates.
    void setRect(const QRect &rect);
    // Width and height become -1 (an empty rectangle); the top-left corner stays.
    void clearRect();
    QRect getRect() const { return rect_; }

    void setLoadingText(const QString &text);
    // Starts the spinner (one step every 50 ms), only while the canvas is visible.
    void startLoading();
    void stopLoading();
    VideoLoading *loadingWidget() const { return loading; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QRect rect_; // named apart from QWidget::rect()
    QPen pen;
    QWidget *loadingHost = nullptr;
    VideoLoading *loading = nullptr;
};
