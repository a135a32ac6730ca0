// A download task: names and saved form, hooks, the public operations and the bodies
// its queue runs (start, stop, pause, resume, login, record query, file requests).
// Receiving is in DownloadReceive.cpp, the conversion in DownloadConversion.cpp.
#include "halvex/download/DownloadNode.h"

#include "halvex/core/AppPaths.h"
#include "halvex/core/PathNames.h"
#include "halvex/core/Setting.h"
#include "halvex/core/System.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/core/os/PrivateFile.h"
#include "halvex/platform/DeviceManager.h"
#include "halvex/platform/PlatformHelper.h"
#include "halvex/platform/User.h"
#include "halvex/video/SdkCodeKinds.h"
#include "include/TarvelMp4Api.h"
#include "include/quorral.h"
#include "toolkit/Timer.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <spdlog/spdlog.h>

#include <cstring>

namespace {

const char kTimeFormat[] = "yyyy-MM-dd HH:mm:ss";

// How often the renewal's login is tried again while the device stays away (the device
// SDK's own slow retry interval).
const int kDeviceRetryMs = 2000;

// A saved MP4 folder: an absolute path, ending in "/"; empty when the text is not one.
QString savedFolder(const QString &text)
{
    if (text.isEmpty() || !QDir::isAbsolutePath(text))
        return QString();
    const QString clean = QDir::cleanPath(text);
    return clean.endsWith(QLatin1Char('/')) ? clean : clean + QLatin1Char('/');
}

// A saved MP4 name: a bare "<name>.mp4" in the task's folder, never a path.
bool usableFileName(const QString &name)
{
    return name.size() > 4 && name.endsWith(QStringLiteral(".mp4")) && !name.contains(QLatin1Char('/')) &&
           !name.contains(QLatin1Char('\\')) && name != QStringLiteral("..mp4");
}

// A saved time: a string in kTimeFormat; invalid for anything else.
QDateTime savedTime(const QJsonValue &value)
{
    return value.isString() ? QDateTime::fromString(value.toString(), kTimeFormat) : QDateTime();
}

std::mutex g_refresherMutex;
DownloadNode::DeviceRefresher g_refresher;  // guarded by g_refresherMutex

std::string tid(const DownloadNode *t) { return t->taskId().toStdString(); }

void statusCb(int code, unsigned loginHandle, void *user)
{
    static_cast<DownloadNode *>(user)->onSysError(loginHandle, code);
}
void reconnectedCb(unsigned loginHandle, void *user) { static_cast<DownloadNode *>(user)->onReconneted(loginHandle); }
void recordCb(int code, unsigned loginHandle, int channel, const RecordFile *files, int count, void *user)
{
    static_cast<DownloadNode *>(user)->onRecord(loginHandle, channel, files, count, code);
}
void playbackCb(unsigned loginHandle, unsigned streamHandle, const NetRawPacket *packet, void *user)
{
    static_cast<DownloadNode *>(user)->onPlayback(loginHandle, streamHandle, packet);
}
void downloadCb(unsigned, unsigned streamHandle, const uint8_t *data, uint64_t size, void *user)
{
    static_cast<DownloadNode *>(user)->onDownloadData(streamHandle, data, size);
}

// A fixed-size text of a device record: up to the first NUL; false when there is none
// (an over-long text, which is dropped rather than cut).
bool boundedText(const char *text, size_t capacity, QString &out)
{
    const void *nul = std::memchr(text, 0, capacity);
    if (!nul)
        return false;
    out = QString::fromUtf8(text, static_cast<int>(static_cast<const char *>(nul) - text));
    return true;
}

void copyText(char *dst, size_t capacity, const QString &text)
{
    const QByteArray b = text.toUtf8();
    std::memcpy(dst, b.constData(), std::min<size_t>(static_cast<size_t>(b.size()), capacity - 1));
}

}  // namespace

DownloadNode::DownloadNode() : DispatchQueue("default", 0) {}

DownloadNode::~DownloadNode()
{
    // Normally stop() has closed everything; a task dropped without it still ends its
    // device callbacks, timers and thread before its memory goes.
    convStop_ = true;
    joinConversion();
    stopWriterTimer();
    recvTimer_.reset();
    deviceRetryTimer_.reset();
    closeStream();
    if (loginHandle_)
        QUORRAL_Logout(loginHandle_);
    piece_.close();
    if (mp4Handle_)
        TARVEL_Mp4ReleaseEncoder(mp4Handle_);
}

void DownloadNode::setDeviceRefresher(DeviceRefresher refresher)
{
    std::lock_guard<std::mutex> lock(g_refresherMutex);
    g_refresher = std::move(refresher);
}

// ------------------------------------------------------------------ names and saved form

void DownloadNode::init(const std::shared_ptr<DeviceNode> &node, const TimeRange &range)
{
    fresh_ = true;
    copyWithNvrChannel(node, true);
    buildNames(range.start, range.end);
    // The MP4 folder exists from the task's creation on, so the list's "浏览目录" opens it
    // before anything is converted. A task loaded from the saved list had its folder
    // made when it was created; a missing one was removed by the user and stays so.
    const QString save = saveDir();
    if (!os::makePrivatePath(save))
        spdlog::warn("Download id: {} cannot create folder {}", id().toStdString(), save.toStdString());
    const int diff = System::instance().downloadDiffSec();
    std::lock_guard<std::mutex> lock(nameMutex_);
    start_ = range.start.addSecs(diff);
    end_ = range.end.addSecs(diff);
}

// What toJson writes of the task's identity, with its types: the camera ("id", within
// its store "sid"), the span, and the MP4 name when there is one. A list in the plain
// layout has no "fileName" and still loads (the name is then built from the camera and
// the span); "saveDir", "status", "progress", "mode", "type" and "fullName" have
// fallbacks and do not decide. A span that ends before it starts was never written: the
// time dialog and the video engine hand over ordered spans.
QString DownloadNode::savedFormFault(const QJsonObject &object)
{
    const QJsonValue id = object.value(QStringLiteral("id"));
    if (!id.isString() || id.toString().isEmpty())
        return QStringLiteral("no camera (\"id\")");
    if (!object.value(QStringLiteral("sid")).isString())
        return QStringLiteral("no store of the camera (\"sid\")");
    const QDateTime s = savedTime(object.value(QStringLiteral("timeStart")));
    if (!s.isValid())
        return QStringLiteral("no start time (\"timeStart\")");
    const QDateTime e = savedTime(object.value(QStringLiteral("timeEnd")));
    if (!e.isValid())
        return QStringLiteral("no end time (\"timeEnd\")");
    if (e < s)
        return QStringLiteral("the span ends before it starts");
    const QJsonValue name = object.value(QStringLiteral("fileName"));
    if (!name.isUndefined() && !(name.isString() && usableFileName(name.toString())))
        return QStringLiteral("no usable MP4 name (\"fileName\")");
    return QString();
}

void DownloadNode::fromJson(const QJsonObject &object)
{
    fresh_ = false;
    DeviceNode::fromJson(object);
    mode_ = object.value(QStringLiteral("mode")).toInt();
    const QDateTime s = savedTime(object.value(QStringLiteral("timeStart")));
    const QDateTime e = savedTime(object.value(QStringLiteral("timeEnd")));
    status_ = object.value(QStringLiteral("status")).toInt(DownloadPaused);
    progress_ = std::max(0, std::min(100, object.value(QStringLiteral("progress")).toInt(0)));
    const int diff = System::instance().downloadDiffSec();
    buildNames(s.addSecs(-diff), e.addSecs(-diff));
    // The saved name wins: the saved node lacks the channel number, and a new task whose
    // first choice was taken got "_1"...; both must survive a restart.
    const QString saved = object.value(QStringLiteral("fileName")).toString();
    if (usableFileName(saved))
        setFileName(saved);
    std::lock_guard<std::mutex> lock(nameMutex_);
    // The folder the MP4 was written to stays the task's after the video folder moved;
    // a list saved before the folder was kept takes today's folder.
    const QString folder = savedFolder(object.value(QStringLiteral("saveDir")).toString());
    if (!folder.isEmpty()) {
        saveDir_ = folder;
        outputPath_ = QFile::encodeName(saveDir_ + fileName_).toStdString();
    }
    start_ = s;
    end_ = e;
}

QJsonObject DownloadNode::toJson() const
{
    QJsonObject o = DeviceNode::toJson();
    const int st = status_.load();
    const bool kept = st == DownloadFinished || st == DownloadFailed;
    std::lock_guard<std::mutex> lock(nameMutex_);
    o.insert(QStringLiteral("mode"), mode_.load());
    o.insert(QStringLiteral("progress"), kept ? progress_.load() : 0);
    o.insert(QStringLiteral("status"), kept ? st : static_cast<int>(DownloadPaused));
    o.insert(QStringLiteral("timeStart"), start_.toString(kTimeFormat));
    o.insert(QStringLiteral("timeEnd"), end_.toString(kTimeFormat));
    o.insert(QStringLiteral("fileName"), fileName_);
    o.insert(QStringLiteral("saveDir"), saveDir_);
    return o;
}

void DownloadNode::buildNames(const QDateTime &s, const QDateTime &e)
{
    const std::shared_ptr<DeviceNode> nvr = nvrChannel();
    const int chn = nvr ? nvr->chnno() : chnno();
    const QString base = QStringLiteral("%1_%2_%3_%4")
                             .arg(chn, 2, 10, QLatin1Char('0'))
                             .arg(s.toString(QStringLiteral("yyyyMMdd")), s.toString(QStringLiteral("HHmmss")),
                                  e.toString(QStringLiteral("HHmmss")));
    const QString full = fullName();
    const QString folder = safePathComponent(full.isEmpty() ? DeviceNode::name() : full);
    // Work folders are made when the task first receives (openPiece), so a listed task
    // that never runs leaves no work folder; the MP4 folder is made by init.
    const QString deviceDir = User::instance()->downloadDir() + folder + QLatin1Char('/');
    const QString stampDir = deviceDir + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss")) + '/';
    const QString save = Setting::instance().localVideo() + s.toString(QStringLiteral("yyyy-MM-dd")) + '/' + folder + '/';
    spdlog::info("Download id: {} filepath is: {}", id().toStdString(), save.toStdString());
    const int dur = static_cast<int>(s.secsTo(e)) + 1;
    if (forceStream_ || System::instance().downloadPlaybackModeMinSec() >= dur - 1)
        mode_ = DownloadStreamMode;
    else
        mode_ = DownloadFileMode;
    std::lock_guard<std::mutex> lock(nameMutex_);
    baseName_ = base;
    deviceFolder_ = folder;
    stampDir_ = stampDir;
    workPrefix_ = stampDir + base;
    saveDir_ = save;
    duration_ = dur;
    fileName_ = base + QStringLiteral(".mp4");
    outputPath_ = QFile::encodeName(saveDir_ + fileName_).toStdString();
    taskId_ = id() + QLatin1Char('#') + fileName_;
}

void DownloadNode::setFileName(const QString &fileName)
{
    std::lock_guard<std::mutex> lock(nameMutex_);
    fileName_ = fileName;
    // Pieces are named after the MP4, so two tasks never share piece names.
    baseName_ = fileName.left(fileName.size() - 4);
    workPrefix_ = stampDir_ + baseName_;
    outputPath_ = QFile::encodeName(saveDir_ + fileName_).toStdString();
    taskId_ = id() + QLatin1Char('#') + fileName_;
}

QString DownloadNode::taskId() const
{
    std::lock_guard<std::mutex> lock(nameMutex_);
    return taskId_;
}
QString DownloadNode::fileName() const
{
    std::lock_guard<std::mutex> lock(nameMutex_);
    return fileName_;
}
QString DownloadNode::saveDir() const
{
    std::lock_guard<std::mutex> lock(nameMutex_);
    return saveDir_;
}
QString DownloadNode::outputFilePath() const
{
    std::lock_guard<std::mutex> lock(nameMutex_);
    return saveDir_ + fileName_;
}
QString DownloadNode::partFilePath() const
{
    std::lock_guard<std::mutex> lock(nameMutex_);
    return saveDir_ + QLatin1Char('.') + fileName_ + QStringLiteral(".part");
}
QString DownloadNode::workPrefix() const
{
    std::lock_guard<std::mutex> lock(nameMutex_);
    return workPrefix_;
}
QDateTime DownloadNode::startTime() const
{
    std::lock_guard<std::mutex> lock(nameMutex_);
    return start_;
}
QDateTime DownloadNode::endTime() const
{
    std::lock_guard<std::mutex> lock(nameMutex_);
    return end_;
}
QStringList DownloadNode::pieces() const { return pieces_; }

void DownloadNode::setIndex(int index) { index_ = index; }
int DownloadNode::index() const { return index_.load(); }

void DownloadNode::updateDevice(const std::shared_ptr<DeviceNode> &node)
{
    fresh_ = true;
    copyWithNvrChannel(node, true);
}

// ------------------------------------------------------------------ hooks

void DownloadNode::setStoppedHook(StoppedHook hook)
{
    std::lock_guard<std::mutex> lock(hookMutex_);
    stoppedHook_ = std::move(hook);
}
void DownloadNode::setStatusHook(StatusHook hook)
{
    std::lock_guard<std::mutex> lock(hookMutex_);
    statusHook_ = std::move(hook);
}
void DownloadNode::setProgressHook(ProgressHook hook)
{
    std::lock_guard<std::mutex> lock(hookMutex_);
    progressHook_ = std::move(hook);
}
void DownloadNode::setAuthHook(AuthHook hook)
{
    std::lock_guard<std::mutex> lock(hookMutex_);
    authHook_ = std::move(hook);
}

void DownloadNode::setStatus(int status)
{
    if (status_.exchange(status) == status)
        return;
    std::lock_guard<std::mutex> lock(hookMutex_);
    const int idx = index_.load();
    if (idx >= 0 && statusHook_)
        statusHook_(idx, status);
}

void DownloadNode::setProgress(int progress)
{
    progress_ = progress;
    std::lock_guard<std::mutex> lock(hookMutex_);
    const int idx = index_.load();
    if (idx >= 0 && progressHook_)
        progressHook_(idx, progress);
}

// The bar only moves forward while the data comes in: a stream asked for again from its
// file's start replays what was counted already, and the bar holds until it passes that.
void DownloadNode::setProgressFraction(double fraction)
{
    const int p = static_cast<int>(static_cast<double>(fileShare_) * fraction + static_cast<double>(progressBase_.load()));
    if (p <= 89 && p > progress_.load())
        setProgress(p);
}

// The progress a file's fraction counts from: the value when the file was first asked for.
// A file asked for again (after a reconnect or a resume) goes on from the same value; a
// fresh base there would count what it had received before twice.
void DownloadNode::setProgressBaseForFile()
{
    if (progressBaseFile_ == fileIndex_)
        return;
    progressBaseFile_ = fileIndex_;
    progressBase_ = static_cast<uint64_t>(progress_.load());
}

void DownloadNode::callAuthHook()
{
    std::lock_guard<std::mutex> lock(hookMutex_);
    const int idx = index_.load();
    if (idx >= 0 && authHook_)
        authHook_(idx);
}

// ------------------------------------------------------------------ public operations

void DownloadNode::postBody(std::function<void()> body)
{
    post(makeWeakCallback(weak_from_this(), std::move(body)), TaskQPool::ToolkitPool);
}

void DownloadNode::start()
{
    started_ = true;
    {
        // A stopped task started again makes its platform requests anew.
        std::lock_guard<std::mutex> lock(platformStopMutex_);
        if (platformStop_ && platformStop_->stopped())
            platformStop_.reset();
    }
    postBody([this] { startBody(); });
}

// A quit, a logout or a delete ends the task at once: a platform request of its renewal
// is cut short, so the stop body, queued behind the renewal's steps, runs without waiting
// for the platform, and nothing of the renewal reaches the device afterwards.
void DownloadNode::stop()
{
    started_ = false;
    cutPlatformRequests();
    postBody([this] { stopBody(false); });
}

void DownloadNode::discard()
{
    started_ = false;
    cutPlatformRequests();
    postBody([this] { stopBody(true); });
}

std::shared_ptr<PlatformRequestStop> DownloadNode::platformStop()
{
    std::lock_guard<std::mutex> lock(platformStopMutex_);
    if (!platformStop_)
        platformStop_ = std::make_shared<PlatformRequestStop>();
    return platformStop_;
}

void DownloadNode::cutPlatformRequests()
{
    const std::shared_ptr<PlatformRequestStop> stop = platformStop();
    // Off the caller's thread: the cut waits while a request is making its connection.
    TaskQPool::instance().post([stop] { stop->stop(); }, TaskQPool::ToolkitPool);
}

void DownloadNode::pause()
{
    postBody([this] { pauseBody(); });
}

void DownloadNode::resume()
{
    if (!started_.load()) {
        start();
        return;
    }
    postBody([this] { resumeBody(); });
}

void DownloadNode::failMissingDevice()
{
    postBody([this] {
        spdlog::error("Download task: {} device not found in the directory", tid(this));
        failTask("no device");
    });
}

void DownloadNode::setWaiting()
{
    postBody([this] {
        if (status_.load() == DownloadFailed)
            setStatus(DownloadWaiting);
    });
}

// ------------------------------------------------------------------ queue bodies

void DownloadNode::startBody()
{
    if (!started_.load())
        return;
    ++renewalGen_;
    stopDeviceWait();
    if (allReceived_.load()) {
        // The download finished earlier: only the conversion runs again.
        stopProcessing();
        setProgress(89);
        setStatus(DownloadDownloading);
        startProcessing();
        return;
    }
    resetForFreshStart();
    setProgress(1);
    setStatus(DownloadDownloading);
    startRecvTimer();
    if (loginOrFail())
        queryRecord();
}

// A start that is not a resume begins from nothing: no pieces of an earlier run (this
// one's, or a killed run's under another stamp folder), no counters, no MP4.
void DownloadNode::resetForFreshStart()
{
    stopProcessing();
    stopWriterTimer();
    closeStream();
    logout();
    closePiece();
    {
        std::lock_guard<std::mutex> lock(bufferMutex_);
        buffer_.clear();
        pendingBytes_ = 0;
        devicePaused_ = false;
        userPaused_ = false;
    }
    removeWorkPieces(false);
    files_.clear();
    fileIndex_ = 0;
    progressBaseFile_ = -1;
    fileReceived_ = 0;
    fileSize_ = 0;
    progressBase_ = 0;
    streamStale_ = false;
    videoDurationAtFile_ = 0;
    audioDurationAtFile_ = 0;
    videoAtFile_ = audioAtFile_ = Tracker{};
    frames_ = bytes_ = 0;
    video_ = audio_ = Tracker{};
    videoDurationMs_ = audioDurationMs_ = 0;
    skipCount_ = 0;
    prevVideoTs_ = -1;
    pieces_.clear();
    const QString out = outputFilePath();
    if (QFile::exists(out)) {
        QFile::remove(out);
        spdlog::info("Download task: {} remove mp4 file", tid(this));
    }
    QFile::remove(partFilePath());
}

void DownloadNode::removeWorkPieces(bool withCurrentFolder)
{
    QString folder, base;
    {
        std::lock_guard<std::mutex> lock(nameMutex_);
        folder = deviceFolder_;
        base = baseName_;
    }
    QDir deviceDir(User::instance()->downloadDir() + folder);
    const QString current = QFileInfo(workPrefix()).path();
    for (const QString &stamp : deviceDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QDir dir(deviceDir.filePath(stamp));
        const QStringList mine = dir.entryList({base + QStringLiteral(".*.hmv")}, QDir::Files);
        for (const QString &f : mine)
            dir.remove(f);
        // Only a folder this task emptied goes; another task's (still empty) one stays.
        const bool isCurrent = dir.absolutePath() == QDir(current).absolutePath();
        if ((!mine.isEmpty() || isCurrent) && (withCurrentFolder || !isCurrent) && dir.isEmpty())
            deviceDir.rmdir(stamp);
    }
    if (withCurrentFolder && deviceDir.exists() && deviceDir.isEmpty())
        QDir(User::instance()->downloadDir()).rmdir(folder);
}

// A deleted task: its work folder goes, and so does everything of an MP4 that was not
// finished; a finished MP4 is the user's.
void DownloadNode::discardFiles()
{
    if (User::instance()->downloadDir().isEmpty())
        return;
    removeWorkPieces(true);
    QFile::remove(partFilePath());
    if (status_.load() != DownloadFinished) {
        // The folders the conversion made for it (<day>/<device>/), when nothing else
        // is in them.
        QString device;
        {
            std::lock_guard<std::mutex> lock(nameMutex_);
            device = deviceFolder_;
        }
        QDir save(saveDir());
        if (save.exists() && save.isEmpty() && save.dirName() == device && save.cdUp() && save.rmdir(device) &&
            QDate::fromString(save.dirName(), QStringLiteral("yyyy-MM-dd")).isValid() && save.isEmpty()) {
            const QString day = save.dirName();
            if (save.cdUp())
                save.rmdir(day);
        }
    }
    spdlog::info("Download task: {} work files removed", tid(this));
}

void DownloadNode::stopBody(bool discard)
{
    index_ = -1;
    ++renewalGen_;
    stopDeviceWait();
    stopRecvTimer();
    stopProcessing();
    if (!allReceived_.load())
        stopDownloading();
    if (discard)
        discardFiles();
    StoppedHook hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex_);
        hook = stoppedHook_;
    }
    if (hook)
        hook(taskId());
}

void DownloadNode::pauseBody()
{
    const int st = status_.load();
    if (st != DownloadDownloading && st != DownloadWaiting)
        return;
    setStatus(DownloadPaused);
    {
        std::lock_guard<std::mutex> lock(bufferMutex_);
        userPaused_ = true;
    }
    stopRecvTimer();
    stopDeviceWait();  // the resume logs in anew
    if (allReceived_.load()) {
        convPaused_ = true;
        return;
    }
    if (mode_.load() == DownloadStreamMode) {
        std::lock_guard<std::mutex> lock(streamMutex_);
        if (streamHandle_) {
            QUORRAL_Pause(streamHandle_, true);
            std::lock_guard<std::mutex> block(bufferMutex_);
            devicePaused_ = true;
        }
        return;
    }
    stopDownloading();
}

void DownloadNode::resumeBody()
{
    if (!started_.load() || status_.load() == DownloadDownloading || status_.load() == DownloadFinished)
        return;
    setStatus(DownloadDownloading);
    {
        std::lock_guard<std::mutex> lock(bufferMutex_);
        userPaused_ = false;
    }
    if (allReceived_.load()) {
        convPaused_ = false;
        convCond_.notify_all();
        bool running;
        {
            std::lock_guard<std::mutex> lock(convMutex_);
            running = running_;
        }
        if (!running)
            startProcessing();
        return;
    }
    startRecvTimer();
    if (!loginOrFail())
        return;
    if (files_.empty()) {
        setProgress(1);
        queryRecord();
        return;
    }
    if (mode_.load() == DownloadStreamMode) {
        bool open;
        {
            std::lock_guard<std::mutex> lock(streamMutex_);
            open = streamHandle_ != 0;
        }
        if (open && nextFilePending_) {
            unsigned handle;
            {
                std::lock_guard<std::mutex> lock(streamMutex_);
                handle = streamHandle_;
            }
            requestNextFile(handle);
            return;
        }
        if (open && !streamStale_) {
            std::lock_guard<std::mutex> lock(streamMutex_);
            QUORRAL_Pause(streamHandle_, false);
            std::lock_guard<std::mutex> block(bufferMutex_);
            devicePaused_ = false;
            return;
        }
        requestFile_l(true);
        return;
    }
    requestFile_l(false);
}

int DownloadNode::login(bool renewed)
{
    if (loginHandle_)
        return 0;
    int rc = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::shared_ptr<DeviceNode> nvr = nvrChannel();
        const std::shared_ptr<const DeviceNodeData> src = nvr ? nvr->data() : data();
        const std::string url = src->playUrl.toStdString();
        spdlog::info("Download task: {} login sn: {} channel: {}", tid(this), src->deviceSn.toStdString(), src->chnno);
        LoginParamsV2 p{};
        p.loginType = 1;
        p.playUrl = url.c_str();
        p.playUrlLength = url.size();
        const QuorralLoginCallbacks callbacks{&statusCb, &reconnectedCb};
        unsigned handle = 0;
        rc = QUORRAL_LoginV2(&p, &handle, &callbacks, this);
        if (sdkIsStalePlayUrl(rc)) {
            if (renewed) {
                spdlog::error("Download task: {} refreshed play url refused too, err: {}", tid(this), rc);
                return rc;
            }
            const std::shared_ptr<PlatformRequestStop> stop = platformStop();
            {
                PlatformHelper::StopScope scope(stop);
                refreshPlayUrl();
            }
            if (stop->stopped())
                return rc;  // stopped meanwhile: no further login
            continue;
        }
        if (rc == 0) {
            loginHandle_ = handle;
            auto info = std::make_unique<QuorralDeviceInfo>();
            std::memset(info.get(), 0, sizeof(QuorralDeviceInfo));
            if (QUORRAL_GetDeviceInfo(handle, info.get(), 0) == 0 && info->streamDownload == 1)
                mode_ = DownloadStreamMode;
        }
        return rc;
    }
    return rc;
}

// One platform request for the login source's device (the recorder's channel when the
// camera records on one); a node that came back replaces the source's fields, its play
// URL among them. False when the platform gave none (no answer, an error, a device it no
// longer lists).
bool DownloadNode::refreshPlayUrl()
{
    const std::shared_ptr<DeviceNode> nvr = nvrChannel();
    const std::shared_ptr<const DeviceNodeData> src = nvr ? nvr->data() : data();
    const std::shared_ptr<DeviceNode> fresh = fetchDevice(src->deviceSn, src->chnno);
    if (!fresh)
        return false;
    applyFreshDevice(fresh);
    return true;
}

std::shared_ptr<DeviceNode> DownloadNode::fetchDevice(const QString &sn, int chnno)
{
    DeviceRefresher refresher;
    {
        std::lock_guard<std::mutex> lock(g_refresherMutex);
        refresher = g_refresher;
    }
    std::shared_ptr<DeviceNode> fresh;
    if (refresher) {
        fresh = refresher(sn, chnno);
    } else {
        DeviceManager::instance().updateDeviceInfo(
            sn, chnno, [&](std::shared_ptr<DeviceNode> n) { fresh = std::move(n); }, false);
    }
    return fresh;
}

void DownloadNode::applyFreshDevice(const std::shared_ptr<DeviceNode> &fresh)
{
    if (nvrChannel())
        setNvrChannel(fresh);
    else
        copyFrom(fresh);
}

bool DownloadNode::loginOrFail()
{
    const int rc = login();
    if (rc == 0)
        return true;
    if (!started_.load()) {
        // Stopped while it logged in: the stop body follows and ends it.
        spdlog::info("Download task: {} login given up, err: {}: the task was stopped", tid(this), rc);
        return false;
    }
    failLogin(rc);
    return false;
}

void DownloadNode::failLogin(int rc)
{
    if (rc == SDK_ERR_NOT_ALLOWED)
        spdlog::error("Download task: {} login error: {}, the device refused the login", tid(this), rc);
    else
        spdlog::error("Download task: {} login error: {}", tid(this), rc);
    failTask("login");
    // The device refused the credentials: the list asks the user, and its answer resumes
    // this failed task (the status is failed before anyone is asked).
    if (rc == SDK_ERR_NOT_ALLOWED)
        callAuthHook();
}

// The link's reconnect was refused (it ends its retries then): the login is dead. A
// refusal of the play URL the login was made with (13-15; the URL expires with the
// platform token, so any download that outlives it meets this at its first blip) is
// renewed at once by a downloading task: one platform request, one login with the fresh
// URL, and the task goes on from where it was (file mode from the bytes received, stream
// mode the current file's piece again). A device away at that login (it went offline,
// which is why the link dropped) is waited for as the link waits for it with a valid
// URL. A refusal of the fresh URL or no fresh URL fails the task; a refused login (16)
// fails it as any refused login does (the credentials are asked for). A paused task lets
// the login go; its resume logs in anew. The receive watchdog keeps running: it bounds
// the renewal and the wait as it bounds any outage.
void DownloadNode::onLinkRefused(int code)
{
    if (!sdkIsStalePlayUrl(code)) {
        spdlog::error("Download task: {} login refused on a reconnect: {}", tid(this), code);
        if (code == SDK_ERR_NOT_ALLOWED)
            failLogin(code);
        else
            failTask("connection");
        return;
    }
    // The stream goes with its login; what it delivered stays in the piece (file mode:
    // fileReceived bytes; stream mode: written again from the piece's start anyway).
    drainBuffer();
    stopWriterTimer();
    closeStream();
    logout();
    if (status_.load() != DownloadDownloading) {
        spdlog::info("Download task: {} play url refused on a reconnect: {}, logged in again on resume", tid(this),
                     code);
        streamStale_ = true;
        return;
    }
    spdlog::warn("Download task: {} play url refused on a reconnect: {}, renewing it", tid(this), code);
    startRenewal();
}

void DownloadNode::startRenewal()
{
    const uint64_t gen = ++renewalGen_;
    const std::shared_ptr<DeviceNode> nvr = nvrChannel();
    const std::shared_ptr<const DeviceNodeData> src = nvr ? nvr->data() : data();
    const QString sn = src->deviceSn;
    const int chnno = src->chnno;
    const std::shared_ptr<PlatformRequestStop> stop = platformStop();
    const std::weak_ptr<DownloadNode> weak = weak_from_this();
    TaskQPool::instance().post(
        [weak, stop, gen, sn, chnno] {
            std::shared_ptr<DeviceNode> fresh;
            {
                PlatformHelper::StopScope scope(stop);
                if (!stop->stopped())
                    fresh = fetchDevice(sn, chnno);
            }
            if (std::shared_ptr<DownloadNode> self = weak.lock())
                self->postBody([raw = self.get(), gen, fresh] { raw->onRenewal(gen, fresh); });
        },
        TaskQPool::ToolkitPool);
}

void DownloadNode::onRenewal(uint64_t gen, std::shared_ptr<DeviceNode> fresh)
{
    // Stopped, failed or started anew since it was asked for; or resumed and logged in
    // by itself meanwhile.
    if (gen != renewalGen_ || !started_.load() || allReceived_.load() || loginHandle_ != 0)
        return;
    if (fresh)
        applyFreshDevice(fresh);
    if (status_.load() != DownloadDownloading) {
        spdlog::info("Download task: {} play url renewed while paused, logged in again on resume", tid(this));
        streamStale_ = true;
        return;
    }
    if (!fresh) {
        spdlog::error("Download task: {} no fresh play url: the platform request failed or did not list the device",
                      tid(this));
        failTask("play url refresh");
        return;
    }
    renewedLogin();
}

// The login with the fresh URL. The device refusing it fails the task at once; the
// device not answering (away, 100/101, or no answer in time) is tried again every
// kDeviceRetryMs until it answers or the receive watchdog ends the wait.
void DownloadNode::renewedLogin()
{
    const int rc = login(true);
    if (rc != 0 && sdkIsDeviceAway(rc)) {
        waitForDevice(rc);
        return;
    }
    if (deviceWaitTold_) {
        if (rc == 0)
            spdlog::info("Download task: {} device back, logged in after {} tries", tid(this), deviceWaitTries_);
        else
            spdlog::error("Download task: {} device answers again after {} tries, login failed, err: {}", tid(this),
                          deviceWaitTries_, rc);
    }
    stopDeviceWait();
    if (rc != 0) {
        failLogin(rc);
        return;
    }
    if (files_.empty()) {
        queryRecord();  // the link went while the record list was asked for
        return;
    }
    requestFile_l(mode_.load() == DownloadStreamMode);
}

void DownloadNode::waitForDevice(int rc)
{
    if (!deviceWaitTold_)
        spdlog::warn("Download task: {} device away at the login with the fresh play url, err: {}; logged in again "
                     "once it answers",
                     tid(this), rc);
    deviceWaitTold_ = true;
    ++deviceWaitTries_;
    const uint64_t gen = renewalGen_;
    const std::weak_ptr<DownloadNode> weak = weak_from_this();
    deviceRetryTimer_ = std::make_shared<toolkit::Timer>(
        kDeviceRetryMs / 1000.0f,
        [weak, gen] {
            if (std::shared_ptr<DownloadNode> self = weak.lock())
                self->postBody([raw = self.get(), gen] { raw->retryRenewedLogin(gen); });
            return false;
        },
        nullptr);
}

void DownloadNode::retryRenewedLogin(uint64_t gen)
{
    if (gen != renewalGen_ || !deviceRetryTimer_ || !started_.load() || status_.load() != DownloadDownloading ||
        loginHandle_ != 0 || allReceived_.load())
        return;
    deviceRetryTimer_.reset();
    renewedLogin();
}

void DownloadNode::stopDeviceWait()
{
    deviceRetryTimer_.reset();
    deviceWaitTold_ = false;
    deviceWaitTries_ = 0;
}

void DownloadNode::queryRecord()
{
    const int channel = deviceChannel();
    const QDateTime from = startTime().addSecs(-7200);
    const QDateTime to = endTime().addSecs(7200);
    QuorralRecordQuery q{};
    q.channel = channel;
    q.fileType = 7;
    q.reserved = 1;
    copyText(q.start, sizeof(q.start), from.toString(kTimeFormat));
    copyText(q.end, sizeof(q.end), to.toString(kTimeFormat));
    q.timeoutMs = 30000;
    spdlog::info("Download task: {} query record start: {} end: {}", tid(this), from.toString(kTimeFormat).toStdString(),
                 to.toString(kTimeFormat).toStdString());
    const int rc = QUORRAL_QueryRecord(loginHandle_, &q, 0, &recordCb, this);
    if (rc != 0) {
        spdlog::error("Download task: {} query record start: {} end: {} got err: {}", tid(this),
                      from.toString(kTimeFormat).toStdString(), to.toString(kTimeFormat).toStdString(), rc);
        failTask("query");
    }
}

void DownloadNode::onRecord(unsigned loginHandle, int, const RecordFile *files, int count, int)
{
    std::vector<DownloadFileItem> items;
    const bool ok = files && count > 0;
    if (ok) {
        items.reserve(static_cast<size_t>(std::min(count, static_cast<int>(QUORRAL_MAX_RECORD_FILES))));
        for (int i = 0; i < count && i < QUORRAL_MAX_RECORD_FILES; ++i) {
            DownloadFileItem item;
            QString b, e;
            // Over-long texts are dropped, not cut: a cut name would ask for another file.
            if (!boundedText(files[i].start, sizeof(files[i].start), b) ||
                !boundedText(files[i].end, sizeof(files[i].end), e) ||
                !boundedText(files[i].fileName, sizeof(QuorralDownloadRequest::fileName), item.fileName) ||
                item.fileName.isEmpty())
                continue;
            item.begin = QDateTime::fromString(b, kTimeFormat);
            item.end = QDateTime::fromString(e, kTimeFormat);
            if (!item.begin.isValid() || !item.end.isValid())
                continue;
            items.push_back(std::move(item));
        }
    }
    postBody([this, loginHandle, items = std::move(items), ok]() mutable { selectFiles(loginHandle, std::move(items), ok); });
}

void DownloadNode::selectFiles(unsigned loginHandle, std::vector<DownloadFileItem> reply, bool ok)
{
    if (!started_.load() || status_.load() != DownloadDownloading || loginHandle_ == 0)
        return;  // paused, stopped or failed since the query
    if (!ok || loginHandle != loginHandle_ || reply.empty()) {
        failTask("no record reply");
        return;
    }
    files_.clear();
    fileIndex_ = 0;
    progressBaseFile_ = -1;
    const QDateTime s = startTime();
    const QDateTime e = endTime();
    for (DownloadFileItem &f : reply) {
        if (f.end < s || f.begin > e)
            continue;
        f.offsetSec = files_.empty() ? static_cast<int>(std::max<qint64>(0, f.begin.secsTo(s))) : 0;
        const bool last = !(f.end < e);
        files_.push_back(std::move(f));
        if (last)
            break;
    }
    if (files_.empty()) {
        spdlog::error("Download task: {} no recording overlaps the span", tid(this));
        failTask("no file");
        return;
    }
    fileShare_ = 88 / files_.size();
    videoDurationAtFile_ = audioDurationAtFile_ = 0;
    videoAtFile_ = audioAtFile_ = Tracker{};
    requestFile_l(true);
}

// The device's channel of the recording: the recorder's channel, or the camera's own;
// a single-channel device (chnno 0 in the directory) records on channel 1.
int DownloadNode::deviceChannel() const
{
    const std::shared_ptr<DeviceNode> nvr = nvrChannel();
    const int c = nvr ? nvr->chnno() : chnno();
    return c > 0 ? c : 1;
}

QString DownloadNode::piecePath(int index) const
{
    return workPrefix() + QLatin1Char('.') + QString::number(index) + QStringLiteral(".hmv");
}

void DownloadNode::requestFile_l(bool fromStart)
{
    if (fileIndex_ < 0 || fileIndex_ >= static_cast<int>(files_.size())) {
        spdlog::warn("Download task: {} file index out of vector", tid(this));
        return;
    }
    // Whatever the old stream left: into its piece, then the piece and the stream close
    // before anything reopens (a reconnect asks for the open file again).
    drainBuffer();
    stopWriterTimer();
    closeStream();
    closePiece();
    streamStale_ = false;
    nextFilePending_ = false;
    const DownloadFileItem &file = files_[static_cast<size_t>(fileIndex_)];
    const int channel = deviceChannel();
    if (mode_.load() == DownloadFileMode) {
        if (fromStart)
            fileReceived_ = 0;
        const uint64_t offset = fileReceived_.load();
        spdlog::info("Download task: {} request file: {} offset bytes: {}", tid(this), file.fileName.toStdString(), offset);
        // The piece opens first, so the first bytes find it open; a piece asked for from
        // its start is emptied, a resumed one appended to.
        if (!openPiece(nullptr, offset == 0))
            return;
        QuorralDownloadRequest req{};
        req.channel = channel;
        copyText(req.fileName, sizeof(req.fileName), file.fileName);
        copyText(req.start, sizeof(req.start), file.begin.toString(kTimeFormat));
        copyText(req.end, sizeof(req.end), file.end.toString(kTimeFormat));
        req.byteOffset = offset;
        QuorralDownloadResult answer{};
        int rc;
        {
            // Held until the handle and size are set: the stream's first callback waits.
            std::lock_guard<std::mutex> lock(streamMutex_);
            unsigned handle = 0;
            rc = QUORRAL_OpenDownload(loginHandle_, &req, &answer, &handle, &downloadCb, this);
            if (rc == 0) {
                streamHandle_ = handle;
                nextPosted_ = false;
                fileSize_ = answer.fileSize;
                setProgressBaseForFile();
            }
        }
        if (rc != 0) {
            closePiece();
            if (waitForLink(rc, file.fileName))
                return;
            spdlog::error("Download task: {} request file: {} error: {}", tid(this), file.fileName.toStdString(), rc);
            failTask("request");
            return;
        }
        spdlog::info("Download task: {} request file: {} file size: {}", tid(this), file.fileName.toStdString(),
                     answer.fileSize);
        if (answer.fileSize == 0) {
            failTask("empty file");
            return;
        }
        if (offset >= answer.fileSize) {
            // Everything was received before the pause: nothing more will come.
            std::lock_guard<std::mutex> lock(streamMutex_);
            nextPosted_ = true;
            const unsigned h = streamHandle_;
            postBody([this, h] { requestNextFile(h); });
        }
        return;
    }
    // Stream mode: the piece is written again from its start, with this file's counters.
    spdlog::info("Download task: {} request file: {} play time: {}", tid(this), file.fileName.toStdString(), file.offsetSec);
    QuorralPlaybackRequest req{};
    copyText(req.fileName, sizeof(req.fileName), file.fileName);
    req.channel = channel;
    req.offsetSec = file.offsetSec;
    copyText(req.start, sizeof(req.start), file.begin.toString(kTimeFormat));
    copyText(req.end, sizeof(req.end), file.end.toString(kTimeFormat));
    if (Setting::instance().speedLimited())
        req.speed = 1;
    else
        req.fast = 1;
    QuorralPlaybackResult answer{};
    HmvFileHeader header{};
    int rc;
    {
        // Held until the handle, the counters and the buffer's stream are set: the
        // stream's first packet waits. Packets land in the stream buffer, which the
        // writer tick starts to drain only once the piece is open.
        std::lock_guard<std::mutex> lock(streamMutex_);
        unsigned handle = 0;
        rc = QUORRAL_OpenPlayback(loginHandle_, &req, &answer, &handle, &playbackCb, this);
        if (rc == 0) {
            streamHandle_ = handle;
            const std::shared_ptr<DeviceNode> n = nvrChannel();
            const QString sn = n ? n->deviceSn() : deviceSn();
            header =
                hmv::makeHeader(reinterpret_cast<const uint8_t *>(&answer), duration_, startTime().toMSecsSinceEpoch(),
                                endTime().toMSecsSinceEpoch(), sn.toStdString());
            setProgressBaseForFile();
            // Covered time runs on across files (a span over a file boundary stops at
            // its end); a file asked for again starts from what it had at its start.
            frames_ = bytes_ = 0;
            skipCount_ = 0;
            prevVideoTs_ = -1;
            video_ = videoAtFile_;
            audio_ = audioAtFile_;
            videoDurationMs_ = videoDurationAtFile_;
            audioDurationMs_ = audioDurationAtFile_;
            {
                std::lock_guard<std::mutex> block(bufferMutex_);
                buffer_.clear();
                pendingBytes_ = 0;
                devicePaused_ = false;
                userPaused_ = false;
                bufferStream_ = handle;
            }
        }
    }
    if (rc != 0) {
        if (waitForLink(rc, file.fileName))
            return;
        spdlog::error("Download task: {} request file: {} error: {}", tid(this), file.fileName.toStdString(), rc);
        failTask("request");
        return;
    }
    if (!openPiece(&header, true))
        return;
    startWriterTimer();
    spdlog::info("Download task: {} request file: {} ok", tid(this), file.fileName.toStdString());
}

// A request that failed because the link just dropped: Quorral retries the device until
// it answers and reports its return (the reconnect body asks again), or reports the
// refusal that ends the retries (the task fails); the receive watchdog bounds the wait.
bool DownloadNode::waitForLink(int rc, const QString &fileName)
{
    if (rc != SDK_ERR_NET_DISCONNECTED && rc != SDK_ERR_NET_RECONNECT && rc != SDK_ERR_TIMEOUT)
        return false;
    spdlog::warn("Download task: {} request file: {} error: {}, waiting for the link", tid(this), fileName.toStdString(),
                 rc);
    streamStale_ = true;
    return true;
}

void DownloadNode::requestNextFile(unsigned streamHandle)
{
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        if (streamHandle != streamHandle_ || streamHandle_ == 0)
            return;
    }
    if (!started_.load() || allReceived_.load())
        return;
    if (status_.load() == DownloadPaused) {
        // The file ended while the user pause held the stream open: the next file is
        // asked for on resume.
        nextFilePending_ = true;
        return;
    }
    if (status_.load() != DownloadDownloading)
        return;
    nextFilePending_ = false;
    drainBuffer();
    flushPiece();
    closePiece();
    closeStream();
    if (status_.load() != DownloadDownloading)
        return;  // the drain or the close failed the task
    if (fileIndex_ + 1 < static_cast<int>(files_.size())) {
        ++fileIndex_;
        fileReceived_ = 0;
        videoDurationAtFile_ = videoDurationMs_;
        audioDurationAtFile_ = audioDurationMs_;
        videoAtFile_ = video_;
        audioAtFile_ = audio_;
        requestFile_l(true);
        return;
    }
    allReceived_ = true;
    onAllReceived();
}

void DownloadNode::onAllReceived()
{
    spdlog::info("Download task: {} recv data completed", tid(this));
    stopRecvTimer();
    stopDownloading();
    if (status_.load() == DownloadFailed)
        return;
    pieces_.clear();
    for (int i = 0; i <= fileIndex_ && i < static_cast<int>(files_.size()); ++i)
        pieces_.push_back(piecePath(i));
    if (!pieces_.isEmpty())
        startProcessing();
}

void DownloadNode::closeStream()
{
    unsigned handle;
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        handle = streamHandle_;
        streamHandle_ = 0;
    }
    if (!handle)
        return;
    if (mode_.load() == DownloadStreamMode)
        QUORRAL_ClosePlayback(handle);
    else
        QUORRAL_CloseDownload(handle);
}

void DownloadNode::logout()
{
    if (loginHandle_) {
        QUORRAL_Logout(loginHandle_);
        loginHandle_ = 0;
    }
}

void DownloadNode::stopDownloading()
{
    drainBuffer();
    stopWriterTimer();
    closeStream();
    logout();
    closePiece();
    spdlog::info("Download task: {} stop downloading", tid(this));
}

void DownloadNode::failTask(const char *why)
{
    spdlog::error("Download task: {} failed: {}", tid(this), why);
    ++renewalGen_;
    stopDeviceWait();
    stopRecvTimer();
    stopWriterTimer();
    closeStream();
    logout();
    closePiece();
    setStatus(DownloadFailed);
}
