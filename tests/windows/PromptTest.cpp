// The shared prompt boxes: the kick-out countdown, the confirmation box's answers and
// sizing, and the message box's measured layout.
#include "DialogTestSupport.h"

#include "halvex/windows/KickoutPromptWnd.h"
#include "halvex/windows/PromptWnd.h"
#include "halvex/windows/SimpleMessageBox.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Builds the label text the kick-out box is expected to show with the given number of seconds
// left, so each check compares against the same wording.
QString countdownText(int seconds)
{
    return QStringLiteral("%1秒 后将自动跳转到登录页面").arg(seconds);
}

// One tick of the box's own timer, through its real connection.
void tick(QTimer *timer)
{
    // Invoking timeout by name fires the slots connected to the box's timer at once, without
    // waiting the real 1000 ms interval, so the countdown moves one step per call and the test
    // does not depend on timing.
    QMetaObject::invokeMethod(timer, "timeout");
}

// The countdown shows 4 right after construction. Three ticks show 3, 2 and 1. The fourth tick
// ends the modal run by itself with result 1 and leaves the timer stopped.
TEST(KickoutPromptTest, CountsDownAndAcceptsByItself)
{
    KickoutPromptWnd box(nullptr);
    EXPECT_EQ(box.windowFlags(), Qt::Dialog | Qt::FramelessWindowHint);
    // findChild without a name returns the first QTimer child, so this relies on the box owning
    // its countdown timer as a child object.
    auto *timer = box.findChild<QTimer *>();
    auto *label = box.findChild<QLabel *>(QStringLiteral("kickoutPromptLbl"));
    ASSERT_NE(timer, nullptr);
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 1000);
    EXPECT_EQ(label->text(), countdownText(4));
    EXPECT_EQ(box.findChild<QLabel *>(QStringLiteral("kickoutPromptDetailsLbl"))->text(),
              QStringLiteral("登录已失效，请确认账号是否在其他地方登录\n如果不是本人操作请及时修改密码"));

    QStringList shown;
    bool openBeforeLastTick = false;
    // Everything in the lambda happens during the runModal call, while the box is open; the
    // visibility check inside it depends on that.
    const int result = runModal(box, [&] {
        for (int i = 0; i < 3; ++i) {
            tick(timer);
            shown << label->text();
        }
        // Taken before the fourth tick, so the test proves the box was still open after three
        // ticks and that only the last tick closes it.
        openBeforeLastTick = box.isVisible();
        tick(timer);
    });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(openBeforeLastTick);
    EXPECT_EQ(shown, (QStringList{countdownText(3), countdownText(2), countdownText(1)}));
    EXPECT_FALSE(timer->isActive());
}

// Both ways out stop the timer before any tick has happened. Confirming gives 1 and Escape gives
// 0, and neither changes the label.
TEST(KickoutPromptTest, ConfirmAndEscapeEndTheCountdown)
{
    struct Case {
        const char *label;
        std::function<void(KickoutPromptWnd &)> act;
        int result;
    };
    const Case cases[] = {
        {"确认", [](KickoutPromptWnd &box) {
             QTest::mouseClick(box.findChild<QPushButton *>(QStringLiteral("kickoutPromptSureBtn")), Qt::LeftButton);
         }, 1},
        {"Escape", [](KickoutPromptWnd &box) { QTest::keyClick(&box, Qt::Key_Escape); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        KickoutPromptWnd box(nullptr);
        auto *timer = box.findChild<QTimer *>();
        EXPECT_EQ(runModal(box, [&] { c.act(box); }), c.result);
        EXPECT_FALSE(timer->isActive());
        // The label still reads 4 seconds, so neither way out advances the countdown.
        EXPECT_EQ(box.findChild<QLabel *>(QStringLiteral("kickoutPromptLbl"))->text(), countdownText(4));
    }
}

TEST(PromptWndTest, OnlyConfirmGivesOne)
{
    // Makes an action that clicks the button with the given object name. Names are ASCII, so
    // Latin-1 conversion is enough.
    auto click = [](const char *name) {
        return [name](PromptWnd &box) {
            QTest::mouseClick(box.findChild<QPushButton *>(QString::fromLatin1(name)), Qt::LeftButton);
        };
    };
    struct Case {
        const char *label;
        std::function<void(PromptWnd &)> act;
        int result;
    };
    const Case cases[] = {
        {"close", click("promptCloseBtn"), 0},
        {"取消", click("promptCancelBtn"), 0},
        {"确认", click("promptSureBtn"), 1},
        {"Escape", [](PromptWnd &box) { QTest::keyClick(&box, Qt::Key_Escape); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        PromptWnd box(nullptr);
        // Every way out is checked on a fresh box. Only the confirm button yields 1; the close
        // button, the cancel button and Escape all yield 0.
        EXPECT_EQ(box.windowFlags(), Qt::Dialog | Qt::FramelessWindowHint);
        box.setTitle(QStringLiteral("轮播设置"));
        box.setContent(QStringLiteral("确定清空全部设备?"));
        // The title lands in promptLbl. The content goes to promptContentLbl, which the sizing
        // test checks.
        EXPECT_EQ(box.findChild<QLabel *>(QStringLiteral("promptLbl"))->text(), QStringLiteral("轮播设置"));
        EXPECT_EQ(runModal(box, [&] { c.act(box); }), c.result);
    }
    // The helper of the windows that ask: true only for "确认".
    QTimer::singleShot(0, [] {
        // Queued before confirmPrompt is called, this runs from the event loop once the helper's
        // box is up as the active modal widget. It then answers that box through its confirm
        // button.
        auto *box = qobject_cast<PromptWnd *>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        QTest::mouseClick(box->findChild<QPushButton *>(QStringLiteral("promptSureBtn")), Qt::LeftButton);
    });
    EXPECT_TRUE(confirmPrompt(nullptr, QStringLiteral("提示"), QStringLiteral("确定?")));
}

// Only the width and the wrapping follow the content; the height stays 227. A short text keeps
// width 351 on one line. The wide text makes it 370 and wrapped.
TEST(PromptWndTest, ContentSizesTheBox)
{
    const QString shortText = QStringLiteral("确定删除?");
    const QString wideText = QStringLiteral("确定要删除选中的全部下载任务吗?已经下载完成的文件会保留在录像保存路径中");
    struct Case {
        const char *label;
        QStringList contents;  // set in order
        int width;
        bool wrap;
    };
    const Case cases[] = {
        {"short", {shortText}, 351, false},
        {"wider than the box", {wideText}, 370, true},
        // The box never shrinks back; the short text then fits on one line.
        {"wide, then short", {wideText, shortText}, 370, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        PromptWnd box(nullptr);
        auto *content = box.findChild<QLabel *>(QStringLiteral("promptContentLbl"));
        // Wrapping is on before any content is set. setContent turns it off when the text fits on
        // one line, as the short and wide-then-short cases expect.
        EXPECT_TRUE(content->wordWrap());
        for (const QString &text : c.contents)
            box.setContent(text);
        EXPECT_EQ(box.size(), QSize(c.width, 227));
        EXPECT_EQ(content->wordWrap(), c.wrap);
        EXPECT_EQ(content->text(), c.contents.last());
        // Shown, the box keeps that size and the text stays inside its label.
        box.show();
        QApplication::processEvents();
        EXPECT_EQ(box.size(), QSize(c.width, 227));
        if (c.wrap) {
            // A wrapped label is narrower than the text's one-line advance and taller than one
            // line, which means the text really broke onto several lines.
            EXPECT_LT(content->width(), content->fontMetrics().horizontalAdvance(c.contents.last()));
            EXPECT_GT(content->height(), content->fontMetrics().height());
        } else {
            EXPECT_GE(content->width(), content->fontMetrics().horizontalAdvance(c.contents.last()));
        }
        box.hide();
    }
}

TEST(SimpleMessageBoxTest, MeasuresItsText)
{
    const QString tall = QStringLiteral("请检查网络连接是否正常。").repeated(12);
    struct Case {
        const char *label;
        QString text;
        bool clipped;
    };
    const Case cases[] = {
        {"one line", QStringLiteral("服务不可达"), false},
        {"taller than 100 px", tall, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The text is measured in the font the label has before the box's own sheet.
        const QFontMetrics before(QApplication::font());
        SimpleMessageBox box(nullptr, c.text);
        auto *label = box.findChild<QLabel *>();
        auto *button = box.findChild<QPushButton *>();
        ASSERT_NE(label, nullptr);
        ASSERT_NE(button, nullptr);
        // The label height is one line of that font, capped at 100 for the tall text. For example,
        // h = 100 gives a 378x240 box, a label at 70,42 sized 240x100, and the button at y = 170.
        const int h = c.clipped ? 100 : before.height();
        EXPECT_EQ(box.size(), QSize(378, h + 140));
        EXPECT_EQ(label->geometry(), QRect(70, 42, 240, h));
        EXPECT_EQ(label->minimumHeight(), h);
        EXPECT_TRUE(label->wordWrap());
        EXPECT_EQ(button->text(), QStringLiteral("确认"));
        EXPECT_EQ(button->geometry(), QRect(140, h + 70, 100, 40));
        // Theme 0: the box's own dark look.
        EXPECT_TRUE(box.styleSheet().contains(QStringLiteral("#313235")));
        EXPECT_TRUE(label->styleSheet().contains(QStringLiteral("font-size: 18px")));
        EXPECT_TRUE(button->styleSheet().contains(QStringLiteral("#1AC8D5")));
    }
    // A temporary box built straight from the tall text gets the same 378x240 as the clipped case
    // above.
    EXPECT_EQ(QSize(378, 240), SimpleMessageBox(nullptr, tall).size());
}

TEST(SimpleMessageBoxTest, ConfirmOrEscape)
{
    SimpleMessageBox confirm(nullptr, QStringLiteral("请在web平台完成MFA绑定"));
    EXPECT_EQ(confirm.windowFlags(), Qt::Dialog | Qt::FramelessWindowHint);
    // Clicking the only push button gives 1. Escape on a second box gives 0.
    EXPECT_EQ(runModal(confirm, [&] { QTest::mouseClick(confirm.findChild<QPushButton *>(), Qt::LeftButton); }), 1);
    SimpleMessageBox escape(nullptr, QStringLiteral("请在web平台完成MFA绑定"));
    EXPECT_EQ(runModal(escape, [&] { QTest::keyClick(&escape, Qt::Key_Escape); }), 0);
}

} // namespace
