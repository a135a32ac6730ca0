// The PTZ panel's circular direction pad: four arrows around a centre button, painted
// from theme images. It only emits direction(int); the panel turns that into engine calls.
#pragma once

#include <QPixmap>
#include <QPoint>
#include <QRectF>
#include <QWidget>

class PtzDirectionWidget : public QWidget {
    Q_OBJECT
public:
    explicit PtzDirectionWidget(QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    bool isPressed() const { return pressed_; }

signals:
    // 0 stop, 1 left, 2 up, 3 right, 4 down. The same value may come several times.
    void direction(int value);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    // A held arrow gets no release when the pad is hidden, disabled or loses the mouse
    // grab: each of these counts as the release, so the camera does not turn for ever.
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool event(QEvent *event) override;

private:
    void releasePress();

    QPixmap bg_;
    QPixmap centre_;
    QPixmap centrePressed_;
    QPixmap up_, upPressed_;
    QPixmap down_, downPressed_;
    QPixmap left_, leftPressed_;
    QPixmap right_, rightPressed_;
    bool pressed_ = false;
    QPoint pressPos_;
    QRectF centreSquare_;
};
