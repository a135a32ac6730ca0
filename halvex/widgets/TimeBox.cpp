#include "halvex/widgets/TimeBox.h"

#include "halvex/widgets/NumRollingBox.h"

#include "ui_TimeBox.h"

#include <QPushButton>

TimeBox::TimeBox(QWidget *parent) : QWidget(parent), ui_(new Ui::TimeBox)
{
    ui_->setupUi(this);
    // The sheet gives the box its own background (a QWidget subclass paints it only so).
    setAttribute(Qt::WA_StyledBackground);

    // Three equal columns of the rolling area, sized from its designed size (114 x 200):
    // the layout has not run yet, so its current geometry means nothing.
    QWidget *rect = ui_->timeBoxRollingRect;
    const int columnWidth = rect->minimumWidth() / 3;
    const int columnHeight = rect->minimumHeight();
    auto makeBox = [&](int column, int maximum, int value) {
        auto *box = new NumRollingBox(rect);
        box->setGeometry(column * columnWidth, 0, columnWidth, columnHeight);
        box->setRange(0, maximum, value);
        return box;
    };
    hourBox_ = makeBox(0, 23, 12);
    minuteBox_ = makeBox(1, 59, 30);
    secondBox_ = makeBox(2, 59, 30);

    connect(ui_->timeBoxSureBtn, &QPushButton::clicked, this, &TimeBox::onSureBtnClicked);
}

TimeBox::~TimeBox()
{
    delete ui_;
}

void TimeBox::setTime(int h, int m, int s)
{
    hourBox_->setValue(h);
    minuteBox_->setValue(m);
    secondBox_->setValue(s);
}

void TimeBox::onSureBtnClicked()
{
    emit sureBtnClicked(hourBox_->value(), minuteBox_->value(), secondBox_->value());
}
