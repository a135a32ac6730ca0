// The loop-play control bar of the main window. Its state is its buttons: the play
// button's enabled state and text, the pause button's visibility and text.
//   unconfigured: play disabled "开始轮播", pause hidden
//   ready:        play enabled  "开始轮播", pause hidden
//   running:      play enabled  "停止轮播", pause shown "暂停轮播"
//   paused:       play enabled  "停止轮播", pause shown "继续轮播"
#pragma once

#include <QWidget>

namespace Ui {
class LoopVideoWidget;
}

class LoopVideoMenuWidget;

class LoopVideoWidget : public QWidget
{
    Q_OBJECT

public:
    explicit LoopVideoWidget(QWidget *parent = nullptr);
    ~LoopVideoWidget() override;

    void setPlayEnabled(bool enabled);
    LoopVideoMenuWidget *menu() const { return menu_; }

public slots:
    void onPlayBtnClicked();
    void onPauseBtnClicked();
    void onConfigBtnClicked();
    void onFastPlayStart();
    void onPageNumberChanged(int page_id, int page_total);
    void onLoopVideoStart();
    void onLoopVideoStop();
    void onLoopVideoConfig();

private:
    Ui::LoopVideoWidget *form;
    LoopVideoMenuWidget *menu_ = nullptr;
};
