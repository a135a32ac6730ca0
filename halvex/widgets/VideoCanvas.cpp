/*
 * An overlay label that draws a red outline around the current drag rectangle and hosts a
 * VideoLoading spinner. resizeEvent keeps the spinner covering the whole canvas.
 */
#include "halvex/widgets/VideoCanvas.h"

#include "halvex/widgets/VideoLoading.h"

#include <QPainter>
#include <QVBoxLayout>

VideoCanvas::VideoCanvas(QWidget *parent)
    : QLabel(parent), pen(QColor(255, 0, 0, 220)), loadingHost(new QWidget(this)), loading(new VideoLoading(loadingHost))
{
    setAttribute(Qt::WA_TranslucentBackground);
    auto *layout = new QVBoxLayout(loadingHost);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    loading->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(loading);
    loadingHost->setGeometry(QWidget::rect());
}

void VideoCanvas::setRect(const QRect &rect)
{
    rect_ = rect;
    update();
}

void VideoCanvas::clearRect()
{
    rect_.setWidth(-1);
    rect_.setHeight(-1);
    update();
}

void VideoCanvas::setLoadingText(const QString &text)
{
    loading->setText(text);
}

void VideoCanvas::startLoading()
{
    // A hidden canvas ignores the call; calling again once it is shown starts the spinner.
    if (isVisible())
        loading->start(50);
}

void VideoCanvas::stopLoading()
{
    loading->stop();
}

void VideoCanvas::paintEvent(QPaintEvent *event)
{
    QLabel::paintEvent(event);
    // The (-1, -1) size from clearRect and the one set on mouse press both count as empty, so
    // nothing is outlined until the drag has a size.
    if (!isVisible() || rect_.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect_);
}

void VideoCanvas::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    loadingHost->setGeometry(QWidget::rect());
}
