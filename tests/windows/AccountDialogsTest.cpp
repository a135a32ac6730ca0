// The account window and the device-credential dialog: texts shown and returned, the
// results of each way out, and Return and Enter doing nothing.
#include "DialogTestSupport.h"

#include "halvex/platform/User.h"
#include "halvex/windows/AccountWnd.h"
#include "halvex/windows/DeviceAuthWnd.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The six value labels, in the same order as the UserInfo fields that the filled case expects.
const char *const kValueLabels[] = {"accountAccountLbl", "accountNameLbl", "accountPhoneLbl",
                                    "accountEmailLbl", "accountDepartmentLbl", "accountPostLbl"};

// Looks each label up by object name; a missing one yields "<missing>" rather than a null
// dereference, so a comparison fails and shows which entry is absent. The array reference fixes
// the count at six at compile time.
QStringList texts(const QWidget &dialog, const char *const (&names)[6])
{
    QStringList out;
    for (const char *name : names) {
        auto *label = dialog.findChild<QLabel *>(QString::fromLatin1(name));
        out << (label ? label->text() : QStringLiteral("<missing>"));
    }
    return out;
}

// Return and Enter on the dialog, on a focused button and in a line edit: none closes.
void pressReturnEverywhere(QDialog &dialog, QWidget *button, QWidget *edit)
{
    // Each key goes to the dialog, then to the focused button, then to the edit when one is given;
    // a null edit skips the third target.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        QTest::keyClick(&dialog, key);
        button->setFocus();
        QTest::keyClick(button, key);
        if (edit) {
            edit->setFocus();
            QTest::keyClick(edit, key);
        }
    }
}

// A null UserInfo and a default one must both leave the six values blank; the filled case must
// show each field exactly as given, including the trailing space in the roles.
TEST(AccountWndTest, ShowsTheSixTextsInOrder)
{
    const char *const captions[] = {"accountTipLbl", "accountNameTipLbl", "accountPhoneTipLbl",
                                    "accountEmailTipLbl", "accountDepartmentTipLbl", "accountPostTipLbl"};
    const UserInfo empty;
    const UserInfo full{QStringLiteral("admin"), QStringLiteral("张三"), QStringLiteral("13800000000"),
                        QStringLiteral("admin@example.com"), QStringLiteral("运营部"),
                        QStringLiteral("管理员 店长 ")};
    struct Case {
        const char *label;
        const UserInfo *info;
        QStringList values;
    };
    // Six null QStrings, which compare equal to a label's empty text.
    const QStringList blanks = repeated(6, QString());
    const Case cases[] = {
        {"null", nullptr, blanks},
        {"empty fields", &empty, blanks},
        {"filled", &full, {full.account, full.name, full.mobile, full.email, full.department, full.roles}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh window per case; its size stays 422x358 whatever the content.
        AccountWnd wnd(c.info, nullptr);
        EXPECT_EQ(wnd.size(), QSize(422, 358));
        EXPECT_EQ(texts(wnd, captions),
                  (QStringList{"账号:", "姓名:", "电话:", "邮箱:", "部门:", "岗位:"}));
        EXPECT_EQ(texts(wnd, kValueLabels), c.values);
        EXPECT_EQ(wnd.findChild<QLabel *>(QStringLiteral("accountTitleLbl"))->text(), QStringLiteral("账号信息"));
    }
}

// Only the logout button gives 1; the close button and Escape give 0, and a result of kStillOpen
// means the dialog was still open after 5 s.
TEST(AccountWndTest, LogoutGivesOne)
{
    UserInfo info;
    info.account = QStringLiteral("admin");
    struct Case {
        const char *label;
        std::function<void(AccountWnd &)> act;
        int result;
    };
    auto button = [](AccountWnd &wnd, const char *name) {
        return wnd.findChild<QPushButton *>(QString::fromLatin1(name));
    };
    const Case cases[] = {
        {"退出登录", [&](AccountWnd &w) { QTest::mouseClick(button(w, "accountLogoutBtn"), Qt::LeftButton); }, 1},
        {"close", [&](AccountWnd &w) { QTest::mouseClick(button(w, "accountCloseBtn"), Qt::LeftButton); }, 0},
        {"Return and Enter, then Escape", [&](AccountWnd &w) {
             pressReturnEverywhere(w, button(w, "accountLogoutBtn"), nullptr);
             // Escape is sent only while the dialog is still shown, so if Return or Enter had
             // closed it, its result stands and the expected 0 checks what that result was.
             if (w.isVisible())
                 QTest::keyClick(&w, Qt::Key_Escape);
         }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        AccountWnd wnd(&info, nullptr);
        // The action runs once exec() has started, so each click or key reaches a shown modal
        // dialog.
        EXPECT_EQ(runModal(wnd, [&] { c.act(wnd); }), c.result);
    }
}

struct Typed {
    const char *label;
    QString user;
    QString password;
};

// The returned texts must match what was typed, leading and trailing blanks included, and empty
// fields must still let OK give 1.
TEST(DeviceAuthWndTest, OkReturnsTheTextsAsTyped)
{
    const Typed cases[] = {
        {"plain", QStringLiteral("admin"), QStringLiteral("Admin@123")},
        {"blanks kept", QStringLiteral("  admin "), QStringLiteral(" p w ")},
        {"both empty", QString(), QString()},
        {"empty password", QStringLiteral("admin"), QString()},
    };
    for (const Typed &c : cases) {
        SCOPED_TRACE(c.label);
        DeviceAuthWnd wnd(nullptr);
        auto *user = wnd.findChild<QLineEdit *>(QStringLiteral("deviceAuthUserNameEdt"));
        auto *password = wnd.findChild<QLineEdit *>(QStringLiteral("deviceAuthPasswordEdt"));
        ASSERT_NE(user, nullptr);
        ASSERT_NE(password, nullptr);
        // The password edit hides its text, and both edits have their context menu turned off.
        EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        EXPECT_EQ(user->contextMenuPolicy(), Qt::NoContextMenu);
        EXPECT_EQ(password->contextMenuPolicy(), Qt::NoContextMenu);
        // The texts are typed one key at a time into the edits, then OK is clicked, all inside the
        // dialog's own loop.
        const int result = runModal(wnd, [&] {
            QTest::keyClicks(user, c.user);
            QTest::keyClicks(password, c.password);
            QTest::mouseClick(wnd.findChild<QPushButton *>(QStringLiteral("deviceAuthOkBtn")), Qt::LeftButton);
        });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(wnd.userName(), c.user);
        EXPECT_EQ(wnd.password(), c.password);
    }
}

// Texts are typed first, so the empty userName and password show that cancel, close and Escape
// drop what was typed rather than returning it.
TEST(DeviceAuthWndTest, OtherWaysOutGiveZeroAndNoTexts)
{
    struct Case {
        const char *label;
        std::function<void(DeviceAuthWnd &)> act;
    };
    auto button = [](DeviceAuthWnd &wnd, const char *name) {
        return wnd.findChild<QPushButton *>(QString::fromLatin1(name));
    };
    const Case cases[] = {
        {"取消", [&](DeviceAuthWnd &w) { QTest::mouseClick(button(w, "deviceAuthCancelBtn"), Qt::LeftButton); }},
        {"close", [&](DeviceAuthWnd &w) { QTest::mouseClick(button(w, "deviceAuthCloseBtn"), Qt::LeftButton); }},
        {"Return and Enter, then Escape", [&](DeviceAuthWnd &w) {
             // Return and Enter also go to the password edit, since a line edit would otherwise
             // pass Return on to the dialog's default button.
             pressReturnEverywhere(w, button(w, "deviceAuthOkBtn"),
                                   w.findChild<QLineEdit *>(QStringLiteral("deviceAuthPasswordEdt")));
             if (w.isVisible())
                 QTest::keyClick(&w, Qt::Key_Escape);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        DeviceAuthWnd wnd(nullptr);
        const int result = runModal(wnd, [&] {
            QTest::keyClicks(wnd.findChild<QLineEdit *>(QStringLiteral("deviceAuthUserNameEdt")), QStringLiteral("admin"));
            QTest::keyClicks(wnd.findChild<QLineEdit *>(QStringLiteral("deviceAuthPasswordEdt")), QStringLiteral("pw"));
            c.act(wnd);
        });
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(wnd.userName().isEmpty());
        EXPECT_TRUE(wnd.password().isEmpty());
    }
}

} // namespace
