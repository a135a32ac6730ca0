/*
 * A frameless, translucent window, so only the content widget and the shadow it gets from
 * setShadow show.
 */
#include "halvex/widgets/ShadowWidget.h"

#include <QGraphicsDropShadowEffect>

ShadowWidget::ShadowWidget(QWidget *parent) : QWidget(parent)
{
    setWindowFlags(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
}

void ShadowWidget::setShadow(QWidget *content)
{
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setOffset(0.0, 0.0);
    shadow->setColor(QColor(68, 68, 68, 255));
    shadow->setBlurRadius(21.0);
    content->setGraphicsEffect(shadow);
    // Leaves a 1 px border for the shadow.
    setContentsMargins(1, 1, 1, 1);
}
