#include "halvex/core/System.h"

#include "halvex/core/AppPaths.h"

// The platform simulator's address; a deployment overrides it in "system.ini".
const char System::kDefaultPlatformUrl[] = "https://127.0.0.1:8443";
const char System::kDefaultPlatformVer[] = "v1";

namespace {
// A copy with a buffer of its own: the guarded fields never share a reference count
// with strings on other threads (see Setting.cpp).
QString ownCopy(const QString &text)
{
    return QString(text.constData(), text.size());
}
} // namespace

System &System::instance()
{
    static System system;
    return system;
}

System::System()
    : platformUrl_(QString::fromLatin1(kDefaultPlatformUrl)),
      platformVer_(QString::fromLatin1(kDefaultPlatformVer)),
      loginCipherKey_(QString::fromLatin1(kDefaultLoginCipherKey))
{
}

System::~System() = default;

void System::load()
{
    load(appDirPath() + QStringLiteral("system.ini"));
}

int System::readInt(const QString &key, int defaultValue) const
{
    // A present value that is no number is 0, not the default.
    return value(key, QString::number(defaultValue)).toInt(nullptr, 10);
}

int System::readGeneralInt(const QString &key, int defaultValue) const
{
    // Qt's INI reader takes a "[general]" section (any case) for the keys outside any
    // group, so "general/<key>" only exists in files written by other tools; the
    // hand-written form lands at the top level.
    const QString grouped = QStringLiteral("general/") + key;
    if (contains(grouped))
        return readInt(grouped, defaultValue);
    return readInt(key, defaultValue);
}

void System::load(const QString &filePath)
{
    open(filePath);
    const QString url = value(QStringLiteral("platform/url"), QString::fromLatin1(kDefaultPlatformUrl));
    const QString ver = value(QStringLiteral("platform/ver"), QString::fromLatin1(kDefaultPlatformVer));
    const QString caFile = value(QStringLiteral("platform/caFile"));
    const QString loginKey =
        value(QStringLiteral("platform/loginCipherKey"), QString::fromLatin1(kDefaultLoginCipherKey));
    const QString storeKey = value(QStringLiteral("platform/storeCipherKey"));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        platformUrl_ = ownCopy(url);
        platformVer_ = ownCopy(ver);
        platformCaFile_ = ownCopy(caFile);
        loginCipherKey_ = ownCopy(loginKey);
        storeCipherKey_ = ownCopy(storeKey);
    }
    deviceRefreshSec_.store(readInt(QStringLiteral("default/deviceRefreshSec"), kDefaultDeviceRefreshSec));
    recordUpdateIntervalSec_.store(
        readInt(QStringLiteral("video/recordUpdateIntervalSec"), kDefaultRecordUpdateIntervalSec));
    downloadPlaybackModeMinSec_.store(
        readInt(QStringLiteral("download/playbackModeMinSec"), kDefaultDownloadPlaybackModeMinSec));
    downloadConcurrency_.store(readInt(QStringLiteral("download/concurrency"), kDefaultDownloadConcurrency));
    downloadTimeout_.store(readInt(QStringLiteral("download/timeout"), kDefaultDownloadTimeout));
    downloadDiffSec_.store(readInt(QStringLiteral("download/diffSec"), kDefaultDownloadDiffSec));
    downloadSkipSec_.store(readInt(QStringLiteral("download/skipSec"), kDefaultDownloadSkipSec));
    downloadSkipDetectTimes_.store(
        readInt(QStringLiteral("download/skipDetectTimes"), kDefaultDownloadSkipDetectTimes));
    batchOpenVideoTimeoutMs_.store(
        readGeneralInt(QStringLiteral("batchOpenVideoTimeoutMs"), kDefaultBatchOpenVideoTimeoutMs));
    downloadBufferMaxSize_.store(readInt(QStringLiteral("download/bufferMaxSize"), kDefaultDownloadBufferMaxSize));
    downloadBufferResumeThreshold_.store(
        readInt(QStringLiteral("download/bufferResumeThreshold"), kDefaultDownloadBufferResumeThreshold));
}

QString System::platformUrl() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ownCopy(platformUrl_);
}

QString System::platformVer() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ownCopy(platformVer_);
}

QString System::platformCaFile() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ownCopy(platformCaFile_);
}

QString System::loginCipherKey() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ownCopy(loginCipherKey_);
}

QString System::storeCipherKey() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ownCopy(storeCipherKey_);
}
