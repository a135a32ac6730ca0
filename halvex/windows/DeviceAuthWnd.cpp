/*
 * Ends the credentials dialog with 0 from the close and cancel buttons, or with 1 from OK after
 * copying both line edits.
 */
#include "halvex/windows/DeviceAuthWnd.h"

#include "ui_DeviceAuthWnd.h"

#include <QPushButton>

DeviceAuthWnd::DeviceAuthWnd(QWidget *parent) : DialogBase(parent), ui_(new Ui::DeviceAuthWnd)
{
    ui_->setupUi(this);
    connect(ui_->deviceAuthCloseBtn, &QPushButton::clicked, this, [this] { done(0); });
    connect(ui_->deviceAuthCancelBtn, &QPushButton::clicked, this, [this] { done(0); });
    connect(ui_->deviceAuthOkBtn, &QPushButton::clicked, this, &DeviceAuthWnd::onOkBtnClicked);
}

DeviceAuthWnd::~DeviceAuthWnd()
{
    delete ui_;
}

void DeviceAuthWnd::onOkBtnClicked()
{
    // The texts are copied before done(1), so they can still be read after exec() returns.
    userName_ = ui_->deviceAuthUserNameEdt->text();
    password_ = ui_->deviceAuthPasswordEdt->text();
    done(1);
}
