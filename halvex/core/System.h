// Read-only deployment values from "system.ini" beside the executable.
#pragma once

#include "halvex/core/IniHelper.h"

#include <QString>

#include <atomic>
#include <mutex>

// load runs on the GUI thread; the getters may be called from any thread, also while
// a load is under way (each value is read whole, old or new).
class System : public IniHelper
{
public:
    // The process-wide object, created on first use with the defaults and destroyed at
    // process exit.
    static System &instance();

    // The program uses instance(); tests make objects of their own.
    System();
    ~System() override;

    // Reads appDirPath() + "system.ini". The file is never written or created.
    void load();
    // Reads the given file; absent keys take their defaults, present keys that are no
    // base-10 number read as 0.
    void load(const QString &filePath);

    QString platformUrl() const;
    QString platformVer() const;
    // "platform/caFile": an extra root certificate (PEM) the platform's server chain may
    // end in, trusted besides the system roots; empty for none. A relative path is taken
    // from the executable's folder.
    QString platformCaFile() const;
    // "platform/loginCipherKey": the 16-digit key of the login-password encoding agreed
    // with the platform, also the IV of the stored-password cipher.
    QString loginCipherKey() const;
    // "platform/storeCipherKey": 32 hexadecimal characters, the first 16 of which key the
    // stored-password cipher; empty when the deployment sets none (the program then uses a
    // per-user key, see storeCipherKey() in Ciphers.h).
    QString storeCipherKey() const;
    int deviceRefreshSec() const { return deviceRefreshSec_.load(); }
    int recordUpdateIntervalSec() const { return recordUpdateIntervalSec_.load(); }
    int downloadPlaybackModeMinSec() const { return downloadPlaybackModeMinSec_.load(); }
    int downloadConcurrency() const { return downloadConcurrency_.load(); }
    int downloadTimeout() const { return downloadTimeout_.load(); }
    int downloadDiffSec() const { return downloadDiffSec_.load(); }
    int downloadSkipSec() const { return downloadSkipSec_.load(); }
    int downloadSkipDetectTimes() const { return downloadSkipDetectTimes_.load(); }
    int batchOpenVideoTimeoutMs() const { return batchOpenVideoTimeoutMs_.load(); }
    int downloadBufferMaxSize() const { return downloadBufferMaxSize_.load(); }
    int downloadBufferResumeThreshold() const { return downloadBufferResumeThreshold_.load(); }

    // Built-in defaults, used when a key is absent.
    static const char kDefaultPlatformUrl[];
    static const char kDefaultPlatformVer[];
    // The key the platform simulator also uses by default; real deployments set their own.
    static constexpr char kDefaultLoginCipherKey[] = "8305719264018537";
    static constexpr int kDefaultDeviceRefreshSec = 60;
    static constexpr int kDefaultRecordUpdateIntervalSec = 300;
    static constexpr int kDefaultDownloadPlaybackModeMinSec = 300;
    static constexpr int kDefaultDownloadConcurrency = 4;
    static constexpr int kDefaultDownloadTimeout = 15;
    static constexpr int kDefaultDownloadDiffSec = 1;
    static constexpr int kDefaultDownloadSkipSec = 10;
    static constexpr int kDefaultDownloadSkipDetectTimes = 5;
    static constexpr int kDefaultBatchOpenVideoTimeoutMs = 5000;
    static constexpr int kDefaultDownloadBufferMaxSize = 10485760;       // bytes
    static constexpr int kDefaultDownloadBufferResumeThreshold = 1048576; // bytes

private:
    int readInt(const QString &key, int defaultValue) const;
    // A key of the "general" group, which Qt reads from the top level of the file.
    int readGeneralInt(const QString &key, int defaultValue) const;

    mutable std::mutex mutex_;
    // guarded by mutex_
    QString platformUrl_;
    QString platformVer_;
    QString platformCaFile_;
    QString loginCipherKey_;
    QString storeCipherKey_;

    // Written by load, read anywhere.
    std::atomic<int> deviceRefreshSec_{kDefaultDeviceRefreshSec};
    std::atomic<int> recordUpdateIntervalSec_{kDefaultRecordUpdateIntervalSec};
    std::atomic<int> downloadPlaybackModeMinSec_{kDefaultDownloadPlaybackModeMinSec};
    std::atomic<int> downloadConcurrency_{kDefaultDownloadConcurrency};
    std::atomic<int> downloadTimeout_{kDefaultDownloadTimeout};
    std::atomic<int> downloadDiffSec_{kDefaultDownloadDiffSec};
    std::atomic<int> downloadSkipSec_{kDefaultDownloadSkipSec};
    std::atomic<int> downloadSkipDetectTimes_{kDefaultDownloadSkipDetectTimes};
    std::atomic<int> batchOpenVideoTimeoutMs_{kDefaultBatchOpenVideoTimeoutMs};
    std::atomic<int> downloadBufferMaxSize_{kDefaultDownloadBufferMaxSize};
    std::atomic<int> downloadBufferResumeThreshold_{kDefaultDownloadBufferResumeThreshold};
};
