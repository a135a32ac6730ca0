// PTZ panel, direction pad and preset dialog, offscreen, with the panel's camera actions
// recorded by an injected backend in place of the video engine.
#include "halvex/core/StyleManager.h"
#include "halvex/widgets/PresetAddWnd.h"
#include "halvex/widgets/PtzDirectionWidget.h"
#include "halvex/widgets/PtzWidget.h"
#include "tests/WaitScale.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace {

// One backend call as the recorder stores it: the operation name, the target window, up to two
// integers and a text. A bool argument lands in a as 0 or 1. Equality compares all five fields, so
// an expectation has to match the window and every argument.
struct Call {
    QString op;
    QWidget *window;
    int a;
    int b;
    QString text;
    bool operator==(const Call &o) const
    {
        return op == o.op && window == o.window && a == o.a && b == o.b && text == o.text;
    }
};

// Lets gtest print a Call in failure messages, in the form op(window,a,b,'text').
std::ostream &operator<<(std::ostream &os, const Call &c)
{
    return os << c.op.toStdString() << "(" << c.window << "," << c.a << "," << c.b << ",'" << c.text.toStdString()
              << "')";
}

class Recorder : public PtzBackend {
public:
    void ptzTurn(QWidget *w, int c, int s) override { calls.push_back({"turn", w, c, s, {}}); }
    void ptzFocus(QWidget *w, bool n, int s) override { calls.push_back({"focus", w, n, s, {}}); }
    void ptzZoom(QWidget *w, bool i, int s) override { calls.push_back({"zoom", w, i, s, {}}); }
    void getPreset(QWidget *w) override { calls.push_back({"get", w, 0, 0, {}}); }
    void addPreset(QWidget *w, int i, const QString &n) override { calls.push_back({"add", w, i, 0, n}); }
    void delPreset(QWidget *w, int i) override { calls.push_back({"del", w, i, 0, {}}); }
    void toPreset(QWidget *w, int i) override { calls.push_back({"to", w, i, 0, {}}); }
    void setPtzHighParam(QWidget *w, int c, int p, const QString &t) override { calls.push_back({"high", w, c, p, t}); }
    bool hasPtzPreset() const override { return presetRight; }

    // Counts exact matches only, so a call to another window or at another speed is not counted.
    int count(const Call &c) const { return int(std::count(calls.begin(), calls.end(), c)); }

    std::vector<Call> calls;
    bool presetRight = true;
};

// Runs the event loop until `done` holds, at most `ms` milliseconds.
bool waitFor(const std::function<bool()> &done, int ms = 3000)
{
    QElapsedTimer t;
    t.start();
    // The limit goes through scaledMs, so slow runners get a longer wait. done() is checked once
    // more after the loop, so a condition met on the last pass still counts.
    while (!done() && t.elapsed() < halvextest::scaledMs(ms))
        QTest::qWait(10);
    return done();
}

void press(QWidget *w, QPoint pos)
{
    // The press is delivered straight to the widget with sendEvent, not through the window system.
    // The position is therefore in the widget's own coordinates, and no real mouse grab takes
    // place.
    QMouseEvent e(QEvent::MouseButtonPress, pos, w->mapToGlobal(pos), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

void release(QWidget *w, QPoint pos)
{
    // The release reports NoButton as the buttons still held, as a real left-button release would.
    QMouseEvent e(QEvent::MouseButtonRelease, pos, w->mapToGlobal(pos), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

class PtzPanel : public ::testing::Test {
protected:
    // Each test gets a fresh panel, shown at 300x434, with tileA as its current window.
    void SetUp() override
    {
        panel = std::make_unique<PtzWidget>(nullptr, &backend);
        panel->resize(300, 434);
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        pad = panel->findChild<PtzDirectionWidget *>("ptzDirectionWidget");
        ASSERT_NE(pad, nullptr);
        panel->setCurrentWidget(&tileA);
        // The log is cleared after setCurrentWidget so that anything the setup itself sent stays
        // out of the counts.
        backend.calls.clear();
    }
    // Finds a panel child by object name, or returns null if there is none.
    template <class T> T *child(const char *name) { return panel->findChild<T *>(name); }

    Recorder backend;
    QWidget tileA, tileB;
    std::unique_ptr<PtzWidget> panel;
    PtzDirectionWidget *pad = nullptr;
};

// A point on the pad's left arrow inside its 92x92 area; PtzPad.SizeAndArrows expects this point
// to report direction 1.
const QPoint kLeftArrow(8, 46);

TEST_F(PtzPanel, HoldSendsAtOnceAndEvery500msReleaseStopsOnce)
{
    press(pad, kLeftArrow);
    // The pad reports its direction while painting, so every press and release is followed by a
    // repaint before the backend is checked.
    pad->repaint();
    // The first turn goes out on the press itself, at speed 5, which is the slider's value before
    // the test moves it.
    ASSERT_EQ(backend.count({"turn", &tileA, 2, 5, {}}), 1);
    child<QSlider>("ptzSpeedSlider")->setValue(9);
    // While the arrow is held the command repeats, and a repeat picks up the new slider value 9.
    ASSERT_TRUE(waitFor([&] { return backend.count({"turn", &tileA, 2, 9, {}}) >= 1; }));
    pad->repaint();  // a repaint while held emits the same direction: nothing new is sent
    release(pad, kLeftArrow);
    pad->repaint();
    // The release sends turn(18, 0) to the same window exactly once.
    EXPECT_EQ(backend.count({"turn", &tileA, 18, 0, {}}), 1);
    EXPECT_FALSE(panel->isTurning());
    // Centre press after a stop sends nothing.
    const size_t before = backend.calls.size();
    press(pad, QPoint(46, 46));
    pad->repaint();
    release(pad, QPoint(46, 46));
    EXPECT_EQ(backend.calls.size(), before);
}

TEST_F(PtzPanel, TileSwitchWhileTurningStopsTheOldCamera)
{
    press(pad, kLeftArrow);
    pad->repaint();
    // Switching tiles while the arrow is held stops the old window at once, not at the release.
    panel->setCurrentWidget(&tileB);
    EXPECT_EQ(backend.count({"turn", &tileA, 18, 0, {}}), 1);
    EXPECT_FALSE(panel->isTurning());
    const size_t stopAt = backend.calls.size();
    // Within the 500 ms of the next repeat: nothing more reaches the old camera.
    QTest::qWait(600);
    release(pad, kLeftArrow);
    pad->repaint();
    for (size_t i = stopAt; i < backend.calls.size(); ++i)
        EXPECT_NE(backend.calls[i].window, &tileA) << backend.calls[i];
}

TEST_F(PtzPanel, FocusAndZoomStopsGoToTheWindowTheyStartedOn)
{
    // Focus and zoom start on whichever window is current at the click. Their turn(18, 0) stop
    // comes later from a single-shot timer, and it must reach the window the action started on
    // even after a tile switch.
    child<QPushButton>("ptzFocusIncBtn")->click();
    panel->setCurrentWidget(&tileB);
    child<QPushButton>("ptzZoomDecBtn")->click();
    ASSERT_TRUE(waitFor([&] { return backend.count({"turn", &tileB, 18, 0, {}}) == 1; }));
    ASSERT_TRUE(waitFor([&] { return backend.count({"turn", &tileA, 18, 0, {}}) == 1; }));
    EXPECT_EQ(backend.count({"focus", &tileA, 1, 5, {}}), 1);
    EXPECT_EQ(backend.count({"zoom", &tileB, 0, 5, {}}), 1);
    // The single shots free themselves.
    EXPECT_TRUE(waitFor([&] { return panel->findChildren<QTimer *>().size() == 1; }));
}

TEST_F(PtzPanel, PadHiddenDisabledOrUngrabbedWhileHeldCountsAsRelease)
{
    // Three ways the pad can lose a held press. Each one must end the turn and send exactly one
    // stop.
    const std::vector<std::function<void()>> losses = {
        [&] { pad->setEnabled(false); },
        [&] { pad->hide(); },
        [&] {
            QEvent e(QEvent::UngrabMouse);
            QApplication::sendEvent(pad, &e);
        },
    };
    for (size_t i = 0; i < losses.size(); ++i) {
        // The pad is re-enabled, shown and the log cleared before each case, because the previous
        // case left the pad disabled or hidden.
        pad->setEnabled(true);
        pad->show();
        backend.calls.clear();
        press(pad, kLeftArrow);
        pad->repaint();
        ASSERT_TRUE(panel->isTurning()) << i;
        losses[i]();
        EXPECT_FALSE(panel->isTurning()) << i;
        EXPECT_FALSE(pad->isPressed()) << i;
        EXPECT_EQ(backend.count({"turn", &tileA, 18, 0, {}}), 1) << i;
    }
}

TEST_F(PtzPanel, PresetListAddDeleteGoToAndStaleTable)
{
    // Only named presets become rows, so these four entries, two of them with empty names, give
    // two rows.
    panel->onPresetChanged(&tileA, {{1, "gate"}, {2, ""}, {3, ""}, {4, "yard"}});
    auto *list = child<QListWidget>("ptzPresetListWidget");
    ASSERT_EQ(list->count(), 2);
    panel->onPresetChanged(&tileB, {{9, "other"}});  // not the current window
    EXPECT_EQ(list->count(), 2);

    child<QPushButton>("ptzDelPresetBtn")->click();  // no row yet
    child<QPushButton>("ptzTurnPresetBtn")->click();
    EXPECT_TRUE(backend.calls.empty());

    // The new name goes into the first entry with an empty name, here number 2. A getPreset
    // follows to refresh the table.
    panel->onPresetNameAdd("door");
    EXPECT_EQ(backend.count({"add", &tileA, 2, 0, "door"}), 1);
    EXPECT_EQ(backend.count({"get", &tileA, 0, 0, {}}), 1);

    // In this table every entry is named and number 3 is absent, so there is no slot left to add
    // into.
    panel->onPresetChanged(&tileA, {{1, "gate"}, {2, "door"}, {4, "yard"}});
    backend.calls.clear();
    panel->onPresetNameAdd("full");  // no free slot
    EXPECT_TRUE(backend.calls.empty());

    list->setCurrentRow(1);
    // The click signal is emitted by hand because setCurrentRow does not emit itemClicked. Row 1
    // is the second named preset, number 2.
    emit list->itemClicked(list->item(1));
    child<QPushButton>("ptzTurnPresetBtn")->click();
    EXPECT_EQ(backend.count({"to", &tileA, 2, 0, {}}), 1);

    // A tile switch must not leave the old camera's numbering behind the new list.
    panel->setCurrentWidget(&tileB);
    // After the switch no row is selected and both tables stay empty until the new window's table
    // arrives, so delete and go-to send nothing.
    EXPECT_EQ(panel->selectedRow(), -1);
    EXPECT_TRUE(panel->allPresets().isEmpty());
    EXPECT_TRUE(panel->namedPresets().isEmpty());
    backend.calls.clear();
    child<QPushButton>("ptzDelPresetBtn")->click();
    child<QPushButton>("ptzTurnPresetBtn")->click();
    EXPECT_TRUE(backend.calls.empty());

    panel->onPresetChanged(&tileB, {{5, "b5"}, {6, "b6"}});
    emit list->itemClicked(list->item(0));
    // Deleting clears the selection and the named table, so a second delete before the next
    // onPresetChanged sends nothing.
    child<QPushButton>("ptzDelPresetBtn")->click();
    EXPECT_EQ(backend.count({"del", &tileB, 5, 0, {}}), 1);
    EXPECT_EQ(panel->selectedRow(), -1);
    EXPECT_TRUE(panel->namedPresets().isEmpty());
    backend.calls.clear();
    child<QPushButton>("ptzDelPresetBtn")->click();  // again before the new table: nothing
    EXPECT_TRUE(backend.calls.empty());
}

// One advanced-line case: the typed text, what hasPtzPreset answers, whether the panel should
// send, and the expected command, parameter and text.
struct HighCase {
    const char *input;
    bool right;
    bool sent;
    int command;
    int parameter;
    const char *text;
};

TEST_F(PtzPanel, AdvancedLine)
{
    // The cases trace these rules. The line is trimmed and split on colons. Two parts give a
    // command and a parameter, three parts add a text, and four parts keep an empty text. A single
    // part, a non-number or a blank line sends nothing. With hasPtzPreset false, commands 15, 16
    // and 17 are refused while command 3 still goes out.
    const HighCase cases[] = {
        {"3:45", true, true, 3, 45, ""},
        {"3:45:abc", true, true, 3, 45, "abc"},
        {"3:45:a:b", true, true, 3, 45, ""},
        {" 3:45 ", true, true, 3, 45, ""},
        {"3", true, false, 0, 0, ""},
        {"x:1", true, false, 0, 0, ""},
        {"3:y", true, false, 0, 0, ""},
        {"", true, false, 0, 0, ""},
        {"   ", true, false, 0, 0, ""},
        {"16:2:x", false, false, 0, 0, ""},
        {"15:2", false, false, 0, 0, ""},
        {"17:2", false, false, 0, 0, ""},
        {"16:2:x", true, true, 16, 2, "x"},
        {"3:45", false, true, 3, 45, ""},
    };
    auto *edit = child<QLineEdit>("ptzHighEdit");
    for (const HighCase &c : cases) {
        backend.calls.clear();
        backend.presetRight = c.right;
        edit->setText(c.input);
        child<QPushButton>("ptzHighBtn")->click();
        if (c.sent) {
            // A sent line gives exactly two calls: setPtzHighParam, then getPreset on the same
            // window.
            ASSERT_EQ(backend.calls.size(), 2u) << c.input;
            EXPECT_EQ(backend.calls[0], (Call{"high", &tileA, c.command, c.parameter, c.text})) << c.input;
            EXPECT_EQ(backend.calls[1], (Call{"get", &tileA, 0, 0, {}})) << c.input;
        } else {
            EXPECT_TRUE(backend.calls.empty()) << c.input;
        }
        // The edit keeps its text whether or not anything was sent.
        EXPECT_EQ(edit->text(), QString(c.input));
    }
}

TEST(PtzPad, SizeAndArrows)
{
    PtzDirectionWidget pad;
    // The pad asks for 92x92 as both its preferred and its minimum size.
    EXPECT_EQ(pad.sizeHint(), QSize(92, 92));
    EXPECT_EQ(pad.minimumSizeHint(), QSize(92, 92));
    pad.resize(92, 92);
    pad.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pad));
    std::vector<int> got;
    QObject::connect(&pad, &PtzDirectionWidget::direction, [&](int v) { got.push_back(v); });
    const std::pair<QPoint, int> points[] = {
        {{8, 46}, 1}, {{84, 46}, 3}, {{46, 8}, 2}, {{46, 84}, 4}, {{46, 46}, 0}};
    for (const auto &p : points) {
        got.clear();
        press(&pad, p.first);
        pad.repaint();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), p.second) << p.first.x() << "," << p.first.y();
        // grab paints the pressed state for each point; only the size of the result is checked.
        const QImage img = pad.grab().toImage();
        EXPECT_EQ(img.size(), QSize(92, 92));
        got.clear();
        release(&pad, p.first);
        pad.repaint();
        // A release yields exactly one direction, 0.
        EXPECT_EQ(got, std::vector<int>{0});
    }
}

// The preset row and the advanced row line up with the direction pad, 15 px in from the
// panel's left edge, with or without the dark sheet and at the panel's sizes.
TEST(PtzLayout, RowsShareThePadsInset)
{
    const QSize sizes[] = {QSize(300, 434), QSize(376, 559)};
    for (const bool dark : {false, true}) {
        // Once applied, the dark sheet stays for the rest of the loop and is cleared only after it
        // ends.
        if (dark)
            StyleManager::instance().apply(0);
        for (const QSize &size : sizes) {
            SCOPED_TRACE(QStringLiteral("%1 sheet, %2x%3").arg(dark ? "dark" : "no").arg(size.width()).arg(size.height()).toStdString());
            Recorder backend;
            PtzWidget panel(nullptr, &backend);
            panel.resize(size);
            panel.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
            // Gives the left edge of a named child in panel coordinates. If no child has that name
            // it gives -1, which fails the check.
            auto xOf = [&panel](const char *name) {
                auto *widget = panel.findChild<QWidget *>(QLatin1String(name));
                return widget ? widget->mapTo(&panel, QPoint(0, 0)).x() : -1;
            };
            EXPECT_EQ(xOf("ptzDirectionWidget"), 15);
            for (const char *name : {"ptzPresetLbl", "ptzPresetListWidget", "ptzHighLbl", "ptzHighEdit"})
                EXPECT_EQ(xOf(name), 15) << name;
        }
    }
    // Clears the application style sheet so later tests in the same process start unstyled.
    qApp->setStyleSheet(QString());
}

TEST(PtzImages, FocusAndZoomImagesLoadAtTheirSize)
{
    // Each image must load from resources at 20x20. A missing file gives a null pixmap of size 0x0
    // and fails the check.
    for (const char *name : {"ptz_plus", "ptz_plus_hover", "ptz_minus", "ptz_minus_hover"}) {
        const QPixmap pixmap(QStringLiteral(":/qss/dark/%1.png").arg(name));
        EXPECT_EQ(pixmap.size(), QSize(20, 20)) << name;
    }
}

TEST(PtzPresetDialog, ReturnInTheNameFieldSaves)
{
    PresetAddWnd dialog;
    QString name = "unset";
    QObject::connect(&dialog, &PresetAddWnd::presetNameAdd, [&](const QString &n) { name = n; });
    dialog.show();
    auto *edit = dialog.findChild<QLineEdit *>("presetNameEdit");
    ASSERT_NE(edit, nullptr);
    // The add button is the default button, so Return in the line edit presses it.
    EXPECT_TRUE(dialog.findChild<QPushButton *>("presetAddBtn")->isDefault());
    edit->setText("  north gate ");
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_Return);
    // The emitted name is trimmed, and the dialog ends as accepted.
    EXPECT_EQ(name, QString("north gate"));
    EXPECT_EQ(dialog.result(), int(QDialog::Accepted));
}

}  // namespace
