// The dialog base, the shadow widget and the password-eye and tree-view helpers.
#include "WidgetTestSupport.h"

#include "halvex/widgets/DialogBase.h"
#include "halvex/widgets/FormHelpers.h"
#include "halvex/widgets/ShadowWidget.h"

#include <QAction>
#include <QGraphicsDropShadowEffect>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// Fixture with a shown DialogBase holding a line edit and two buttons, the first marked default.
// Members initialise in declaration order, so the dialog exists before the children parented to it
// and before the spies connect. Each spy therefore starts every test at zero. The dialog owns the
// three widgets and deletes them.
class DialogBaseTest : public ::testing::Test {
protected:
    DialogBase dialog;
    QLineEdit *edit = new QLineEdit(&dialog);
    QPushButton *ok = new QPushButton(QStringLiteral("确定"), &dialog);
    QPushButton *other = new QPushButton(QStringLiteral("取消"), &dialog);
    QSignalSpy okClicked{ok, &QPushButton::clicked};
    QSignalSpy otherClicked{other, &QPushButton::clicked};
    QSignalSpy finished{&dialog, &QDialog::finished};

    DialogBaseTest()
    {
        auto *layout = new QVBoxLayout(&dialog);
        layout->addWidget(edit);
        layout->addWidget(ok);
        layout->addWidget(other);
        // A default button would normally be clicked by Return or Enter anywhere in a dialog. This
        // is the behaviour the next test expects to be gone.
        ok->setDefault(true);
        dialog.show();
    }
};

TEST_F(DialogBaseTest, FramelessDialogFlags)
{
    // Exact equality, so any extra flag, such as a stays-on-top hint, fails the test.
    EXPECT_EQ(dialog.windowFlags(), Qt::Dialog | Qt::FramelessWindowHint);
}

TEST_F(DialogBaseTest, ReturnAndEnterTriggerNothing)
{
    // Six cases: three focus targets by two keys. The counts are cumulative over the loop, so a
    // single click or close in any case keeps them above zero for the rest of it.
    for (QWidget *focus : {static_cast<QWidget *>(edit), static_cast<QWidget *>(ok), static_cast<QWidget *>(other)}) {
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            SCOPED_TRACE(focus->metaObject()->className());
            focus->setFocus();
            QTest::keyClick(focus, key);
            EXPECT_EQ(okClicked.count(), 0);
            EXPECT_EQ(otherClicked.count(), 0);
            EXPECT_EQ(finished.count(), 0);
            EXPECT_TRUE(dialog.isVisible());
        }
    }
    // Space still clicks a focused button.
    other->setFocus();
    QTest::keyClick(other, Qt::Key_Space);
    EXPECT_EQ(otherClicked.count(), 1);
}

TEST_F(DialogBaseTest, EscapeRejects)
{
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_Escape);
    // QDialog::finished carries the result code as its only argument. Escape must emit it exactly
    // once with Rejected, and must hide the dialog.
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), int(QDialog::Rejected));
    EXPECT_FALSE(dialog.isVisible());
}

// A dialog with an event filter of its own that passes nothing on to its base.
class FilteringDialog : public DialogBase {
public:
    // Returns false without calling DialogBase::eventFilter, so any key handling the base does in
    // its filter is never reached for objects filtered by this dialog.
    bool eventFilter(QObject *, QEvent *) override { return false; }
};

TEST(DialogBaseSubclassTest, OwnEventFilterKeepsReturnInert)
{
    FilteringDialog dialog;
    auto *button = new QPushButton(QStringLiteral("确定"), &dialog);
    button->setDefault(true);
    // The dialog now filters the default button itself, through the override. Return must still
    // click nothing.
    button->installEventFilter(&dialog);
    QSignalSpy clicked(button, &QPushButton::clicked);
    dialog.show();
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Return);
    EXPECT_EQ(clicked.count(), 0);
    EXPECT_TRUE(dialog.isVisible());
}

TEST(ShadowWidgetTest, ShadowOnTheContent)
{
    QWidget parent;
    ShadowWidget shadow(&parent);
    // Compared against FramelessWindowHint alone, so neither the Window nor the Dialog type bit
    // may be set. The widget stays a child inside its parent.
    EXPECT_EQ(shadow.windowFlags(), Qt::FramelessWindowHint); // no window type of its own
    EXPECT_TRUE(shadow.testAttribute(Qt::WA_TranslucentBackground));
    auto *content = new QWidget(&shadow);
    // setShadow puts a drop-shadow effect on the content widget. The effect is owned by the shadow
    // widget, not by the content.
    shadow.setShadow(content);
    auto *effect = qobject_cast<QGraphicsDropShadowEffect *>(content->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->parent(), &shadow);
    EXPECT_EQ(effect->offset(), QPointF(0.0, 0.0));
    EXPECT_EQ(effect->color(), QColor(68, 68, 68, 255));
    EXPECT_EQ(effect->blurRadius(), 21.0);
    // One pixel of margin on each side around the content.
    EXPECT_EQ(shadow.contentsMargins(), QMargins(1, 1, 1, 1));
}

TEST(FormHelpersTest, PasswordEye)
{
    QLineEdit edit;
    edit.setText(QStringLiteral("abc"));
    edit.setCursorPosition(0);
    // The action starts with an empty icon, so any icon checked below was set by the helpers.
    QAction *eye = edit.addAction(QIcon(), QLineEdit::TrailingPosition);
    initPasswordEyeAction(eye, true, true);
    EXPECT_TRUE(eye->isCheckable());
    // QIcon has no value equality, so icons are compared by rendering each at 20 x 20 into an
    // image. "closed" is the icon for a hidden password, "open" for a shown one.
    const QImage closed = passwordEyeIcon(true).pixmap(20, 20).toImage();
    const QImage open = passwordEyeIcon(false).pixmap(20, 20).toImage();
    ASSERT_FALSE(closed.isNull());
    ASSERT_FALSE(open.isNull());
    EXPECT_NE(closed, open);
    EXPECT_EQ(eye->icon().pixmap(20, 20).toImage(), closed);

    setPasswordVisible(&edit, eye, true);
    EXPECT_EQ(edit.echoMode(), QLineEdit::Normal);
    // Showing the password moves the cursor to the end of the text: position 0 becomes 3 for
    // "abc".
    EXPECT_EQ(edit.cursorPosition(), 3);
    EXPECT_EQ(eye->icon().pixmap(20, 20).toImage(), open);
    setPasswordVisible(&edit, eye, false);
    EXPECT_EQ(edit.echoMode(), QLineEdit::Password);
    EXPECT_EQ(eye->icon().pixmap(20, 20).toImage(), closed);
}

TEST(FormHelpersTest, TreeView)
{
    QTreeView view;
    // One call must set all five view properties checked below.
    initTreeView(&view);
    EXPECT_TRUE(view.uniformRowHeights());
    EXPECT_EQ(view.contextMenuPolicy(), Qt::CustomContextMenu);
    EXPECT_EQ(view.selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(view.selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(view.iconSize(), QSize(22, 22));
}

} // namespace
