// A label that spins an image, with a line of text under it, while it runs. The video
// tile's spinner derives from it and only sets its image. GUI thread only.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QString>

class QTimer;

class Loading : public QLabel
{
    Q_OBJECT

public:
    explicit Loading(QWidget *parent = nullptr);

    // Starts turning the image by one step every msec milliseconds; does nothing while
    // already running (the running interval stays).
    void start(int msec);
    // Stops and clears the label; does nothing while stopped.
    void stop();
    // The line under the image, shown only while running.
    void setText(const QString &text);
    // Resource path of the image; it is loaded (scaled to 40 x 40) at the next resize.
    void setImage(const QString &path);

    bool isRunning() const { return running; }
    // The line set last (kept while stopped; drawn only while running).
    QString loadingText() const { return text_; }
    int angle() const { return angle_; }
    int interval() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void rotate();

    QString imagePath;
    QPixmap pixmap_; // named apart from QLabel::pixmap()
    int imageWidth = 40;
    int imageHeight = 40;
    QString text_;   // named apart from QLabel::text()
    int angle_ = 0;   // degrees
    int angleStep = 30;
    QTimer *timer = nullptr;
    bool running = false;
};
