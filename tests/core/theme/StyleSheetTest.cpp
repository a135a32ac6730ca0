// Loading and installing style sheets, the two builders, and the theme as a whole.
#include "TestSupport.h"

#include "halvex/core/StyleManager.h"
#include "halvex/core/StyleSheet.h"
#include "halvex/windows/LoginWnd.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QWidget>

#include <gtest/gtest.h>

#include <iostream>

namespace {

// Each test starts from, and leaves behind, an application without a sheet and with the
// style's own palette.
class StyleSheetTest : public ::testing::Test
{
protected:
    // The temporary folder is checked first because writeFile relies on it; clearing the sheet and
    // resetting the palette undoes what an earlier test or StyleManager::apply left on the
    // application.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        qApp->setStyleSheet(QString());
        QApplication::setPalette(QApplication::style()->standardPalette());
    }
    void TearDown() override
    {
        qApp->setStyleSheet(QString());
        QApplication::setPalette(QApplication::style()->standardPalette());
    }

    // Writes the bytes into the temporary folder and returns the path; a failed open is only a
    // non-fatal failure, and the path is still returned. The QFile closes when it goes out of
    // scope, so the bytes are on disk before the caller loads them.
    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // Removed with everything in it when the fixture is destroyed.
    QTemporaryDir dir_;
};

// Same colours in every group and role (QPalette's operator== also compares which roles
// were set explicitly, which installing a palette on the application changes).
bool sameColours(const QPalette &a, const QPalette &b)
{
    // Walks every group and role; the first differing colour is printed with its group and role
    // indices, and the walk stops there.
    for (int group = 0; group < QPalette::NColorGroups; ++group) {
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            const auto g = static_cast<QPalette::ColorGroup>(group);
            const auto r = static_cast<QPalette::ColorRole>(role);
            if (a.color(g, r) != b.color(g, r)) {
                std::cerr << "group " << group << " role " << role << ": " << a.color(g, r).name().toStdString()
                          << " != " << b.color(g, r).name().toStdString() << "\n";
                return false;
            }
        }
    }
    return true;
}

TEST_F(StyleSheetTest, ProgressBarStyle)
{
    QProgressBar bar;
    // The arguments map as the expected sheet shows: 8 to max-height, 4 to both border radii, 9 to
    // the font size, the first colour to the background and border, the second to the chunk, the
    // third to the text.
    const QString sheet = setProgressBarStyle(&bar, 8, 4, 9, QStringLiteral("#3C3D41"), QStringLiteral("#15B0BC"),
                                              QStringLiteral("#FFFFFF"));
    EXPECT_EQ(sheet, QStringLiteral("QProgressBar{font:9px;background:#3C3D41;max-height:8px;border-radius:4px;"
                                    "text-align:center;border:1px solid #3C3D41;color:#FFFFFF;}"
                                    "QProgressBar::chunk{border-radius:4px;background-color:#15B0BC;}"));
    // The builder both returns the sheet and installs it on the widget it was given.
    EXPECT_EQ(bar.styleSheet(), sheet);
}

TEST_F(StyleSheetTest, SliderStyleRulesForBothOrientations)
{
    struct Case {
        int groove;
        int handle;
        // Expected numbers: min size, groove radius, handle width, vertical handle
        // height, handle margin, handle radius.
        int minSize, grooveRadius, hWidth, vHeight, margin, handleRadius;
    };
    // From the groove g and handle h: min size 2g, groove radius g/2, handle width h, vertical
    // handle height h+1, margin (h/2)/2, handle radius h/2, all in integer division. For groove 5
    // and handle 15 that gives 10, 2, 15, 16, 3 and 7.
    const Case cases[] = {
        {4, 14, 8, 2, 14, 15, 3, 7},
        {4, 8, 8, 2, 8, 9, 2, 4},    // the PTZ speed slider
        {5, 15, 10, 2, 15, 16, 3, 7}, // odd sizes: integer halves, quarter = half / 2
        {1, 2, 2, 0, 2, 3, 0, 1},
    };
    // The handle rules are left open above and closed by the trailing brace here; the sixth
    // argument of setSliderStyle lands at stop 0.6 and the fifth at stop 0.8.
    const QString gradient = QStringLiteral(
        "background:qradialgradient(spread:pad,cx:0.5,cy:0.5,radius:0.5,fx:0.5,fy:0.5,stop:0.6 #IN,stop:0.8 #OUT);}");
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("groove %1 handle %2").arg(c.groove).arg(c.handle).toStdString());
        QSlider slider;
        const QString sheet = setSliderStyle(&slider, c.groove, c.handle, QStringLiteral("#G"), QStringLiteral("#F"),
                                             QStringLiteral("#OUT"), QStringLiteral("#IN"));
        const QString g = QString::number(c.groove);
        const QString r = QString::number(c.grooveRadius);
        // The two orientations swap the page colours: horizontal add-page takes the first colour
        // and sub-page the second, vertical the reverse.
        const QString expected =
            QStringLiteral("QSlider::horizontal{min-height:%1px;}").arg(c.minSize) +
            QStringLiteral("QSlider::groove:horizontal{background:#G;height:%1px;border-radius:%2px;}").arg(g, r) +
            QStringLiteral("QSlider::add-page:horizontal{background:#G;height:%1px;border-radius:%2px;}").arg(g, r) +
            QStringLiteral("QSlider::sub-page:horizontal{background:#F;height:%1px;border-radius:%2px;}").arg(g, r) +
            QStringLiteral("QSlider::handle:horizontal{width:%1px;margin-top:-%2px;margin-bottom:-%2px;border-radius:%3px;")
                .arg(c.hWidth).arg(c.margin).arg(c.handleRadius) +
            gradient + QStringLiteral("QSlider::vertical{min-width:%1px;}").arg(c.minSize) +
            QStringLiteral("QSlider::groove:vertical{background:#G;width:%1px;border-radius:%2px;}").arg(g, r) +
            QStringLiteral("QSlider::add-page:vertical{background:#F;width:%1px;border-radius:%2px;}").arg(g, r) +
            QStringLiteral("QSlider::sub-page:vertical{background:#G;width:%1px;border-radius:%2px;}").arg(g, r) +
            QStringLiteral("QSlider::handle:vertical{height:%1px;margin-left:-%2px;margin-right:-%2px;border-radius:%3px;")
                .arg(c.vHeight).arg(c.margin).arg(c.handleRadius) +
            gradient;
        EXPECT_EQ(sheet, expected);
        EXPECT_EQ(slider.styleSheet(), sheet);
    }
}

TEST_F(StyleSheetTest, LoadTrimsAndDetectsEncoding)
{
    // The non-ASCII comment makes a wrong encoding guess change the text, not just its padding.
    const QString text = QStringLiteral("/* 深色主题 */\nQLabel { color: #BDBDBD; }");
    // Leading newline and spaces, trailing newline and a tab-only line: the loader must trim all
    // of them.
    const QString utf8 = writeFile(QStringLiteral("plain.css"), ("\n  " + text + "\n\t\n").toUtf8());
    EXPECT_EQ(loadStyleSheet(utf8), text);

    // UTF-16 with a byte-order mark, as some editors save it.
    QByteArray utf16("\xFF\xFE", 2);
    const QString padded = QStringLiteral(" ") + text + QStringLiteral("\n");
    // The padded text adds a space and a newline, so trimming is checked after decoding as well.
    utf16.append(reinterpret_cast<const char *>(padded.utf16()), padded.size() * 2);
    EXPECT_EQ(loadStyleSheet(writeFile(QStringLiteral("utf16.css"), utf16)), text);

    // A file of whitespace only loads as an empty string.
    EXPECT_TRUE(loadStyleSheet(writeFile(QStringLiteral("blank.css"), " \n\t ")).isEmpty());
}

TEST_F(StyleSheetTest, MissingFileIsWarnedAndChangesNothing)
{
    const QString before = QStringLiteral("QLabel { color: #123456; }");
    // A non-empty sheet and a non-default palette are set first, so any change made by the failed
    // apply would show.
    qApp->setStyleSheet(before);
    QApplication::setPalette(QPalette(QColor(QStringLiteral("#405060"))));
    const QPalette palette = QApplication::palette(); // as the style polished it

    const QString missing = dir_.filePath(QStringLiteral("missing.css"));
    // Installed before the calls, so their warnings land in the capture.
    QtMessageCapture messages;
    EXPECT_TRUE(loadStyleSheet(missing).isEmpty());
    applyStyleSheet(missing);

    EXPECT_TRUE(messages.contains(QStringLiteral("Failed to open qss file:"))) << messages.all().join('\n').toStdString();
    // The warning must name the file it failed on.
    EXPECT_TRUE(messages.contains(missing));
    EXPECT_EQ(qApp->styleSheet(), before);
    EXPECT_TRUE(sameColours(QApplication::palette(), palette));
}

TEST_F(StyleSheetTest, PaletteComesFromTheFirstSixDigitColour)
{
    struct Case {
        const char *sheet;
        const char *paletteBase; // nullptr: the palette stays as it was
    };
    // In the fourth case #FFF has three digits, #ABCDEF follows "solid" rather than "color:" and
    // red is a name, so #202122 is the first match.
    const Case cases[] = {
        // "background-color:" counts: the regular expression looks for "color:" anywhere.
        {"QDialog { background-color: #232427; }\nQLabel { color: #BDBDBD; }", "#232427"},
        {"QLabel { color:#1a2B3c; } QPushButton { color: #FFFFFF; }", "#1a2b3c"},
        {"QLabel { color:\n\t #0F0F10; }", "#0f0f10"},
        // Short and named colours and a colour without "color:" do not count.
        {"QLabel { color: #FFF; border: 1px solid #ABCDEF; color: red; } QLineEdit { color: #202122; }", "#202122"},
        {"QLabel { color: red; }", nullptr},
    };
    const QPalette original = QApplication::palette();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sheet);
        QPalette expected;
        // The expected palette is whatever the application makes of a palette built from that
        // colour, read back after installing it.
        if (c.paletteBase) {
            // What the application makes of that colour (the style adjusts some roles).
            QApplication::setPalette(QPalette(QColor(QString::fromLatin1(c.paletteBase))));
            expected = QApplication::palette();
        }
        // Restored before each apply, so every case starts from the same palette and the last case
        // can expect it unchanged.
        QApplication::setPalette(original);
        // The same file name is reused; opening WriteOnly truncates the previous case's text.
        const QString path = writeFile(QStringLiteral("sheet.css"), QByteArray(c.sheet));
        applyStyleSheet(path);
        // The installed sheet is the file's text, trimmed.
        EXPECT_EQ(qApp->styleSheet(), QString::fromUtf8(c.sheet).trimmed());
        if (c.paletteBase) {
            EXPECT_TRUE(sameColours(QApplication::palette(), expected));
        } else {
            EXPECT_TRUE(sameColours(QApplication::palette(), original));
        }
    }
}

TEST_F(StyleSheetTest, ThemeInstallsTheDarkSheet)
{
    // The theme reads 0 both before and after the apply below.
    EXPECT_EQ(StyleManager::instance().theme(), 0);
    LogCapture log;
    QtMessageCapture messages;
    StyleManager::instance().apply(7); // the setting's value does not choose anything

    // Loaded through the same loader, so equality shows apply installs the loader's result
    // unchanged.
    const QString sheet = loadStyleSheet(QStringLiteral(":/qss/dark.css"));
    // Fails first if the resource cannot be read, so the comparisons below do not run against an
    // empty sheet.
    ASSERT_FALSE(sheet.isEmpty());
    EXPECT_EQ(qApp->styleSheet(), sheet);
    EXPECT_EQ(StyleManager::instance().imagePrefix(), QStringLiteral(":/qss/dark/"));
    EXPECT_EQ(StyleManager::instance().theme(), 0);
    // A dark palette: the window base of the sheet, light text on it.
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(QStringLiteral("#232427")));
    EXPECT_EQ(QApplication::palette().color(QPalette::WindowText), QColor(Qt::white));
    const auto lines = log.lines();
    // The line looks like "info|..." because LogCapture formats records as level, bar, message.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "info|Set style :/qss/dark.css"), lines.end());

    // Qt reports a sheet it cannot parse only when a widget is polished with it.
    QLabel label(QStringLiteral("x"));
    label.ensurePolished();
    EXPECT_FALSE(messages.contains(QStringLiteral("Could not parse"))) << messages.all().join('\n').toStdString();
}

// The main window's image buttons, keyed by object name: each state shows its own
// drawing (grey at rest, accent when checked; restore instead of maximise once the window
// sets the button's "restore"), at the sizes the sheet gives.
TEST_F(StyleSheetTest, MainWindowButtonsShowTheirStates)
{
    // SetUp cleared the sheet, so the dark sheet with its image rules has to be installed again.
    StyleManager::instance().apply(0);
    QWidget window;
    window.resize(400, 200);
    // Each button is a child of the window and is deleted with it; its object name selects the
    // sheet's rule for it.
    auto make = [&window](const char *name, QSize size) {
        auto *button = new QPushButton(&window);
        button->setObjectName(QLatin1String(name));
        button->resize(size);
        return button;
    };
    // The accent's share of a button's pixels.
    auto accentPixels = [](QPushButton *button) {
        const QImage image = button->grab().toImage();
        int accent = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // A pixel counts as accent when blue is above 150, green above 140 and red below
                // 80.
                accent += (c.blue() > 150 && c.green() > 140 && c.red() < 80) ? 1 : 0;
            }
        return accent;
    };
    window.show();

    for (const char *name : {"mainVideoChannel1Btn", "mainVideoChannel4Btn", "mainVideoChannel9Btn",
                             "mainVideoChannel16Btn", "mainVideoChannelFullBtn"}) {
        SCOPED_TRACE(name);
        QPushButton *grid = make(name, QSize(50, 30));
        grid->setCheckable(true);
        // Lets the new button be polished and laid out before the first grab.
        QApplication::processEvents();
        EXPECT_EQ(accentPixels(grid), 0) << "grey at rest";
        grid->setChecked(true);
        EXPECT_GT(accentPixels(grid), 20) << "accent when checked";
    }

    QPushButton *max = make("mainMaxBtn", QSize(18, 18));
    QApplication::processEvents();
    // The 18 by 18 minimum comes from the sheet's rule for this name.
    EXPECT_EQ(max->minimumSize(), QSize(18, 18));
    const QImage normal = max->grab().toImage();
    max->setProperty("restore", true);
    // Unpolishing and polishing again makes the style re-evaluate the sheet, so the rule keyed on
    // the new "restore" property takes effect.
    max->style()->unpolish(max);
    max->style()->polish(max);
    EXPECT_NE(max->grab().toImage(), normal) << "the restore drawing";

    QPushButton *prev = make("mainVideoPagePrevBtn", QSize(24, 24));
    QApplication::processEvents();
    const QImage enabled = prev->grab().toImage();
    prev->setEnabled(false);
    EXPECT_NE(prev->grab().toImage(), enabled) << "dimmed when there is no other page";

    auto *logo = new QLabel(&window);
    logo->setObjectName(QStringLiteral("mainLogoIco"));
    logo->ensurePolished();
    // This minimum size is set by the sheet, not by the code.
    EXPECT_EQ(logo->minimumSize(), QSize(198, 34));
}

// The dark look of the login window, sampled from a rendering of the real form.
TEST_F(StyleSheetTest, LoginWindowLooksDark)
{
    StyleManager::instance().apply(0);
    LoginWnd window;
    window.resize(690, 480);
    window.show();
    QApplication::processEvents();
    const QImage image = window.grab().toImage();
    // The pixel samples below assume the whole window was rendered at this size.
    ASSERT_EQ(image.size(), QSize(690, 480));

    auto *title = window.findChild<QWidget *>(QStringLiteral("loginTitleLayout"));
    auto *content = window.findChild<QWidget *>(QStringLiteral("loginContentLayout"));
    auto *loginBtn = window.findChild<QPushButton *>(QStringLiteral("loginLoginBtn"));
    auto *closeBtn = window.findChild<QPushButton *>(QStringLiteral("loginCloseBtn"));
    auto *logo = window.findChild<QWidget *>(QStringLiteral("loginLogoIco"));
    // Stops the test before any of these pointers is dereferenced when a name is not found.
    ASSERT_TRUE(title && content && loginBtn && closeBtn && logo);

    auto colourAt = [&](QWidget *widget, QPoint local) {
        // The image is of the whole window, so points local to a child are mapped into window
        // coordinates; the upper-case hex name matches the literals.
        return QColor(image.pixel(widget->mapTo(&window, local))).name(QColor::HexRgb).toUpper();
    };
    EXPECT_EQ(title->height(), 110);
    EXPECT_EQ(colourAt(title, QPoint(5, 5)), QStringLiteral("#37393D"));
    EXPECT_EQ(colourAt(content, QPoint(5, content->height() - 5)), QStringLiteral("#232427"));
    EXPECT_EQ(loginBtn->size(), QSize(340, 50));
    EXPECT_EQ(colourAt(loginBtn, QPoint(10, 25)), QStringLiteral("#15B0BC"));
    EXPECT_EQ(closeBtn->size(), QSize(12, 12));
    for (const char *name : {"loginCorpIdEdit", "loginAccountEdit", "loginPasswordEdit"}) {
        auto *edit = window.findChild<QWidget *>(QLatin1String(name));
        ASSERT_NE(edit, nullptr) << name;
        EXPECT_EQ(edit->size(), QSize(340, 46)) << name;
        EXPECT_EQ(colourAt(edit, QPoint(0, 20)), QStringLiteral("#6F6F6F")) << name; // the border
        EXPECT_EQ(colourAt(edit, QPoint(4, 4)), QStringLiteral("#313235")) << name;
    }
    // At least, not equal: the layout may give the logo more room than its minimum.
    EXPECT_GE(logo->width(), 238);
    EXPECT_GE(logo->height(), 68);

    // The logo and the close cross are drawn: some pixels differ from the title colour.
    auto differsFromTitle = [&](QWidget *widget) {
        // The widget's rectangle in window coordinates; the loops include bottom() and right(),
        // the last row and column inside it.
        const QRect area(widget->mapTo(&window, QPoint(0, 0)), widget->size());
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                if (QColor(image.pixel(x, y)) != QColor(QStringLiteral("#37393D")))
                    return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(differsFromTitle(logo));
    EXPECT_TRUE(differsFromTitle(closeBtn));
}

} // namespace
