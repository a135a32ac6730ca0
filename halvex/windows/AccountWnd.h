// The signed-in operator's account details (account, name, phone, e-mail, department,
// roles), read-only, with one action: "退出登录". exec() gives 1 for the logout, 0 for
// the close button or Escape; Return and Enter do nothing. Built on the stack by the
// main window, run with exec(). GUI thread only.
#pragma once

#include "halvex/widgets/DialogBase.h"

struct UserInfo;

namespace Ui {
class AccountWnd;
}

class AccountWnd : public DialogBase {
    Q_OBJECT
public:
    // A null info shows the captions with empty values.
    explicit AccountWnd(const UserInfo *info, QWidget *parent = nullptr);
    ~AccountWnd() override;

private:
    Ui::AccountWnd *ui_;
};
