// Writes a PNG of each dialog of this folder under the dark sheet, for looking at them:
//   xvfb-run -a build/release/bin/windows_gallery OUT_DIR
#include "halvex/platform/User.h"
#include "halvex/windows/AccountWnd.h"
#include "halvex/windows/DeviceAuthWnd.h"
#include "halvex/windows/KickoutPromptWnd.h"
#include "halvex/windows/LoginWnd.h"
#include "halvex/windows/PromptWnd.h"
#include "halvex/windows/SettingWnd.h"
#include "halvex/windows/SimpleMessageBox.h"
#include "tests/windows/GallerySupport.h"

#include <QApplication>
#include <QTemporaryDir>

namespace {

// Shows the window and handles pending events once so it lays out and paints, saves it, then hides
// it so it does not stay open over the next dialog; returns whether the save succeeded.
bool shoot(QWidget &widget, const QString &dir, const char *name)
{
    widget.show();
    QApplication::processEvents();
    const bool ok = saveShot(widget, dir, name);
    widget.hide();
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    // Set before QApplication exists, so the data location points at a throwaway folder that
    // QTemporaryDir deletes when main returns.
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    QString out;
    // Exit code 2 when the gallery cannot start; 1 below means at least one shot failed.
    if (!startGallery(argc, argv, out))
        return 2;

    // Each result is folded in with &=, so a failed shot does not stop the later ones.
    bool ok = true;
    KickoutPromptWnd kickout(nullptr);
    ok &= shoot(kickout, out, "kickout_prompt");
    PromptWnd prompt(nullptr);
    prompt.setTitle(QStringLiteral("轮播设置"));
    prompt.setContent(QStringLiteral("确定清空全部设备?"));
    ok &= shoot(prompt, out, "prompt_short");
    // A long content line, to show how the prompt lays out wide text.
    PromptWnd wide(nullptr);
    wide.setTitle(QStringLiteral("下载列表"));
    wide.setContent(QStringLiteral("确定要删除选中的全部下载任务吗?已经下载完成的文件会保留在录像保存路径中"));
    ok &= shoot(wide, out, "prompt_wide");
    SimpleMessageBox message(nullptr, QStringLiteral("请检查网络连接是否正常"));
    ok &= shoot(message, out, "message_box");
    // The sentence repeated 12 times, to show the message box with text that needs many lines.
    SimpleMessageBox tall(nullptr, QStringLiteral("请检查网络连接是否正常。").repeated(12));
    ok &= shoot(tall, out, "message_box_tall");
    const UserInfo info{QStringLiteral("admin"), QStringLiteral("张三"), QStringLiteral("13800000000"),
                        QStringLiteral("admin@example.com"), QStringLiteral("运营部"), QStringLiteral("管理员 店长 ")};
    AccountWnd account(&info, nullptr);
    ok &= shoot(account, out, "account");
    DeviceAuthWnd auth(nullptr);
    ok &= shoot(auth, out, "device_auth");
    SettingWnd setting(nullptr);
    ok &= shoot(setting, out, "setting");
    // The MFA dialog needs a signed-in operator's methods: windows_login_tests writes it
    // when HALVEX_SHOT_DIR is set.
    LoginWnd login;
    login.resize(690, 480);
    LoginRecord remembered;
    remembered.corpid = "demo";
    remembered.account = "admin";
    remembered.password = "Admin@123";
    remembered.remember_password = 1;
    // The remembered record fills the login form, so the shot shows it filled in.
    login.initLoginData(remembered);
    ok &= shoot(login, out, "login");
    return ok ? 0 : 1;
}
