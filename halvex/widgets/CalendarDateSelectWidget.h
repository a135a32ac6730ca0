// The calendar's header: the shown month as "2024年3月" and a small arrow; a click on
// either opens the year and month picker. GUI thread only.
#pragma once

#include <QColor>
#include <QWidget>

class QPushButton;

class CalendarDateSelectWidget : public QWidget {
    Q_OBJECT
public:
    explicit CalendarDateSelectWidget(QWidget *parent = nullptr);

    void setDate(const QDate &date);
    // The look without the mouse over it (also restored when the calendar changes month).
    void setNormalLook();
    void setHoverLook();
    QPushButton *monthYearBtn() const { return monthYearBtn_; }
    QPushButton *monthYearSelectBtn() const { return monthYearSelectBtn_; }

signals:
    void dateClicked();

public slots:
    void onClicked();

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QColor normalColor_{189, 189, 189};
    QColor hoverColor_{21, 172, 184};
    QPushButton *monthYearBtn_ = nullptr;
    QPushButton *monthYearSelectBtn_ = nullptr;
};
