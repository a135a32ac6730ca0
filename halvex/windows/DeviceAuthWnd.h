// Asks for a device's user name and password after the device refused the stored ones.
// exec() gives 1 only from "确定", with both texts as typed (not trimmed, empty allowed);
// the close button, "取消" and Escape give 0; Return and Enter do nothing. The caller
// reads userName() and password() after exec() and before the dialog goes out of scope;
// the password lives only in this object's memory. GUI thread only.
#pragma once

#include "halvex/widgets/DialogBase.h"

#include <QString>

namespace Ui {
class DeviceAuthWnd;
}

class DeviceAuthWnd : public DialogBase {
    Q_OBJECT
public:
    explicit DeviceAuthWnd(QWidget *parent = nullptr);
    ~DeviceAuthWnd() override;

    // Empty until "确定" was clicked.
    QString userName() const { return userName_; }
    QString password() const { return password_; }

private slots:
    void onOkBtnClicked();

private:
    Ui::DeviceAuthWnd *ui_;
    QString userName_;
    QString password_;
};
