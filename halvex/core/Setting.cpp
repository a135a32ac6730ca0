/*
 * Holds every setting in memory, split by how threads use it: the switches and the theme mode sit
 * in atomics, and the folder and day-folder texts in QStrings under mutex_. load fills them
 * through IniHelper's value. save writes them back through setValue and sync. The setters never
 * call setValue, so the file receives their values only at save. Day folders are built by
 * concatenation and created with ensureDir after the lock is released.
 */
#include "halvex/core/Setting.h"

#include "halvex/core/AppPaths.h"
#include "halvex/core/os/AutoStart.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>

#include <spdlog/spdlog.h>

namespace {
const QString kThemeGroup = QStringLiteral("theme");
const QString kSettingGroup = QStringLiteral("setting");

// Stores value and tells whether it changed; only the GUI thread writes, so the
// load-compare-store needs no lock.
bool storeIfChanged(std::atomic<bool> &field, bool value)
{
    // Example: with autoStart_ false, a call with true stores true and returns true, so
    // setAutoStart goes on to the entry; a repeated true returns false.
    if (field.load() == value)
        return false;
    field.store(value);
    return true;
}

// A copy with a buffer of its own. The string fields never share their buffer with a
// string outside mutex_, so no reference count is shared between threads; this also
// keeps ThreadSanitizer, which cannot see into the uninstrumented Qt library, exact.
QString ownCopy(const QString &text)
{
    // Building from the raw characters copies them, whereas QString's copy constructor would share
    // the buffer by reference count.
    return QString(text.constData(), text.size());
}

// "1", "01" and "+1" are on; "true", "2", "" and anything else are off.
bool textIsOne(const QString &text)
{
    bool ok = false;
    // Base 10, so "010" reads as 10 and is off; text with letters fails and leaves ok false.
    const int number = text.toInt(&ok, 10);
    return ok && number == 1;
}
} // namespace

Setting &Setting::instance()
{
    static Setting setting;
    return setting;
}

Setting::Setting(QObject *parent) : QObject(parent) {}

Setting::~Setting() = default;

bool Setting::readSwitch(const QString &key) const
{
    // The default "0" makes an absent key off.
    return textIsOne(value(key, QStringLiteral("0")));
}

void Setting::load(const QString &dataFolder)
{
    spdlog::info("Load setting.ini");
    open(dataFolder + QStringLiteral("setting.ini"), Access::OwnerOnly);

    // An unreadable theme/mode text makes toInt return 0, the same value as the default.
    themeMode_.store(value(QStringLiteral("theme/mode"), QStringLiteral("0")).toInt(nullptr, 10));
    autoStart_.store(readSwitch(QStringLiteral("setting/autoStart")));
    saveVideoList_.store(readSwitch(QStringLiteral("setting/saveVideoList")));
    showDeviceName_.store(readSwitch(QStringLiteral("setting/showDeviceName")));
    smooth_.store(readSwitch(QStringLiteral("setting/smooth")));
    hwDecode_.store(readSwitch(QStringLiteral("setting/hwDecode")));
    speedLimited_.store(readSwitch(QStringLiteral("setting/speedLimited")));
    // Example: dataFolder "/data/" gives "/data/LocalImage/"; dataFolder must end in a separator,
    // since names are appended to it.
    const QString image = value(QStringLiteral("setting/localImage"), dataFolder + QStringLiteral("LocalImage/"));
    const QString video = value(QStringLiteral("setting/localVideo"), dataFolder + QStringLiteral("LocalVideo/"));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        localImage_ = ownCopy(image);
        localVideo_ = ownCopy(video);
    }
    ensureDir(image);
    ensureDir(video);
}

void Setting::save()
{
    // Booleans are written as 1 and 0, which readSwitch reads back as on and off.
    setValue(kThemeGroup, QStringLiteral("mode"), themeMode());
    setValue(kSettingGroup, QStringLiteral("autoStart"), autoStart() ? 1 : 0);
    setValue(kSettingGroup, QStringLiteral("saveVideoList"), saveVideoList() ? 1 : 0);
    setValue(kSettingGroup, QStringLiteral("showDeviceName"), showDeviceName() ? 1 : 0);
    setValue(kSettingGroup, QStringLiteral("smooth"), smooth() ? 1 : 0);
    setValue(kSettingGroup, QStringLiteral("hwDecode"), hwDecode() ? 1 : 0);
    setValue(kSettingGroup, QStringLiteral("speedLimited"), speedLimited() ? 1 : 0);
    setValue(kSettingGroup, QStringLiteral("localImage"), localImage());
    setValue(kSettingGroup, QStringLiteral("localVideo"), localVideo());
    // Apply and cleanup both mean "now": do not leave the file to a later sync.
    sync();
    spdlog::info("Save setting.ini");
}

QString Setting::localImage() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ownCopy(localImage_);
}

QString Setting::localVideo() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ownCopy(localVideo_);
}

QString Setting::todayImagePath() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ownCopy(todayImagePath_);
}

QString Setting::todayVideoPath() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ownCopy(todayVideoPath_);
}

void Setting::setAutoStart(bool on)
{
    if (!storeIfChanged(autoStart_, on))
        return;
    // The system's autostart entry is rewritten only on a real change, named after the application
    // and pointing at its executable.
    setAutoStartEntry(QCoreApplication::applicationName(), QCoreApplication::applicationFilePath(), on);
}

void Setting::setSaveVideoList(bool on)
{
    storeIfChanged(saveVideoList_, on);
}

void Setting::setShowDeviceName(bool on)
{
    // Emitted after the store, so a receiver that reads showDeviceName() already sees the new
    // value.
    if (storeIfChanged(showDeviceName_, on))
        emit videoName(on);
}

void Setting::setSmooth(bool on)
{
    if (storeIfChanged(smooth_, on))
        emit videoSmooth(on);
}

void Setting::setHwDecode(bool on)
{
    if (storeIfChanged(hwDecode_, on))
        emit videoDecode(on);
}

void Setting::setSpeedLimited(bool on)
{
    if (storeIfChanged(speedLimited_, on))
        emit videoSpeedLimited(on);
}

void Setting::setLocalImage(const QString &path)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An equal text returns here, before any folder is created or the day folder is rebuilt.
        if (localImage_ == path)
            return;
        localImage_ = ownCopy(path);
    }
    ensureDir(path);
    // The day folder follows the new folder: "/pics/" gives "/pics/" plus today's yyyy-MM-dd plus
    // "/".
    makeTodayPath(true);
}

void Setting::setLocalVideo(const QString &path)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (localVideo_ == path)
            return;
        localVideo_ = ownCopy(path);
    }
    ensureDir(path);
    makeTodayPath(false);
}

QString Setting::makeTodayImagePath()
{
    return makeTodayPath(true);
}

QString Setting::makeTodayVideoPath()
{
    return makeTodayPath(false);
}

QString Setting::makeTodayPath(bool image)
{
    // Local calendar date; the pattern always yields ten characters, then "/".
    const QString day = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('/');
    QString path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before ensureDir runs, so a getter on another thread may briefly return a folder
        // that does not exist yet.
        path = (image ? localImage_ : localVideo_) + day;
        (image ? todayImagePath_ : todayVideoPath_) = ownCopy(path);
    }
    // Outside the lock: readers never wait on the file system.
    ensureDir(path);
    return path;
}

void Setting::setAutoStartEntry(const QString &name, const QString &exePath, bool enable)
{
    // autoStart_ is left unchanged here; setAutoStart keeps the entry and the switch in step.
    os::setAutoStartEntry(name, exePath, enable);
}
