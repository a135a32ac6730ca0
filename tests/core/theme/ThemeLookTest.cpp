// What the dark theme draws for states the sheet has to spell out: radio buttons at rest,
// under the mouse, checked and disabled; the branch area of a selected tree row; and
// placeholder texts, dimmer than typed text. Sampled from renderings under the real sheet.
#include "halvex/core/StyleManager.h"
#include "halvex/windows/LoginWnd.h"
#include "halvex/windows/LoopVideoSettingWnd.h"
#include "halvex/windows/MFAWnd.h"

#include <QApplication>
#include <QHoverEvent>
#include <QImage>
#include <QLineEdit>
#include <QPalette>
#include <QRadioButton>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTreeView>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

class ThemeLookTest : public ::testing::Test
{
protected:
    void SetUp() override { StyleManager::instance().apply(0); }
    void TearDown() override
    {
        qApp->setStyleSheet(QString());
        QApplication::setPalette(QApplication::style()->standardPalette());
    }
};

// The theme's accent (#15B0BC and its hover #1AC8D5), as in the sheet's images.
bool isAccent(const QColor &c)
{
    return c.blue() > 150 && c.green() > 140 && c.red() < 80;
}

int countPixels(const QImage &image, const QRect &area, const std::function<bool(const QColor &)> &match)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += match(image.pixelColor(x, y)) ? 1 : 0;
    return count;
}

int channelDistance(const QColor &a, const QColor &b)
{
    return qMax(qAbs(a.red() - b.red()), qMax(qAbs(a.green() - b.green()), qAbs(a.blue() - b.blue())));
}

struct RadioCase {
    const char *name;
    bool checked;
    bool hovered;
    bool enabled;
    bool accent; // the indicator shows the accent
};

// Each state of a radio button's indicator is visible against the window: a ring at
// rest, the accent ring under the mouse, an accent disc when checked, greyed when
// disabled; unchecked and checked never look alike.
TEST_F(ThemeLookTest, RadioIndicatorsShowEveryState)
{
    const RadioCase cases[] = {
        {"unchecked", false, false, true, false},   {"unchecked, hovered", false, true, true, true},
        {"checked", true, false, true, true},       {"checked, hovered", true, true, true, true},
        {"unchecked, disabled", false, false, false, false}, {"checked, disabled", true, false, false, false},
    };
    QImage previous;
    for (const RadioCase &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.resize(200, 50);
        auto *radio = new QRadioButton(QStringLiteral("按设备轮播"), &window);
        radio->setGeometry(10, 10, 150, 30);
        radio->setChecked(c.checked);
        radio->setEnabled(c.enabled);
        window.show();
        QApplication::processEvents();
        if (c.hovered) {
            radio->setAttribute(Qt::WA_UnderMouse);
            QHoverEvent enter(QEvent::HoverEnter, QPointF(8, 15), QPointF(-1, -1));
            QApplication::sendEvent(radio, &enter);
        }
        QStyleOptionButton option;
        option.initFrom(radio);
        const QRect indicator = radio->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, radio);
        ASSERT_EQ(indicator.size(), QSize(16, 16));
        const QImage image = radio->grab().toImage();
        // The corner of the indicator's square lies outside its circle: the window shows.
        const QColor background = image.pixelColor(indicator.topLeft());
        const int visible = countPixels(image, indicator,
                                        [&](const QColor &p) { return channelDistance(p, background) > 24; });
        EXPECT_GT(visible, 100) << "the indicator stands out from the window";
        const int accent = countPixels(image, indicator, isAccent);
        if (c.accent) {
            EXPECT_GT(accent, c.checked ? 100 : 20);
        } else {
            EXPECT_EQ(accent, 0);
        }
        const QImage drawn = image.copy(indicator);
        if (!previous.isNull()) {
            EXPECT_NE(drawn, previous) << "looks like the state before it";
        }
        previous = drawn;
    }
}

// The selected row's branch area (left of the item) has the row's selection colour, not
// the palette's highlight.
TEST_F(ThemeLookTest, SelectedRowsBranchAreaLooksLikeTheRow)
{
    QStandardItemModel model;
    auto *store = new QStandardItem(QStringLiteral("门店"));
    store->appendRow(new QStandardItem(QStringLiteral("摄像机 1")));
    store->appendRow(new QStandardItem(QStringLiteral("摄像机 2")));
    model.appendRow(store);
    QTreeView view;
    view.setHeaderHidden(true);
    view.setModel(&model);
    view.resize(300, 200);
    view.expandAll();
    view.show();
    QApplication::processEvents();

    for (const QModelIndex &row : {model.index(0, 0), model.index(1, 0, model.index(0, 0))}) {
        SCOPED_TRACE(row.data().toString().toStdString());
        view.setCurrentIndex(row);
        QApplication::processEvents();
        const QImage image = view.viewport()->grab().toImage();
        const QRect item = view.visualRect(row);
        ASSERT_GT(item.left(), 4);
        const QColor selected = image.pixelColor(item.right() - 3, item.top() + 2);
        EXPECT_EQ(selected, QColor(0x31, 0x32, 0x35));
        const QColor branch = image.pixelColor(2, item.top() + 2);
        EXPECT_EQ(branch, selected);
        EXPECT_NE(branch, view.palette().color(QPalette::Highlight));
    }
}

// The brightest pixel that `change` makes differ in the field's rendering: the pixels of
// the text it shows, without the frame and the icons around it.
QColor brightestChanged(QLineEdit *field, const std::function<void()> &change, const std::function<void()> &undo)
{
    const QImage before = field->grab().toImage();
    change();
    const QImage after = field->grab().toImage();
    undo();
    QColor best(Qt::black);
    for (int y = 0; y < after.height(); ++y)
        for (int x = 0; x < after.width(); ++x)
            if (after.pixel(x, y) != before.pixel(x, y) && after.pixelColor(x, y).lightness() > best.lightness())
                best = after.pixelColor(x, y);
    return best;
}

struct PlaceholderCase {
    const char *window;
    const char *field;
    const char *placeholder;
};

// Placeholders in the real forms are drawn in the theme's dim colour, not as bright as
// typed text, whatever colour the sheet gives the field's text.
TEST_F(ThemeLookTest, PlaceholdersAreDimmerThanText)
{
    const PlaceholderCase cases[] = {
        {"login", "loginCorpIdEdit", "企业号"},
        {"login", "loginPasswordEdit", "密码"},
        {"mfa", "mfaTotpLineEdit", "请输入6位动态数字安全码"},
        {"loop", "loopVideoSettingLeftSearchEdt", "搜索关键字"},
        {"plain", "keyword", "请输入内容"},
    };
    const QColor placeholder(QString::fromLatin1(StyleManager::kPlaceholderColor));
    for (const PlaceholderCase &c : cases) {
        SCOPED_TRACE(c.field);
        std::unique_ptr<QWidget> window;
        const QString kind = QLatin1String(c.window);
        if (kind == QLatin1String("login"))
            window = std::make_unique<LoginWnd>();
        else if (kind == QLatin1String("mfa"))
            window = std::make_unique<MFAWnd>();
        else if (kind == QLatin1String("loop"))
            window = std::make_unique<LoopVideoSettingWnd>();
        else {
            window = std::make_unique<QWidget>();
            auto *edit = new QLineEdit(window.get());
            edit->setObjectName(QLatin1String(c.field));
            edit->setPlaceholderText(QString::fromUtf8(c.placeholder));
            edit->setGeometry(10, 10, 261, 40);
        }
        window->show();
        QApplication::processEvents();
        auto *field = window->findChild<QLineEdit *>(QLatin1String(c.field));
        ASSERT_NE(field, nullptr);
        ASSERT_EQ(field->placeholderText(), QString::fromUtf8(c.placeholder));
        field->clear();
        field->clearFocus();
        window->setFocus();
        QApplication::processEvents();

        const QPalette palette = field->palette();
        EXPECT_EQ(palette.color(QPalette::Active, QPalette::PlaceholderText), placeholder);
        EXPECT_EQ(palette.color(QPalette::Disabled, QPalette::PlaceholderText), placeholder);
        EXPECT_NE(palette.color(QPalette::PlaceholderText), palette.color(QPalette::Text));

        const QString text = field->placeholderText();
        field->setPlaceholderText(QString());
        const QColor shownPlaceholder = brightestChanged(
            field, [&] { field->setPlaceholderText(text); }, [] {});
        field->setPlaceholderText(QString());
        const QColor shownTyped = brightestChanged(
            field, [&] { field->setText(text); }, [&] { field->clear(); });
        field->setPlaceholderText(text);
        EXPECT_NE(shownPlaceholder, QColor(Qt::black)) << "the placeholder is drawn";
        EXPECT_LE(shownPlaceholder.lightness(), placeholder.lightness() + 4) << shownPlaceholder.name().toStdString();
        EXPECT_GT(shownTyped.lightness(), shownPlaceholder.lightness() + 40) << shownTyped.name().toStdString();

        // A sheet set later on the field itself does not bring the bright placeholder back.
        field->clear();
        field->setStyleSheet(QStringLiteral("color: #FFFFFF;"));
        QApplication::processEvents();
        EXPECT_EQ(field->palette().color(QPalette::PlaceholderText), placeholder);
    }
}

} // namespace
