#include "halvex/widgets/CalendarDateSelectWidget.h"

#include "halvex/core/QtEnvironment.h"
#include "halvex/core/StyleManager.h"
#include "halvex/widgets/WidgetClock.h"

#include <QDate>
#include <QHBoxLayout>
#include <QPushButton>

namespace {

// The year and month in the program's language ("2024年3月"), whatever the system
// locale: an English "MMMM yyyy" does not fit the button beside the Chinese weekdays.
QString monthYear(const QDate &date)
{
    return programLocale().toString(date, QStringLiteral("yyyy年M月"));
}

QString imageRule(const char *name)
{
    return QStringLiteral("image:url(%1)").arg(StyleManager::instance().imagePrefix() + QLatin1String(name));
}

} // namespace

CalendarDateSelectWidget::CalendarDateSelectWidget(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QHBoxLayout(this);
    // No margin above and below: the header is 25 px high, and 6 px margins would leave
    // the text a 13 px button that cuts the 16 px Chinese glyphs. The text stays centred
    // where it was.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    monthYearBtn_ = new QPushButton(this);
    monthYearBtn_->setObjectName(QStringLiteral("monthYearBtn"));
    monthYearBtn_->setFixedWidth(88);
    monthYearBtn_->setText(monthYear(widgetclock::today()));
    monthYearBtn_->setStyleSheet(
        QStringLiteral("font-weight: 400;font-size: 16px;color: %1;").arg(normalColor_.name()));
    layout->addWidget(monthYearBtn_);

    monthYearSelectBtn_ = new QPushButton(this);
    monthYearSelectBtn_->setObjectName(QStringLiteral("monthYearSelectBtn"));
    monthYearSelectBtn_->setFixedSize(6, 6);
    monthYearSelectBtn_->setStyleSheet(imageRule("branch_open.png"));
    layout->addWidget(monthYearSelectBtn_);

    connect(monthYearBtn_, &QPushButton::clicked, this, &CalendarDateSelectWidget::onClicked);
    connect(monthYearSelectBtn_, &QPushButton::clicked, this, &CalendarDateSelectWidget::onClicked);
}

void CalendarDateSelectWidget::setDate(const QDate &date)
{
    monthYearBtn_->setText(monthYear(date));
}

void CalendarDateSelectWidget::setNormalLook()
{
    // Replaces the button's whole sheet: from here on the text keeps only its colour.
    monthYearBtn_->setStyleSheet(QStringLiteral("color:%1").arg(normalColor_.name()));
    monthYearSelectBtn_->setStyleSheet(imageRule("branch_open.png"));
}

void CalendarDateSelectWidget::setHoverLook()
{
    monthYearBtn_->setStyleSheet(QStringLiteral("color:%1").arg(hoverColor_.name()));
    monthYearSelectBtn_->setStyleSheet(imageRule("branch_open_selected.png"));
}

void CalendarDateSelectWidget::onClicked()
{
    emit dateClicked();
}

void CalendarDateSelectWidget::enterEvent(QEvent *event)
{
    setHoverLook();
    QWidget::enterEvent(event);
}

void CalendarDateSelectWidget::leaveEvent(QEvent *event)
{
    setNormalLook();
    QWidget::leaveEvent(event);
}
