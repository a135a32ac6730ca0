/*
 * Spins an image while running: start() arms a timer whose ticks turn the angle by angleStep and
 * repaint, and paintEvent draws the pixmap rotated about the centre, with the text below it. The
 * image is loaded from imagePath only in resizeEvent, so setImage shows nothing until the next
 * resize.
 */
#include "halvex/widgets/Loading.h"

#include <QFont>
#include <QPainter>
#include <QTimer>

Loading::Loading(QWidget *parent)
    : QLabel(parent), timer(new QTimer(this))
{
    setAttribute(Qt::WA_TranslucentBackground);
    connect(timer, &QTimer::timeout, this, &Loading::rotate);
}

void Loading::start(int msec)
{
    if (running)
        return;
    timer->setInterval(msec);
    timer->start();
    running = true;
    update();
}

void Loading::stop()
{
    if (!running)
        return;
    timer->stop();
    running = false;
    update();
}

void Loading::setText(const QString &value)
{
    text_ = value;
    update();
}

void Loading::setImage(const QString &path)
{
    imagePath = path;
}

int Loading::interval() const
{
    return timer->interval();
}

void Loading::rotate()
{
    angle_ += angleStep;
    // With the 30-degree step the angle runs 0, 30, …, 330; 360 exceeds 359 and wraps to 0, giving
    // 12 positions.
    if (angle_ > 359)
        angle_ = 0;
    update();
}

void Loading::paintEvent(QPaintEvent *)
{
    if (!running)
        return;
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    painter.translate(width() / 2, height() / 2);
    painter.rotate(angle_);
    painter.drawPixmap(-pixmap_.width() / 2, -pixmap_.height() / 2, pixmap_);
    if (text_.isEmpty())
        return;
    painter.resetTransform();
    painter.setPen(Qt::white);
    QFont font(QStringLiteral("WenQuanYi Micro Hei"));
    font.setPointSize(10);
    painter.setFont(font);
    painter.drawText(QRect(0, height() / 2 + 30, width(), 20), Qt::AlignCenter, text_);
}

void Loading::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    // KeepAspectRatio gives a non-square image a narrower or shorter pixmap, so such an image is
    // reloaded at every resize.
    if (pixmap_.width() == imageWidth && pixmap_.height() == imageHeight)
        return;
    // An empty path or an unloadable file keeps the previous pixmap.
    const QPixmap loaded = imagePath.isEmpty() ? QPixmap() : QPixmap(imagePath);
    if (!loaded.isNull())
        pixmap_ = loaded.scaled(imageWidth, imageHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    update();
}
