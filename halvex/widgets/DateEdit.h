// The compact date field of the playback controls: the shown day and a calendar button
// that drops the month calendar down 355 px above the field. Today is the last day the
// calendar accepts. GUI thread only.
#pragma once

#include <QDate>
#include <QWidget>

namespace Ui {
class DateEdit;
}
class CalendarWidget;
class QDateEdit;
class QPushButton;

class DateEdit : public QWidget {
    Q_OBJECT
public:
    // How far above the field's top-left corner the calendar opens.
    static constexpr int kCalendarRisePx = 355;
    // How the field shows the day: "2024-03-15".
    static constexpr const char *kDisplayFormat = "yyyy-MM-dd";

    explicit DateEdit(QWidget *parent = nullptr);
    ~DateEdit() override;

    // Shows `date` without emitting dateChanged; the calendar follows.
    void setDate(const QDate &date);
    void setMaximumDate(const QDate &date);
    QDate date() const;

    CalendarWidget *calendar() const { return calendar_; }
    QDateEdit *dateEdit() const;
    QPushButton *calendarBtn() const;

signals:
    // Every change of the shown day except those made by setDate.
    void dateChanged(QDate date);

public slots:
    void onCalendarBtnClicked();

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    void applyLook(bool hover);

    Ui::DateEdit *ui_;
    CalendarWidget *calendar_ = nullptr;
};
