// The self-painted push button: its layout of text and image, hover, the properties the
// style sheet sets, and the background it paints.
#include "WidgetTestSupport.h"

#include "halvex/core/StyleManager.h"
#include "halvex/widgets/PushButton.h"

#include <QFontMetrics>
#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

namespace {

// Builds the full path of a theme image under StyleManager's current prefix.
QString image(const char *name)
{
    return StyleManager::instance().imagePrefix() + QLatin1String(name);
}

TEST(PushButtonTest, LayoutTable)
{
    const QString forward = image("forward.png"); // 16 x 16
    // One layout case: the button width, its text, whether an image is set and on which side, and
    // the space and paddings in px.
    struct Case {
        const char *name;
        int width;
        QString text;
        bool withImage;
        bool textLeft;
        int space, left, right;
    } const cases[] = {
        {"image then text, 71 px, space 6, paddings 2", 71, QStringLiteral("15秒"), true, false, 6, 2, 2},
        {"text then image", 71, QStringLiteral("15秒"), true, true, 6, 2, 2},
        {"text alone", 71, QStringLiteral("回放"), false, true, 6, 2, 2},
        {"image alone", 40, QString(), true, false, 6, 3, 0},
        {"wider than the room", 30, QStringLiteral("切换到实时预览"), true, false, 6, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PushButton button;
        button.resize(c.width, 40);
        button.setText(c.text);
        if (c.withImage)
            button.setImg(forward);
        button.setTextLeft(c.textLeft);
        button.setSpace(c.space);
        button.setLeftPadding(c.left);
        button.setRightPadding(c.right);
        // grab paints the button; textPos and imagePos are then read back as the positions that
        // paint laid out.
        button.grab();

        const QFontMetrics fm(button.font());
        const bool hasText = !c.text.isEmpty();
        const int textW = hasText ? fm.horizontalAdvance(c.text) : 0;
        const int textH = fm.boundingRect(c.text).height();
        const int imgW = c.withImage ? 16 : 0;
        // The space counts only when both text and image are present.
        const int total = textW + imgW + (hasText && c.withImage ? c.space : 0);
        // Content is centred between the paddings using integer division. For "image alone", 40 px
        // wide with paddings 3 and 0: 3 + (37 - 16) / 2 = 13.
        const int start = c.left + (c.width - c.right - c.left - total) / 2;
        int textX = hasText ? start : 0;
        int imageX = c.withImage ? start : 0;
        // With both present, the first item sits at start and the second follows after the first
        // one's width plus the space.
        if (hasText && c.withImage) {
            if (c.textLeft)
                imageX = start + textW + c.space;
            else
                textX = start + imgW + c.space;
        }
        const int contentH = std::max(c.withImage ? 16 : 0, hasText ? textH : 0);
        const int top = (40 - contentH) / 2;
        // Content is centred vertically in the 40 px height. The text y is its baseline: one
        // ascent below the top of the text box, with that box centred within the content height.
        EXPECT_EQ(button.textPos(), QPoint(textX, top + fm.ascent() + (contentH - textH) / 2));
        EXPECT_EQ(button.imagePos(), QPoint(imageX, top + (contentH - (c.withImage ? 16 : 0)) / 2));
        if (std::string(c.name) == "wider than the room") {
            // Content wider than the room starts left of the left padding rather than being held
            // to it.
            EXPECT_LT(start, c.left);
        }
    }
}

TEST(PushButtonTest, HoverWithoutHoverImageLaysOutTextAlone)
{
    PushButton button;
    button.resize(71, 40);
    button.setText(QStringLiteral("下载"));
    button.setImg(image("download_small.png"));
    button.setLeftPadding(2);
    button.setRightPadding(2);
    // While hovered with no hover image set, the image is left out and the text is centred alone
    // in the 67 px between the 2 px paddings.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(&button, &enter);
    ASSERT_TRUE(button.isHovered());
    button.grab();
    const QFontMetrics fm(button.font());
    EXPECT_EQ(button.textPos().x(), 2 + (67 - fm.horizontalAdvance(button.text())) / 2);
    EXPECT_EQ(button.imagePos().x(), 0);

    button.setHoverImg(image("download_small_hover.png"));
    button.grab();
    // Once a hover image exists, the hovered layout includes it: 16 px plus the 2 px space the
    // button has when no space is set.
    EXPECT_EQ(button.textPos().x(), 2 + (67 - (fm.horizontalAdvance(button.text()) + 16 + 2)) / 2);
}

TEST(PushButtonTest, DisabledIgnoresEnterAndLeave)
{
    PushButton button;
    QEvent enter(QEvent::Enter);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &enter);
    EXPECT_TRUE(button.isHovered());
    // enable(false) both disables the button and clears hover, and a later Enter is ignored.
    button.enable(false);
    EXPECT_FALSE(button.isHovered());
    EXPECT_FALSE(button.isEnabled());
    QApplication::sendEvent(&button, &enter);
    EXPECT_FALSE(button.isHovered());
    button.enable(true);
    // With hover turned off, Enter is ignored as well.
    button.setHoverEnabled(false);
    QApplication::sendEvent(&button, &enter);
    EXPECT_FALSE(button.isHovered());
    button.setHoverEnabled(true);
    QApplication::sendEvent(&button, &enter);
    // Plain setEnabled(false) leaves hover as it was, and a Leave while disabled is ignored.
    button.setEnabled(false);
    QApplication::sendEvent(&button, &leave);
    EXPECT_TRUE(button.isHovered()); // a disabled button keeps what it had
}

TEST(PushButtonTest, StyleSheetSetsTheFifteenProperties)
{
    PushButton button;
    button.setObjectName(QStringLiteral("mainVideoSwitchBtn"));
    button.setStyleSheet(QStringLiteral(
        "#mainVideoSwitchBtn { qproperty-textLeft: false; qproperty-bgColor: #102030; qproperty-bgHoverColor: #405060;"
        " qproperty-borderColor: #708090; qproperty-borderRadius: 0; qproperty-fontColor: #A0B0C0;"
        " qproperty-fontHoverColor: #D0E0F0; qproperty-fontSize: 16; qproperty-fontWeight: 75; qproperty-space: 6;"
        " qproperty-img: \":/qss/dark/switch.png\"; qproperty-hoverImg: \":/qss/dark/switch_hover.png\";"
        " qproperty-leftPadding: 3; qproperty-rightPadding: 4; qproperty-rectVisible: false; }"));
    // The qproperty- entries are applied when the style sheet is polished; ensurePolished forces
    // that now instead of waiting for show.
    button.ensurePolished();
    EXPECT_FALSE(button.textLeft());
    EXPECT_EQ(button.bgColor(), QColor(0x10, 0x20, 0x30));
    EXPECT_EQ(button.bgHoverColor(), QColor(0x40, 0x50, 0x60));
    EXPECT_EQ(button.borderColor(), QColor(0x70, 0x80, 0x90));
    EXPECT_EQ(button.borderRadius(), 0);
    EXPECT_EQ(button.fontColor(), QColor(0xA0, 0xB0, 0xC0));
    EXPECT_EQ(button.fontHoverColor(), QColor(0xD0, 0xE0, 0xF0));
    EXPECT_EQ(button.fontSize(), 16);
    EXPECT_EQ(button.fontWeight(), 75);
    EXPECT_EQ(button.space(), 6);
    EXPECT_EQ(button.img(), QStringLiteral(":/qss/dark/switch.png"));
    EXPECT_EQ(button.hoverImg(), QStringLiteral(":/qss/dark/switch_hover.png"));
    EXPECT_EQ(button.leftPadding(), 3);
    EXPECT_EQ(button.rightPadding(), 4);
    EXPECT_FALSE(button.rectVisible());
}

TEST(PushButtonTest, BackgroundPaint)
{
    struct Case {
        const char *name;
        QColor bg;
        int radius;
        bool rectVisible;
        bool filled;
    } const cases[] = {
        {"rounded default", QColor(49, 50, 53), 4, true, true},
        {"square", QColor(200, 10, 10), 0, true, true},
        {"square, not visible", QColor(200, 10, 10), 0, false, false},
        {"transparent colour", QColor(Qt::transparent), 4, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PushButton button;
        button.resize(40, 20);
        button.setBgColor(c.bg);
        button.setBorderRadius(c.radius);
        button.setRectVisible(c.rectVisible);
        // The button renders onto a transparent ARGB canvas, so an unpainted centre reads alpha 0.
        QImage canvas(40, 20, QImage::Format_ARGB32);
        canvas.fill(Qt::transparent);
        button.render(&canvas, QPoint(), QRegion(), QWidget::RenderFlags());
        const QColor centre = canvas.pixelColor(20, 10);
        // Filled cases must show the exact background colour at the centre. A hidden rectangle or
        // a transparent colour leaves the centre untouched.
        if (c.filled)
            EXPECT_EQ(centre, c.bg);
        else
            EXPECT_EQ(centre.alpha(), 0);
    }
}

} // namespace

namespace {

// Counts the paints a widget receives.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // Returning false lets the paint still reach the button.
        return false;
    }
};

TEST(PushButtonTest, EqualValuesDoNotRepaintButSetImgDoes)
{
    PushButton button;
    button.resize(60, 30);
    button.show();
    // The paint from show is processed before the counter is installed, so it is not counted.
    QCoreApplication::processEvents();
    PaintCounter counter;
    button.installEventFilter(&counter);

    // These equal the values the button starts with, so none of them schedules a paint.
    button.setFontSize(14);
    button.setBgColor(QColor(49, 50, 53));
    button.setSpace(2);
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.paints, 0);

    // Each setImg repaints once, even when the path has not changed.
    button.setImg(image("forward.png"));
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.paints, 1);
    button.setImg(image("forward.png")); // the same path reloads and repaints
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.paints, 2);
    button.setHoverImg(image("forward_hover.png")); // no repaint of its own
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.paints, 2);
    // A changed font size repaints.
    button.setFontSize(16);
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.paints, 3);
}

} // namespace
