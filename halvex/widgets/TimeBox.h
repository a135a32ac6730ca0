// The hour, minute and second picker that the timeline opens above its time popup: three
// rolling number boxes and a confirm button. GUI thread only.
#pragma once

#include <QWidget>

namespace Ui {
class TimeBox;
}
class NumRollingBox;

class TimeBox : public QWidget {
    Q_OBJECT
public:
    explicit TimeBox(QWidget *parent = nullptr);
    ~TimeBox() override;

    // Each box takes its value when it lies in the box's range.
    void setTime(int h, int m, int s);

    NumRollingBox *hourBox() const { return hourBox_; }
    NumRollingBox *minuteBox() const { return minuteBox_; }
    NumRollingBox *secondBox() const { return secondBox_; }

signals:
    void sureBtnClicked(int h, int m, int s);

public slots:
    void onSureBtnClicked();

private:
    Ui::TimeBox *ui_;
    NumRollingBox *hourBox_ = nullptr;
    NumRollingBox *minuteBox_ = nullptr;
    NumRollingBox *secondBox_ = nullptr;
};
