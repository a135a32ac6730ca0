/*
 * Copies the operator's details into the dialog's labels, leaving them untouched when info is
 * null, and ends exec() with 0 from the close button and 1 from logout.
 */
#include "halvex/windows/AccountWnd.h"

#include "halvex/platform/User.h"

#include "ui_AccountWnd.h"

#include <QPushButton>

AccountWnd::AccountWnd(const UserInfo *info, QWidget *parent) : DialogBase(parent), ui_(new Ui::AccountWnd)
{
    ui_->setupUi(this);
    if (info) {
        ui_->accountAccountLbl->setText(info->account);
        ui_->accountNameLbl->setText(info->name);
        ui_->accountPhoneLbl->setText(info->mobile);
        ui_->accountEmailLbl->setText(info->email);
        ui_->accountDepartmentLbl->setText(info->department);
        ui_->accountPostLbl->setText(info->roles);
    }
    connect(ui_->accountCloseBtn, &QPushButton::clicked, this, [this] { done(0); });
    connect(ui_->accountLogoutBtn, &QPushButton::clicked, this, [this] { done(1); });
}

AccountWnd::~AccountWnd()
{
    // ui_ is created by the constructor and owned only by this object.
    delete ui_;
}
