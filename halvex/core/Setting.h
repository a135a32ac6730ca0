// The user's settings in "setting.ini" of the data folder.
#pragma once

#include "halvex/core/IniHelper.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <mutex>

// load, save and the setters run on the GUI thread; the getters and the make*Path
// functions may be called from any thread (the video and download queues read them
// while the settings dialog writes them).
class Setting : public QObject, public IniHelper
{
    Q_OBJECT

public:
    // The process-wide object, created on first use and destroyed at process exit.
    static Setting &instance();

    // The program uses instance(); tests make objects of their own.
    explicit Setting(QObject *parent = nullptr);
    ~Setting() override;

    // Opens dataFolder + "setting.ini", reads every key (absent keys take their
    // defaults; the folder defaults are below dataFolder) and creates the picture and
    // video folders (one level). Emits no signal and does not touch the autostart entry.
    void load(const QString &dataFolder);
    // Writes every key and syncs the file, whether or not anything changed.
    void save();

    int themeMode() const { return themeMode_.load(); }
    QString localImage() const;
    QString localVideo() const;
    // Empty until built by makeToday*Path or a folder change.
    QString todayImagePath() const;
    QString todayVideoPath() const;
    bool autoStart() const { return autoStart_.load(); }
    bool saveVideoList() const { return saveVideoList_.load(); }
    bool showDeviceName() const { return showDeviceName_.load(); }
    bool smooth() const { return smooth_.load(); }
    bool hwDecode() const { return hwDecode_.load(); }
    bool speedLimited() const { return speedLimited_.load(); }

    // Each setter does nothing when the value is unchanged.
    void setAutoStart(bool on);      // also writes or removes the autostart entry
    void setSaveVideoList(bool on);
    void setShowDeviceName(bool on); // emits videoName
    void setSmooth(bool on);         // emits videoSmooth
    void setHwDecode(bool on);       // emits videoDecode
    void setSpeedLimited(bool on);   // emits videoSpeedLimited
    // Creates the folder (one level) and rebuilds the day folder below it. Folder texts
    // end in "/": day folders are built by concatenation.
    void setLocalImage(const QString &path);
    void setLocalVideo(const QString &path);

    // Day folder = folder + today's date "yyyy-MM-dd" + "/", created (one level).
    // Returns the new path, the same text the getters give afterwards.
    QString makeTodayImagePath();
    QString makeTodayVideoPath();

    // Starts exePath at the user's login (enable) or stops doing so. Failures are not
    // reported.
    static void setAutoStartEntry(const QString &name, const QString &exePath, bool enable);

signals:
    void videoName(bool on);
    void videoSmooth(bool on);
    void videoDecode(bool on);
    void videoSpeedLimited(bool on);

private:
    // Reads "group/key" as a switch: on only when the text reads as the integer 1.
    bool readSwitch(const QString &key) const;
    // Rebuilds the image (true) or video day folder under mutex_ and creates it.
    QString makeTodayPath(bool image);

    // Written on the GUI thread, read anywhere.
    std::atomic<int> themeMode_{0};
    std::atomic<bool> autoStart_{false};
    std::atomic<bool> saveVideoList_{false};
    std::atomic<bool> showDeviceName_{false};
    std::atomic<bool> smooth_{false};
    std::atomic<bool> hwDecode_{false};
    std::atomic<bool> speedLimited_{false};

    mutable std::mutex mutex_;
    // guarded by mutex_
    QString localImage_;
    QString localVideo_;
    QString todayImagePath_;
    QString todayVideoPath_;
};
