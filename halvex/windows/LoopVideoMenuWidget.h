// The loop-play bar's pop-up menu: "一键轮播" (loop the cameras on the wall now) and
// "轮播设置" (the set-up window).
#pragma once

#include <QWidget>

namespace Ui {
class LoopVideoMenuWidget;
}

class LoopVideoMenuWidget : public QWidget
{
    Q_OBJECT

public:
    explicit LoopVideoMenuWidget(QWidget *parent = nullptr);
    ~LoopVideoMenuWidget() override;

    void setOneClickEnabled(bool enabled);

signals:
    void fastPlayStart();

public slots:
    void onPlayDefaultBtnClicked();
    void onPlayConfigBtnClicked();

private:
    Ui::LoopVideoMenuWidget *form;
};
