// The settings dialog over the real Setting object in a private data and configuration
// folder: loading, applying in order (each setter acting only on a change), restoring
// the defaults, the folder choosers and the licence link (injected picker and opener).
#include "DialogTestSupport.h"

#include "halvex/core/AppPaths.h"
#include "halvex/core/Setting.h"
#include "halvex/windows/SettingWnd.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

// Object names of the six switches, in the order checks() reads them and every expected list is
// written. Some tests tick them all in this order.
const char *const kBoxes[] = {"settingAutoRunChb", "settingSaveVideoListChb", "settingShowDeviceNameChb",
                              "settingSmoothChb", "settingHWDecodeChb", "settingSpeedLimitedChb"};

QString iniPath()
{
    // The ini file sits directly inside appDataPath, and the paths built here assume that
    // appDataPath ends with a separator.
    return appDataPath() + QStringLiteral("setting.ini");
}

QString autoStartDir()
{
    // Built from XDG_CONFIG_HOME, so the test environment's configuration folder decides where
    // autostart entries are looked for.
    return QString::fromUtf8(qgetenv("XDG_CONFIG_HOME")) + QStringLiteral("/autostart");
}

bool hasAutoStartEntry()
{
    // Any .desktop file directly in that folder counts as an autostart entry; other files and
    // subfolders are ignored.
    return !QDir(autoStartDir()).entryList({QStringLiteral("*.desktop")}, QDir::Files).isEmpty();
}

// The setting signals in the order they came.
struct SignalRecord {
    // names and values are parallel lists, with one entry appended per signal received.
    QStringList names;
    QList<bool> values;
    // Captured only when the first signal arrives. AppliesInOrder uses it to show that the
    // autostart entry already existed when the video signals began.
    bool entryAtFirstSignal = false;
    // Kept so the destructor can disconnect. The Setting singleton outlives each record, and a
    // connection left in place would call into a destroyed record in a later case.
    QList<QMetaObject::Connection> connections;

    SignalRecord()
    {
        Setting &s = Setting::instance();
        // Makes one slot per signal, capturing the signal's name so the recorded order shows which
        // setter fired.
        auto note = [this](const char *name) {
            return [this, name](bool on) {
                if (names.isEmpty())
                    entryAtFirstSignal = hasAutoStartEntry();
                names << QString::fromLatin1(name);
                values << on;
            };
        };
        // Only these four video signals are recorded. Cases that change autostart, the saved video
        // list or the folders therefore expect an empty list.
        connections << QObject::connect(&s, &Setting::videoName, note("videoName"));
        connections << QObject::connect(&s, &Setting::videoSmooth, note("videoSmooth"));
        connections << QObject::connect(&s, &Setting::videoDecode, note("videoDecode"));
        connections << QObject::connect(&s, &Setting::videoSpeedLimited, note("videoSpeedLimited"));
    }
    ~SignalRecord()
    {
        for (const auto &c : connections)
            QObject::disconnect(c);
    }
};

class SettingWndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every case starts from the defaults: no file, no autostart entry.
        QDir(appDataPath()).removeRecursively();
        // The autostart folder is removed too, so no entry from an earlier test counts as written
        // by this one.
        QDir(autoStartDir()).removeRecursively();
        // The data folder is recreated empty before load, so load finds no ini file and the
        // singleton starts from its defaults.
        QDir().mkpath(appDataPath());
        Setting::instance().load(appDataPath());
    }

    static QCheckBox *box(SettingWnd &wnd, const char *name)
    {
        return wnd.findChild<QCheckBox *>(QString::fromLatin1(name));
    }
    static QLineEdit *edit(SettingWnd &wnd, const char *name)
    {
        return wnd.findChild<QLineEdit *>(QString::fromLatin1(name));
    }
    static void click(SettingWnd &wnd, const char *name)
    {
        QTest::mouseClick(wnd.findChild<QPushButton *>(QString::fromLatin1(name)), Qt::LeftButton);
    }
    static QList<bool> checks(SettingWnd &wnd)
    {
        // Reads the switches in kBoxes order: autorun, save video list, device name, smooth,
        // hardware decode, speed limit.
        QList<bool> out;
        for (const char *name : kBoxes)
            out << box(wnd, name)->isChecked();
        return out;
    }
    // Applies through the button inside a modal run; the dialog closes with 0.
    static void apply(SettingWnd &wnd)
    {
        EXPECT_EQ(runModal(wnd, [&] { click(wnd, "settingApplyBtn"); }), 0);
    }
    static QString stored(const char *key)
    {
        // A fresh QSettings reads the file from disk on each call, so this shows what was saved
        // rather than what the singleton holds. A missing key reads as an empty string.
        return QSettings(iniPath(), QSettings::IniFormat).value(QString::fromLatin1(key)).toString();
    }
};

// Values set on the singleton before the window opens show up in it. The three setters tick boxes
// 2, 4 and 6, and the video path shows its default under appDataPath.
TEST_F(SettingWndTest, LoadsTheSavedValues)
{
    Setting &s = Setting::instance();
    const QString pictures = appDataPath() + QStringLiteral("a very long folder name for pictures/");
    s.setSaveVideoList(true);
    s.setSmooth(true);
    s.setSpeedLimited(true);
    s.setLocalImage(pictures);
    SettingWnd wnd(nullptr);
    EXPECT_EQ(wnd.size(), QSize(721, 458));
    EXPECT_EQ(checks(wnd), (QList<bool>{false, true, false, true, false, true}));
    EXPECT_EQ(edit(wnd, "settingPicPathEdt")->text(), pictures);
    // With the cursor at 0, the start of a long path stays visible in the read-only edit.
    EXPECT_EQ(edit(wnd, "settingPicPathEdt")->cursorPosition(), 0);
    EXPECT_EQ(edit(wnd, "settingVideoPathEdt")->text(), appDataPath() + QStringLiteral("LocalVideo/"));
    EXPECT_EQ(edit(wnd, "settingVideoPathEdt")->cursorPosition(), 0);
    // The folders change only through the choosers and "恢复默认".
    EXPECT_TRUE(edit(wnd, "settingPicPathEdt")->isReadOnly());
    EXPECT_TRUE(edit(wnd, "settingVideoPathEdt")->isReadOnly());
}

TEST_F(SettingWndTest, ApplyWithoutChangesSavesAndSignalsNothing)
{
    // SetUp removed the data folder, so the ini file exists only once apply writes it.
    ASSERT_FALSE(QFile::exists(iniPath()));
    SignalRecord record;
    SettingWnd wnd(nullptr);
    apply(wnd);
    EXPECT_FALSE(wnd.isVisible());
    EXPECT_TRUE(QFile::exists(iniPath()));
    // Applying with no changes still writes the file, with default values such as "0" for smooth
    // and the LocalImage folder.
    EXPECT_EQ(stored("setting/smooth"), QStringLiteral("0"));
    EXPECT_EQ(stored("setting/localImage"), appDataPath() + QStringLiteral("LocalImage/"));
    EXPECT_TRUE(record.names.isEmpty());
    EXPECT_FALSE(hasAutoStartEntry());
}

// Neither Return nor Enter applies or closes the window, whether sent to the window or to the
// focused apply button. Only Escape ends the run, with 0. The ticked smooth box is not saved and
// no file is written.
TEST_F(SettingWndTest, ReturnDoesNotApply)
{
    SettingWnd wnd(nullptr);
    box(wnd, "settingSmoothChb")->setChecked(true);
    bool openAfterReturn = false;
    const int result = runModal(wnd, [&] {
        auto *applyBtn = wnd.findChild<QPushButton *>(QStringLiteral("settingApplyBtn"));
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            QTest::keyClick(&wnd, key);
            applyBtn->setFocus();
            QTest::keyClick(applyBtn, key);
        }
        openAfterReturn = wnd.isVisible();
        QTest::keyClick(&wnd, Qt::Key_Escape);
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(openAfterReturn);
    EXPECT_FALSE(Setting::instance().smooth());
    EXPECT_FALSE(QFile::exists(iniPath()));
}

TEST_F(SettingWndTest, EachSwitchActsAlone)
{
    struct Case {
        const char *box;
        const char *key;
        QStringList signalNames;
        bool entry;
    };
    const Case cases[] = {
        {"settingAutoRunChb", "setting/autoStart", {}, true},
        {"settingSaveVideoListChb", "setting/saveVideoList", {}, false},
        {"settingShowDeviceNameChb", "setting/showDeviceName", {"videoName"}, false},
        {"settingSmoothChb", "setting/smooth", {"videoSmooth"}, false},
        {"settingHWDecodeChb", "setting/hwDecode", {"videoDecode"}, false},
        {"settingSpeedLimitedChb", "setting/speedLimited", {"videoSpeedLimited"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.box);
        // SetUp runs again per case, so each switch starts from defaults without the previous
        // case's file or autostart entry.
        SetUp();
        SignalRecord record;
        SettingWnd wnd(nullptr);
        // The click lands at (8, 8), near the box's top-left, and must toggle it; the ASSERT below
        // stops the case if it did not.
        QTest::mouseClick(box(wnd, c.box), Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
        ASSERT_TRUE(box(wnd, c.box)->isChecked());
        apply(wnd);
        EXPECT_EQ(record.names, c.signalNames);
        // Each recorded value must be true, one for each expected signal name. The first two cases
        // expect no signals at all.
        EXPECT_EQ(record.values, repeated(c.signalNames.size(), true));
        EXPECT_EQ(hasAutoStartEntry(), c.entry);
        EXPECT_EQ(stored(c.key), QStringLiteral("1"));
        // Applying the same state again changes nothing more.
        SignalRecord again;
        SettingWnd second(nullptr);
        apply(second);
        EXPECT_TRUE(again.names.isEmpty());
        EXPECT_EQ(hasAutoStartEntry(), c.entry);
    }
}

TEST_F(SettingWndTest, AppliesInOrder)
{
    SignalRecord record;
    SettingWnd wnd(nullptr);
    for (const char *name : kBoxes)
        box(wnd, name)->setChecked(true);
    // With all six ticked, the video signals come in a fixed order. The autostart entry is written
    // before any of them.
    apply(wnd);
    EXPECT_EQ(record.names, (QStringList{"videoName", "videoSmooth", "videoDecode", "videoSpeedLimited"}));
    // The autostart entry is written before the first signal goes out.
    EXPECT_TRUE(record.entryAtFirstSignal);
}

TEST_F(SettingWndTest, RestoreDefaultsOnlyTakesEffectOnApply)
{
    Setting &s = Setting::instance();
    const QString pictures = appDataPath() + QStringLiteral("pics/");
    const QString videos = appDataPath() + QStringLiteral("videos/");
    {
        SettingWnd wnd(nullptr);
        for (const char *name : kBoxes)
            box(wnd, name)->setChecked(true);
        apply(wnd);
    }
    // The folders are set on the singleton and saved directly, because the window's folder edits
    // are read-only.
    s.setLocalImage(pictures);
    s.setLocalVideo(videos);
    s.save();
    ASSERT_TRUE(hasAutoStartEntry());

    {
        SignalRecord record;
        SettingWnd wnd(nullptr);
        // Restoring defaults resets only the controls. Closing without apply keeps the singleton
        // values, the stored keys and the autostart entry as they were, and sends no signal.
        const int result = runModal(wnd, [&] {
            click(wnd, "settingRestoreDefaultBtn");
            EXPECT_EQ(checks(wnd), repeated(6, false));
            EXPECT_EQ(edit(wnd, "settingPicPathEdt")->text(), appDataPath() + QStringLiteral("LocalImage/"));
            EXPECT_EQ(edit(wnd, "settingVideoPathEdt")->text(), appDataPath() + QStringLiteral("LocalVideo/"));
            click(wnd, "settingCloseBtn");
        });
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(record.names.isEmpty());
        EXPECT_TRUE(s.smooth());
        EXPECT_EQ(s.localImage(), pictures);
        EXPECT_TRUE(hasAutoStartEntry());
        EXPECT_EQ(stored("setting/hwDecode"), QStringLiteral("1"));
    }

    SignalRecord record;
    SettingWnd wnd(nullptr);
    click(wnd, "settingRestoreDefaultBtn");
    // Restoring and then applying sends all four signals with false and removes the autostart
    // entry. It writes "0" for each switch and the default folders to both the file and the
    // singleton.
    apply(wnd);
    EXPECT_EQ(record.names, (QStringList{"videoName", "videoSmooth", "videoDecode", "videoSpeedLimited"}));
    EXPECT_EQ(record.values, repeated(4, false));
    EXPECT_FALSE(hasAutoStartEntry());
    for (const char *key : {"setting/autoStart", "setting/saveVideoList", "setting/showDeviceName", "setting/smooth",
                            "setting/hwDecode", "setting/speedLimited"})
        EXPECT_EQ(stored(key), QStringLiteral("0")) << key;
    EXPECT_EQ(stored("setting/localImage"), appDataPath() + QStringLiteral("LocalImage/"));
    EXPECT_EQ(stored("setting/localVideo"), appDataPath() + QStringLiteral("LocalVideo/"));
    EXPECT_EQ(s.localVideo(), appDataPath() + QStringLiteral("LocalVideo/"));
}

TEST_F(SettingWndTest, ChoosersStartInTheSavedFolder)
{
    struct Case {
        const char *button;
        const char *edit;
        QString caption;
        QString saved;
    };
    const Case cases[] = {
        {"settingOpenPicPathBtn", "settingPicPathEdt", QStringLiteral("选择图片保存路径"),
         appDataPath() + QStringLiteral("LocalImage/")},
        {"settingOpenVideoPathBtn", "settingVideoPathEdt", QStringLiteral("选择录像保存路径"),
         appDataPath() + QStringLiteral("LocalVideo/")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button);
        SettingWnd wnd(nullptr);
        QStringList asked;
        QString answer;
        // The injected chooser stands in for the folder dialog. It checks the parent, records the
        // caption and starting folder, and returns whatever answer holds at that moment. An empty
        // answer acts as a cancelled picker.
        wnd.setDirectoryChooser([&](QWidget *parent, const QString &caption, const QString &start) {
            EXPECT_EQ(parent, &wnd);
            asked << caption + QLatin1Char('|') + start;
            return answer;
        });
        answer = QStringLiteral("/media/disk/first");
        click(wnd, c.button);
        // The chosen folder gets a trailing slash, so /media/disk/first becomes
        // /media/disk/first/.
        EXPECT_EQ(edit(wnd, c.edit)->text(), QStringLiteral("/media/disk/first/"));
        EXPECT_EQ(edit(wnd, c.edit)->cursorPosition(), 0);
        // Again in the same run: the saved folder again, not the one just chosen.
        answer = QStringLiteral("/media/disk/second");
        click(wnd, c.button);
        EXPECT_EQ(edit(wnd, c.edit)->text(), QStringLiteral("/media/disk/second/"));
        // A cancelled picker leaves the box as it was.
        answer.clear();
        click(wnd, c.button);
        EXPECT_EQ(edit(wnd, c.edit)->text(), QStringLiteral("/media/disk/second/"));
        const QString expected = c.caption + QLatin1Char('|') + c.saved;
        // All three calls start from the folder saved in Setting, because nothing was applied in
        // between.
        EXPECT_EQ(asked, (QStringList{expected, expected, expected}));
    }
}

TEST_F(SettingWndTest, OnlyALeftReleaseOpensTheLicences)
{
    struct Case {
        const char *label;
        QList<QPair<QEvent::Type, Qt::MouseButton>> events;
        int opened;
    };
    const Case cases[] = {
        {"left click", {{QEvent::MouseButtonPress, Qt::LeftButton}, {QEvent::MouseButtonRelease, Qt::LeftButton}}, 1},
        {"left release alone", {{QEvent::MouseButtonRelease, Qt::LeftButton}}, 1},
        {"left press alone", {{QEvent::MouseButtonPress, Qt::LeftButton}}, 0},
        {"right click", {{QEvent::MouseButtonPress, Qt::RightButton}, {QEvent::MouseButtonRelease, Qt::RightButton}}, 0},
        {"double click", {{QEvent::MouseButtonDblClick, Qt::LeftButton}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        SettingWnd wnd(nullptr);
        QList<QUrl> urls;
        wnd.setUrlOpener([&](const QUrl &url) {
            urls << url;
            return true;
        });
        auto *label = wnd.findChild<QLabel *>(QStringLiteral("settingOpenSourceLabel"));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), QStringLiteral("开源许可"));
        EXPECT_EQ(label->cursor().shape(), Qt::PointingHandCursor);
        // Each event goes straight to the label. Only a left-button release opens the licences,
        // even without a press before it. A left press, right-button events and a double click
        // open nothing.
        for (const auto &e : c.events)
            sendMouse(label, e.first, e.second);
        ASSERT_EQ(urls.size(), c.opened);
        if (c.opened) {
            // The opener receives a local file URL for "Open Source Software Licenses.pdf" in the
            // application's own directory.
            EXPECT_TRUE(urls[0].isLocalFile());
            EXPECT_EQ(urls[0].toLocalFile(),
                      QCoreApplication::applicationDirPath() + QStringLiteral("/Open Source Software Licenses.pdf"));
        }
    }
}

} // namespace
