/*
 * Tests `Setting`, which loads switches, a theme mode and two media folders from "setting.ini" in
 * a data folder, signals switch changes, saves them back and builds dated day folders below each
 * media folder. They also test the autostart entry that `os::setAutoStartEntry` writes and
 * removes, and `System`, which reads integers and a platform URL and version from an INI file,
 * with defaults when the file or a key is missing. Qt's INI cache forces a new file per case
 * whenever content changes. Two threaded tests check that getters return whole values while
 * setters or reloads run.
 */
#include "TestEnv.h"

#include "halvex/core/Setting.h"
#include "halvex/core/System.h"
#include "halvex/core/os/AutoStart.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

// Today's date as the name of a day folder, e.g. LocalImage/<yyyy-MM-dd>/; the tests compare day
// paths built by Setting against it.
QString today()
{
    return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
}

// Each test starts with "data/" created below the temporary home; loadIni later moves dataFolder_
// to a numbered folder.
class SettingTest : public TempHomeTest
{
protected:
    void SetUp() override
    {
        TempHomeTest::SetUp();
        // Tests that call setting_.load directly use this folder, which holds no setting.ini, so
        // every value is its default.
        dataFolder_ = path("data/");
        ASSERT_TRUE(QDir().mkpath(dataFolder_));
    }

    // Writes "setting.ini" in a fresh data folder and loads it into setting_. Qt caches
    // parsed INI files by path, size and time stamp, so a file rewritten within the same
    // instant could read as its old content: each call gets a folder of its own.
    void loadIni(const QByteArray &ini)
    {
        // loads_ gives data-1/, data-2/ and so on; dataFolder_ is reassigned, so later checks
        // against it refer to the newest folder.
        dataFolder_ = path(QStringLiteral("data-%1/").arg(++loads_));
        ASSERT_TRUE(QDir().mkpath(dataFolder_));
        ASSERT_TRUE(writeFile(dataFolder_ + "setting.ini", ini));
        // setting_ is reused across loads, so each load must overwrite earlier values: the "true"
        // case after "01" only passes if a key read as on earlier reads off again.
        setting_.load(dataFolder_);
    }

    QString dataFolder_;
    int loads_ = 0;
    Setting setting_;
};

struct SwitchCase
{
    // nullptr writes no key at all under the header, while "" writes "key=" with an empty value.
    const char *text; // nullptr: key absent
    bool on;
};

TEST_F(SettingTest, SwitchIsOnOnlyWhenTextReadsAsIntegerOne)
{
    // The expectations mean the text is parsed as an integer and compared with 1: "01" parses to
    // 1, "2" and "0" parse but are not 1, and "true", "yes" and "" do not parse.
    const SwitchCase cases[] = {
        {"1", true}, {"01", true}, {"true", false}, {"2", false}, {"0", false}, {"", false}, {"yes", false},
        {nullptr, false},
    };
    const char *const keys[] = {"autoStart", "saveVideoList", "showDeviceName", "smooth", "hwDecode", "speedLimited"};
    for (const SwitchCase &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        // The header is written even in the absent case, so that case checks missing keys, not a
        // missing group.
        QByteArray ini = "[setting]\n";
        if (c.text) {
            for (const char *key : keys)
                ini += QByteArray(key) + "=" + c.text + "\n";
        }
        // All six keys share one value per case, so one load checks every getter.
        loadIni(ini);
        EXPECT_EQ(setting_.autoStart(), c.on);
        EXPECT_EQ(setting_.saveVideoList(), c.on);
        EXPECT_EQ(setting_.showDeviceName(), c.on);
        EXPECT_EQ(setting_.smooth(), c.on);
        EXPECT_EQ(setting_.hwDecode(), c.on);
        EXPECT_EQ(setting_.speedLimited(), c.on);
    }
}

TEST_F(SettingTest, EachSwitchReadsItsOwnKey)
{
    struct KeyCase
    {
        const char *key;
        std::function<bool(const Setting &)> get;
    };
    // Each case sets exactly one key to 1; the const member getters convert to std::function so
    // the loop can call any of them.
    const KeyCase cases[] = {
        {"autoStart", &Setting::autoStart}, {"saveVideoList", &Setting::saveVideoList},
        {"showDeviceName", &Setting::showDeviceName}, {"smooth", &Setting::smooth},
        {"hwDecode", &Setting::hwDecode}, {"speedLimited", &Setting::speedLimited},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.key);
        loadIni(QByteArray("[setting]\n") + c.key + "=1\n");
        // Counting every getter that reads on: a count of exactly one shows no getter reads
        // another key.
        int onCount = 0;
        for (const KeyCase &other : cases)
            onCount += other.get(setting_) ? 1 : 0;
        EXPECT_TRUE(c.get(setting_));
        EXPECT_EQ(onCount, 1);
    }
}

// Non-numeric text, an empty value and a file with no [theme] group all read as mode 0.
TEST_F(SettingTest, ThemeModeIsBase10OrZero)
{
    const struct
    {
        const char *ini;
        int mode;
    } cases[] = {
        {"[theme]\nmode=2\n", 2}, {"[theme]\nmode=abc\n", 0}, {"[theme]\nmode=\n", 0}, {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ini);
        loadIni(c.ini);
        EXPECT_EQ(setting_.themeMode(), c.mode);
    }
}

TEST_F(SettingTest, LoadDefaultsFoldersBelowDataFolderAndCreatesThem)
{
    // The spies exist before the load, so any signal emitted while loading would be counted.
    QSignalSpy name(&setting_, &Setting::videoName);
    QSignalSpy smooth(&setting_, &Setting::videoSmooth);
    // With no file, both folders default below the data folder with a trailing slash and are
    // created, while the day paths stay empty until a folder change or a makeToday call.
    setting_.load(dataFolder_); // no setting.ini at all

    EXPECT_EQ(setting_.localImage(), dataFolder_ + "LocalImage/");
    EXPECT_EQ(setting_.localVideo(), dataFolder_ + "LocalVideo/");
    EXPECT_TRUE(QFileInfo(dataFolder_ + "LocalImage").isDir());
    EXPECT_TRUE(QFileInfo(dataFolder_ + "LocalVideo").isDir());
    EXPECT_TRUE(setting_.todayImagePath().isEmpty());
    EXPECT_TRUE(setting_.todayVideoPath().isEmpty());
    EXPECT_EQ(name.count() + smooth.count(), 0);
}

TEST_F(SettingTest, LoadTakesFoldersFromFileAndCreatesOneLevel)
{
    const QString image = path("pics/");
    // "missing/parent" does not exist, so only the last level would be missing: the getter still
    // returns the path as configured.
    const QString video = path("missing/parent/videos/");
    loadIni("[setting]\nlocalImage=" + image.toUtf8() + "\nlocalVideo=" + video.toUtf8() + "\nsmooth=1\n");

    EXPECT_EQ(setting_.localImage(), image);
    EXPECT_EQ(setting_.localVideo(), video);
    EXPECT_TRUE(QFileInfo(image).isDir());
    // Only one level is created; the missing parent is not reported.
    EXPECT_FALSE(QFileInfo::exists(path("missing")));
}

TEST_F(SettingTest, LoadNeitherEmitsNorTouchesAutoStartEntry)
{
    QSignalSpy name(&setting_, &Setting::videoName);
    QSignalSpy smooth(&setting_, &Setting::videoSmooth);
    QSignalSpy decode(&setting_, &Setting::videoDecode);
    QSignalSpy speed(&setting_, &Setting::videoSpeedLimited);
    loadIni("[setting]\nautoStart=1\nshowDeviceName=1\nsmooth=1\nhwDecode=1\nspeedLimited=1\n");

    EXPECT_TRUE(setting_.autoStart());
    EXPECT_EQ(name.count() + smooth.count() + decode.count() + speed.count(), 0);
    // Reading autoStart=1 only sets the flag; the entry appears only through setAutoStart, as
    // AutoStartWritesAndRemovesEntry shows.
    EXPECT_FALSE(QFileInfo::exists(os::autoStartEntryPath(QCoreApplication::applicationName())));
    EXPECT_FALSE(QFileInfo::exists(path("config/autostart")));
}

TEST_F(SettingTest, SettersSignalOnlyOnChange)
{
    // No setting.ini here, so every switch starts off and the first set(false) changes nothing.
    setting_.load(dataFolder_);
    const struct
    {
        const char *name;
        // Member function pointers to a setter and its signal, both taking the new bool, called
        // through .* on setting_.
        void (Setting::*set)(bool);
        void (Setting::*signal)(bool);
    } cases[] = {
        {"showDeviceName", &Setting::setShowDeviceName, &Setting::videoName},
        {"smooth", &Setting::setSmooth, &Setting::videoSmooth},
        {"hwDecode", &Setting::setHwDecode, &Setting::videoDecode},
        {"speedLimited", &Setting::setSpeedLimited, &Setting::videoSpeedLimited},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A spy per case, so signals from earlier cases are not counted.
        QSignalSpy spy(&setting_, c.signal);
        (setting_.*c.set)(false); // unchanged
        EXPECT_EQ(spy.count(), 0);
        (setting_.*c.set)(true);
        (setting_.*c.set)(true); // unchanged again
        (setting_.*c.set)(false);
        // Exactly two signals: off to on, then on to off; the repeated true and the first false
        // are no-ops.
        ASSERT_EQ(spy.count(), 2);
        EXPECT_TRUE(spy.at(0).at(0).toBool());
        EXPECT_FALSE(spy.at(1).at(0).toBool());
    }
}

// Setting every value to itself must emit nothing, yet save must still write the whole file with
// its defaults.
TEST_F(SettingTest, ApplyWithoutChangesEmitsNothingAndStillWrites)
{
    setting_.load(dataFolder_);
    QSignalSpy name(&setting_, &Setting::videoName);
    QSignalSpy smooth(&setting_, &Setting::videoSmooth);
    QSignalSpy decode(&setting_, &Setting::videoDecode);
    QSignalSpy speed(&setting_, &Setting::videoSpeedLimited);

    // What the settings dialog's apply does with untouched controls.
    setting_.setAutoStart(setting_.autoStart());
    setting_.setSaveVideoList(setting_.saveVideoList());
    setting_.setShowDeviceName(setting_.showDeviceName());
    setting_.setSmooth(setting_.smooth());
    setting_.setHwDecode(setting_.hwDecode());
    setting_.setSpeedLimited(setting_.speedLimited());
    setting_.setLocalImage(setting_.localImage());
    setting_.setLocalVideo(setting_.localVideo());
    // The file did not exist before this save, so everything read below comes from it.
    setting_.save();

    EXPECT_EQ(name.count() + smooth.count() + decode.count() + speed.count(), 0);
    // An unchanged folder leaves the day path empty; FolderChangeCreatesFolderAndRebuildsDayFolder
    // shows a changed one fills it.
    EXPECT_TRUE(setting_.todayImagePath().isEmpty()); // an unchanged folder rebuilds nothing
    QSettings written(dataFolder_ + "setting.ini", QSettings::IniFormat);
    // theme/mode is written as "0" although no setter touched it.
    EXPECT_EQ(written.value("theme/mode").toString(), "0");
    for (const char *key : {"autoStart", "saveVideoList", "showDeviceName", "smooth", "hwDecode", "speedLimited"})
        EXPECT_EQ(written.value(QStringLiteral("setting/") + key).toString(), "0") << key;
    EXPECT_EQ(written.value("setting/localImage").toString(), dataFolder_ + "LocalImage/");
    EXPECT_EQ(written.value("setting/localVideo").toString(), dataFolder_ + "LocalVideo/");
}

TEST_F(SettingTest, SavedChangesLoadBack)
{
    setting_.load(dataFolder_);
    setting_.setSaveVideoList(true);
    setting_.setHwDecode(true);
    setting_.setLocalVideo(path("rec/"));
    setting_.save();

    // A new Setting object, so the values come from the saved file, not from setting_'s memory.
    Setting reloaded;
    reloaded.load(dataFolder_);
    EXPECT_TRUE(reloaded.saveVideoList());
    EXPECT_TRUE(reloaded.hwDecode());
    // smooth was never set and reads back off; localImage keeps its default below the data folder.
    EXPECT_FALSE(reloaded.smooth());
    EXPECT_EQ(reloaded.localVideo(), path("rec/"));
    EXPECT_EQ(reloaded.localImage(), dataFolder_ + "LocalImage/");
}

TEST_F(SettingTest, FolderChangeCreatesFolderAndRebuildsDayFolder)
{
    setting_.load(dataFolder_);
    // Changing the image folder creates it and its day folder at once; the video day path stays
    // empty until the video folder changes too.
    setting_.setLocalImage(path("shots/"));
    EXPECT_EQ(setting_.todayImagePath(), path("shots/") + today() + "/");
    EXPECT_TRUE(QFileInfo(setting_.todayImagePath()).isDir());
    EXPECT_TRUE(setting_.todayVideoPath().isEmpty());

    setting_.setLocalVideo(path("clips/"));
    EXPECT_EQ(setting_.todayVideoPath(), path("clips/") + today() + "/");
    EXPECT_TRUE(QFileInfo(setting_.todayVideoPath()).isDir());
}

TEST_F(SettingTest, MakeTodayPathsBuildAndCreateDayFolders)
{
    setting_.load(dataFolder_);
    // Each makeToday call returns the day path, stores it for the matching getter and creates the
    // folder.
    const QString image = setting_.makeTodayImagePath();
    const QString video = setting_.makeTodayVideoPath();
    EXPECT_EQ(image, dataFolder_ + "LocalImage/" + today() + "/");
    EXPECT_EQ(video, dataFolder_ + "LocalVideo/" + today() + "/");
    EXPECT_EQ(setting_.todayImagePath(), image);
    EXPECT_EQ(setting_.todayVideoPath(), video);
    EXPECT_TRUE(QFileInfo(image).isDir());
    EXPECT_TRUE(QFileInfo(video).isDir());
}

TEST_F(SettingTest, AutoStartWritesAndRemovesEntry)
{
    setting_.load(dataFolder_);
    // The entry path is expected under config/autostart/ below the temporary home, named after the
    // application with ".desktop".
    const QString entry = os::autoStartEntryPath(QCoreApplication::applicationName());
    EXPECT_EQ(entry, path("config/autostart/") + QCoreApplication::applicationName() + ".desktop");

    setting_.setAutoStart(true);
    ASSERT_TRUE(QFileInfo::exists(entry));
    // The Exec line quotes the running executable's own path.
    EXPECT_TRUE(readFile(entry).contains("Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\"\n"));

    setting_.setAutoStart(false);
    EXPECT_FALSE(QFileInfo::exists(entry));
}

// Pool threads read the settings while the GUI thread changes them.
TEST_F(SettingTest, GettersAreSafeWhileSettersRun)
{
    // After this load localImage is the default folder, which the reader accepts along with a and
    // b.
    setting_.load(dataFolder_);
    const QString a = path("a/");
    const QString b = path("b/");
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    // The reader counts in torn any value that is not one of the three whole folder paths, and any
    // day path not ending in today's folder; smooth and todayImagePath are only read to race with
    // the setters.
    std::thread reader([&] {
        while (!stop.load()) {
            const QString image = setting_.localImage();
            if (image != a && image != b && image != dataFolder_ + "LocalImage/")
                torn.fetch_add(1);
            const QString day = setting_.makeTodayImagePath();
            if (!day.endsWith(today() + "/"))
                torn.fetch_add(1);
            (void)setting_.smooth();
            (void)setting_.todayImagePath();
        }
    });
    // Odd i sets a and turns smooth off, even i sets b and turns smooth on, 200 times in all.
    for (int i = 0; i < 200; ++i) {
        setting_.setLocalImage(i % 2 ? a : b);
        setting_.setSmooth(i % 2 == 0);
    }
    stop.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

struct ExecCase
{
    const char *exePath;
    const char *exec; // the Exec line as it must appear in the file
};

class AutoStartEntryTest : public TempHomeTest
{
};

TEST_F(AutoStartEntryTest, WritesQuotedExecAndRemoves)
{
    // Besides $ and ", a backtick and a backslash also take a backslash (a backslash becomes four
    // once doubled), and % is written as %% with no backslash.
    const ExecCase cases[] = {
        {"/opt/Halvex/Halvex", R"(Exec="/opt/Halvex/Halvex")"},
        // Inside quotes $ and " take a backslash; the string-value rules double it.
        {R"(/opt/my app/$x"y/Halvex)", R"(Exec="/opt/my app/\\$x\\"y/Halvex")"},
        {R"(/opt/a`b\c/100%/Halvex)", R"(Exec="/opt/a\\`b\\\\c/100%%/Halvex")"},
    };
    // The same entry path serves every case, so each case must remove the file before the next
    // writes it.
    const QString entry = path("config/autostart/Halvex.desktop");
    for (const ExecCase &c : cases) {
        SCOPED_TRACE(c.exePath);
        ASSERT_TRUE(os::setAutoStartEntry("Halvex", QString::fromUtf8(c.exePath), true));
        // The whole file is compared, so the key order and the final newline are fixed.
        EXPECT_EQ(readFile(entry), QByteArray("[Desktop Entry]\n"
                                              "Type=Application\n"
                                              "Name=Halvex\n") +
                                       c.exec +
                                       "\n"
                                       "X-GNOME-Autostart-enabled=true\n");
        ASSERT_TRUE(os::setAutoStartEntry("Halvex", QString::fromUtf8(c.exePath), false));
        EXPECT_FALSE(QFileInfo::exists(entry));
    }
    // Turning off an entry that is not there is fine.
    EXPECT_TRUE(os::setAutoStartEntry("Halvex", "/opt/Halvex/Halvex", false));
}

TEST_F(AutoStartEntryTest, UnwritableConfigFolderFailsQuietly)
{
    // A plain file named "config" stands where the folder should be, so the autostart folder
    // cannot be created and the call returns false instead of writing.
    ASSERT_TRUE(writeFile(path("config"), "not a folder"));
    EXPECT_FALSE(os::setAutoStartEntry("Halvex", "/opt/Halvex/Halvex", true));
}

class SystemTest : public TempHomeTest
{
protected:
    // The file for tests whose content is written only once; casePath serves tests that load
    // different content.
    QString iniPath() const { return path("system.ini"); }
    // Qt caches parsed INI files by path, size and time stamp: a file rewritten within
    // the same instant may read as its old content, so each case gets its own file.
    QString casePath() { return path(QStringLiteral("system-%1.ini").arg(++cases_)); }
    // Numbers the files from casePath: system-1.ini, system-2.ini and so on.
    int cases_ = 0;
    System system_;
};

// The getters in the order of the file's keys. Keys of the "general" group are written
// under a "[general]" header, as a deployment writes them by hand.
struct SystemInt
{
    // The key as "group/name", split at the slash when the INI text is built.
    const char *key;
    int (System::*get)() const;
    int defaultValue;
};

const SystemInt kSystemInts[] = {
    {"default/deviceRefreshSec", &System::deviceRefreshSec, 60},
    {"video/recordUpdateIntervalSec", &System::recordUpdateIntervalSec, 300},
    {"download/playbackModeMinSec", &System::downloadPlaybackModeMinSec, 300},
    {"download/concurrency", &System::downloadConcurrency, 4},
    {"download/timeout", &System::downloadTimeout, 15},
    {"download/diffSec", &System::downloadDiffSec, 1},
    {"download/skipSec", &System::downloadSkipSec, 10},
    {"download/skipDetectTimes", &System::downloadSkipDetectTimes, 5},
    {"general/batchOpenVideoTimeoutMs", &System::batchOpenVideoTimeoutMs, 5000},
    {"download/bufferMaxSize", &System::downloadBufferMaxSize, 10485760},
    {"download/bufferResumeThreshold", &System::downloadBufferResumeThreshold, 1048576},
};

// For "download/timeout" and "7" this appends "[download]\ntimeout=7\n", and so on for every key.
QByteArray iniWithEveryInt(const QByteArray &valueText)
{
    // One header per key; Qt merges repeated groups.
    QByteArray ini;
    for (const SystemInt &c : kSystemInts) {
        const QByteArray key(c.key);
        const int slash = key.indexOf('/');
        ini += "[" + key.left(slash) + "]\n" + key.mid(slash + 1) + "=" + valueText + "\n";
    }
    return ini;
}

TEST_F(SystemTest, MissingFileGivesEveryDefaultAndIsNotCreated)
{
    // iniPath was never written here, so the load reads no file.
    system_.load(iniPath());
    EXPECT_EQ(system_.platformUrl(), "https://127.0.0.1:8443");
    EXPECT_EQ(system_.platformVer(), "v1");
    for (const SystemInt &c : kSystemInts)
        EXPECT_EQ((system_.*c.get)(), c.defaultValue) << c.key;
    // Loading a missing file does not create it.
    EXPECT_FALSE(QFileInfo::exists(iniPath()));

    // The process-wide object starts with the same defaults before any load.
    EXPECT_EQ(System::instance().downloadConcurrency(), 4);
}

TEST_F(SystemTest, ValuesFromFile)
{
    const struct
    {
        const char *text;
        int expected;
    } cases[] = {
        {"7", 7}, {"abc", 0}, {"\"\"", 0}, {"12x", 0}, {"-3", -3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const QString file = casePath();
        // The platform group comes first, followed by one header per integer key.
        ASSERT_TRUE(writeFile(file, "[platform]\nurl=https://example.test:9\nver=v2\n" + iniWithEveryInt(c.text)));
        system_.load(file);
        EXPECT_EQ(system_.platformUrl(), "https://example.test:9");
        EXPECT_EQ(system_.platformVer(), "v2");
        for (const SystemInt &i : kSystemInts)
            EXPECT_EQ((system_.*i.get)(), c.expected) << i.key;
    }
}

TEST_F(SystemTest, EachKeyFeedsItsOwnGetter)
{
    for (const SystemInt &c : kSystemInts) {
        SCOPED_TRACE(c.key);
        const QByteArray key(c.key);
        const int slash = key.indexOf('/');
        const QString file = casePath();
        // 424242 differs from every default, so a getter reading the wrong key would show it.
        ASSERT_TRUE(writeFile(file, "[" + key.left(slash) + "]\n" + key.mid(slash + 1) + "=424242\n"));
        system_.load(file);
        for (const SystemInt &other : kSystemInts)
            EXPECT_EQ((system_.*other.get)(), &other == &c ? 424242 : other.defaultValue) << other.key;
    }
}

TEST_F(SystemTest, GettersAreSafeDuringReload)
{
    // This file sets the URL and concurrency; absent.ini gives their defaults, so each getter may
    // return one of exactly two values.
    ASSERT_TRUE(writeFile(iniPath(), "[platform]\nurl=https://x.test\n[download]\nconcurrency=2\n"));
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    // Each getter is checked on its own, so a URL from one load paired with a count from another
    // is not counted; only a value from neither set is.
    std::thread reader([&] {
        while (!stop.load()) {
            const QString url = system_.platformUrl();
            if (url != "https://127.0.0.1:8443" && url != "https://x.test")
                unexpected.fetch_add(1);
            const int n = system_.downloadConcurrency();
            if (n != 4 && n != 2)
                unexpected.fetch_add(1);
        }
    });
    // Odd i loads the file and even i loads the missing one, so 50 loads alternate between file
    // values and defaults.
    for (int i = 0; i < 50; ++i)
        system_.load(i % 2 ? iniPath() : path("absent.ini"));
    stop.store(true);
    reader.join();
    EXPECT_EQ(unexpected.load(), 0);
}

} // namespace
