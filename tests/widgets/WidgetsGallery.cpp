// Draws each playback control and base window under the dark style sheet and saves one
// PNG per widget, to look at them: widgets_gallery OUT_DIR (run under xvfb-run).
#include "halvex/core/QtEnvironment.h"
#include "halvex/core/StyleManager.h"
#include "halvex/widgets/CalendarDateBoxWidget.h"
#include "halvex/widgets/CalendarWidget.h"
#include "halvex/widgets/DateEdit.h"
#include "halvex/widgets/DialogBase.h"
#include "halvex/widgets/FramelessWidget.h"
#include "halvex/widgets/PushButton.h"
#include "halvex/widgets/Slider.h"
#include "halvex/widgets/TimeBox.h"
#include "halvex/widgets/Timeline.h"
#include "halvex/widgets/WidgetClock.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <cstdio>

namespace {

// The folder every PNG goes into; main sets it from the first argument before any save reads it.
QString outDir;

// Shows the widget and waits until it is exposed; a widget that never is gets a line on stderr but
// is still grabbed and saved, so one bad widget does not stop the run. The 50 ms wait lets pending
// paints land before grab(), and the saved path is printed on stdout.
void save(QWidget *widget, const char *name)
{
    widget->show();
    if (!QTest::qWaitForWindowExposed(widget))
        std::fprintf(stderr, "%s: not exposed\n", name);
    QTest::qWait(50);
    const QString path = outDir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    widget->grab().save(path);
    std::printf("%s\n", qPrintable(path));
}

// Grabs the 900x700 region at the top-left of the primary screen rather than one widget, so popups
// and pickers that open as windows of their own are caught too; the timeline host at (40, 40),
// 800x90, lies inside that region.
void saveScreen(const char *name)
{
    QTest::qWait(50);
    const QString path = outDir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, 900, 700).save(path);
    std::printf("%s\n", qPrintable(path));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // With no argument the PNGs go to the current directory.
    outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(outDir);
    setApplicationFont(14);
    StyleManager::instance().apply(0);
    const QDate day(2024, 3, 15);
    // Pins the widget clock to noon of the shown day, so what the timeline draws does not depend
    // on when the gallery runs.
    widgetclock::setSource([day] { return QDateTime(day, QTime(12, 0)); });

    // The timeline with two recordings, a click inside the first, and a pending step.
    QWidget timelineHost;
    timelineHost.setObjectName(QStringLiteral("host"));
    timelineHost.setStyleSheet(QStringLiteral("#host{background:#232427;}"));
    timelineHost.resize(800, 90);
    timelineHost.move(40, 40);
    auto *timeline = new Timeline(&timelineHost);
    timeline->setGeometry(0, 6, 800, 78);
    // Recordings 09:00 to 11:30 and 13:00 to 14:00 on the pinned day, leaving a gap around the
    // pinned noon.
    timeline->setData({{QDateTime(day, QTime(9, 0)), QDateTime(day, QTime(11, 30))},
                       {QDateTime(day, QTime(13, 0)), QDateTime(day, QTime(14, 0))}});
    save(&timelineHost, "timeline");
    // The press and the release at the same point make one click; what it opens is taken from the
    // screen, since widget grab() would miss a separate window.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(240, 15), timeline->mapToGlobal(QPoint(240, 15)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(timeline, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(240, 15), timeline->mapToGlobal(QPoint(240, 15)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(timeline, &release);
    saveScreen("timeline_popup");
    // Opens the time picker on top of the popup, for the second screen shot.
    timeline->onSelectTimeTriggered();
    saveScreen("timeline_picker");
    // The time box and time edit are hidden with the host, so none of the timeline's windows stays
    // shown while the later widgets are saved.
    timeline->timeBox()->hide();
    timeline->timeEdit()->hide();
    timelineHost.hide();

    TimeBox timeBox;
    timeBox.setTime(8, 5, 9);
    save(&timeBox, "time_box");
    timeBox.hide();

    CalendarWidget calendar;
    calendar.resize(504, 320);
    // 29 February 2024 is a leap day.
    calendar.setCurrentDate(2024, 2, 29);
    save(&calendar, "calendar");
    calendar.hide();

    CalendarDateBoxWidget dateBox;
    dateBox.setDate(QDate(2024, 2, 29));
    save(&dateBox, "calendar_date_box");
    dateBox.hide();

    QWidget dateHost;
    dateHost.setObjectName(QStringLiteral("host"));
    dateHost.setStyleSheet(QStringLiteral("#host{background:#232427;}"));
    dateHost.resize(200, 60);
    auto *dateEdit = new DateEdit(&dateHost);
    dateEdit->move(35, 10);
    save(&dateHost, "date_edit");
    dateHost.hide();

    QWidget buttons;
    buttons.setObjectName(QStringLiteral("host"));
    buttons.setStyleSheet(QStringLiteral("#host{background:#232427;}"));
    auto *row = new QHBoxLayout(&buttons);
    const char *names[] = {"mainVideoBackward15SecBtn", "mainVideoForward15SecBtn", "mainVideoSwitchBtn",
                           "mainVideoDownloadTimeBtn", "mainStoreListBtn"};
    const char *texts[] = {"15秒", "15秒", "切换实时", "下载", "门店列表"};
    // Object name and text come from the same index of names and texts; the first two buttons (i <
    // 2) are 71 wide, the rest 110.
    for (int i = 0; i < 5; ++i) {
        auto *button = new PushButton(&buttons);
        button->setObjectName(QLatin1String(names[i]));
        button->setText(QString::fromUtf8(texts[i]));
        button->setFixedSize(i < 2 ? 71 : 110, 32);
        row->addWidget(button);
    }
    auto *slider = new Slider(Qt::Horizontal, &buttons);
    slider->setFixedWidth(120);
    slider->setRange(0, 100);
    slider->setValue(40);
    row->addWidget(slider);
    save(&buttons, "push_buttons");
    buttons.hide();

    // A plain label and line edit give the dialog base some content to lay out at 360x160.
    DialogBase dialog;
    dialog.resize(360, 160);
    auto *dialogLayout = new QVBoxLayout(&dialog);
    dialogLayout->addWidget(new QLabel(QStringLiteral("DialogBase"), &dialog));
    dialogLayout->addWidget(new QLineEdit(&dialog));
    save(&dialog, "dialog_base");
    dialog.hide();

    FramelessWidget frameless;
    frameless.resize(640, 360);
    frameless.setStyleSheet(QStringLiteral("FramelessWidget{background:#232427;} #bar{background:#37393D;}"));
    // A QWidget subclass paints a style sheet background only with WA_StyledBackground set.
    frameless.setAttribute(Qt::WA_StyledBackground);
    auto *bar = new QWidget(&frameless);
    bar->setObjectName(QStringLiteral("bar"));
    bar->setGeometry(0, 0, 640, 40);
    frameless.setTitleBar(bar);
    save(&frameless, "frameless");
    // Ends with 0 whether or not every save succeeded.
    return 0;
}
