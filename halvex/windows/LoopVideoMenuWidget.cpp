/*
 * Backs the loop-play pop-up. The one-click button stays disabled until setOneClickEnabled(true);
 * a click on it hides the menu and emits fastPlayStart. The set-up button runs LoopVideoSettingWnd
 * modally over the owner's top-level window.
 */
#include "halvex/windows/LoopVideoMenuWidget.h"

#include "halvex/windows/LoopVideoSettingWnd.h"
#include "ui_LoopVideoMenuWidget.h"

LoopVideoMenuWidget::LoopVideoMenuWidget(QWidget *parent) : QWidget(parent), form(new Ui::LoopVideoMenuWidget)
{
    form->setupUi(this);
    form->loopVideoPlayDefaultBtn->setEnabled(false);
    connect(form->loopVideoPlayDefaultBtn, &QPushButton::clicked, this, &LoopVideoMenuWidget::onPlayDefaultBtnClicked);
    connect(form->loopVideoPlayConfigBtn, &QPushButton::clicked, this, &LoopVideoMenuWidget::onPlayConfigBtnClicked);
}

LoopVideoMenuWidget::~LoopVideoMenuWidget()
{
    delete form;
}

void LoopVideoMenuWidget::setOneClickEnabled(bool enabled)
{
    // Only a real change calls setEnabled.
    if (form->loopVideoPlayDefaultBtn->isEnabled() != enabled)
        form->loopVideoPlayDefaultBtn->setEnabled(enabled);
}

void LoopVideoMenuWidget::onPlayDefaultBtnClicked()
{
    // Hidden before the signal, so the menu is gone while the receivers start playing.
    hide();
    emit fastPlayStart();
}

void LoopVideoMenuWidget::onPlayConfigBtnClicked()
{
    // The set-up window sits over the main window: the bar's top-level window.
    QWidget *owner = parentWidget() ? parentWidget()->window() : nullptr;
    LoopVideoSettingWnd wnd(owner);
    wnd.exec();
}
