// The extras of an open stream: device sound, talk, local MP4 recording, snapshots to
// bitmap files, pan-tilt-zoom with presets and 3D positioning. Device calls run on the
// node's queue; snapshots and preset answers arrive on the libraries' threads.
#include "halvex/core/AppPaths.h"
#include "halvex/core/PathNames.h"
#include "halvex/core/Setting.h"
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoNode.h"
#include "include/SdkErrorCode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {
const char *const kStampFormat = "yyyy_MM_dd_HH_mm_ss";

// The codec library's "file could not be written" reaches the page as the file error,
// whose text the operator is shown.
int pageCode(int code)
{
    return code == SDK_ERR_MP4_WRITE ? SDK_ERR_FILE_FAILED : code;
}
} // namespace

QString VideoNode::cameraFolder(const QString &dayFolder) const
{
    // The camera's full name is one path component, whatever it holds.
    const QString folder = dayFolder + safePathComponent(fullName());
    ensureDir(folder);  // owner-only (0700): the picture folder may lie outside the data folder
    return folder;
}

QFile *VideoNode::createUniqueFile(const QString &folder, const QString &stem, const QString &suffix,
                                   QString *path)
{
    // The first file of a second keeps its plain name; later ones get "_1", "_2"... The
    // file is created here (new only), so two calls never share a name.
    for (int i = 0; i < 10000; ++i) {
        const QString name = i == 0 ? stem + suffix : stem + "_" + QString::number(i) + suffix;
        auto *file = new QFile(folder + "/" + name);
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            *path = file->fileName();
            return file;
        }
        const bool exists = file->exists();
        delete file;
        if (!exists)
            break;  // not a name clash: the folder cannot be written
    }
    *path = folder + "/" + stem + suffix;
    return nullptr;
}

// --- Sound -----------------------------------------------------------------------------------

void VideoNode::playAudio(Done done)
{
    if (videoType() == VideoTypeReal)
        closeTalk();
    post([this, done] {
        int code = 8;
        if (playHandle_ != 0 && channelInfo_.audio != 0) {
            code = StrevoManager::instance().openAudio(playHandle_, channel());
            if (code == 0)
                audioOpened_ = true;
        }
        if (done && code == 0)
            done();
        else
            reportError(code, VideoChildAudio);
    });
}

void VideoNode::closeAudio(Done done)
{
    post([this, done] {
        audioOpened_ = false;
        const int code = StrevoManager::instance().closeAudio(playHandle_);
        if (done && code == 0)
            done();
        else
            reportError(code, VideoChildAudio);
    });
}

// --- Talk ------------------------------------------------------------------------------------

void VideoNode::openTalk(Done done)
{
    if (videoType() != VideoTypeReal)
        return;
    post([this, done] {
        int code = 8;
        if (playHandle_ != 0 && channelInfo_.talk != 0) {
            code = StrevoManager::instance().openTalk(playHandle_, channel(), 8000, 1);
            if (code == 0)
                talkOpened_ = true;
        }
        if (done && code == 0)
            done();
        else
            reportError(code, VideoChildTalk);
    });
}

void VideoNode::closeTalk(Done done)
{
    post([this, done] {
        if (!talkOpened_)
            return;
        talkOpened_ = false;
        const int code = StrevoManager::instance().closeTalk(playHandle_);
        if (done && code == 0)
            done();
        else
            reportError(code, VideoChildTalk);
    });
}

void VideoNode::sendTalk(const char *pcm, unsigned size)
{
    if (!talkOpened_ || !pcm || size == 0)
        return;
    const unsigned h = playHandle_;
    if (h != 0)
        StrevoManager::instance().sendTalk(h, reinterpret_cast<const unsigned char *>(pcm), static_cast<int>(size));
}

// --- Local recording -------------------------------------------------------------------------

QString VideoNode::createRecordPath()
{
    const QString folder = cameraFolder(Setting::instance().todayVideoPath());
    QString path;
    std::unique_ptr<QFile> file(
        createUniqueFile(folder, QDateTime::currentDateTime().toString(kStampFormat), ".mp4", &path));
    // The empty file holds the name; the recorder writes it from the start.
    return path;
}

void VideoNode::startLocalRecord(Done done)
{
    post([this, done] {
        const QString path = createRecordPath();
        const int code = StrevoManager::instance().startLocalRecord(playHandle_, QFile::encodeName(path).toStdString());
        // Only a recording the library started is one to stop later (a refused start
        // leaves a recording already running as it was).
        if (code == 0)
            localRecording_ = true;
        if (code == 0)
            spdlog::info("SN: {} channel: {} local record: {}", deviceSn().toStdString(), channel(),
                         path.toStdString());
        if (done && code == 0)
            done();
        else
            reportError(code, VideoChildLocalRecord);
    });
}

void VideoNode::onLocalRecordFailed(int code)
{
    post([this, code] {
        localRecording_ = false;
        spdlog::error("SN: {} channel: {} local record stopped, the file could not be written, err: {}",
                      deviceSn().toStdString(), channel(), code);
        reportError(pageCode(code), VideoChildLocalRecord);
    });
}

int VideoNode::stopRecording()
{
    // A file whose end could not be written is deleted by the library: the recording is
    // lost, as when a write fails while recording.
    const int code = StrevoManager::instance().stopLocalRecord(playHandle_);
    if (code != 0)
        spdlog::error("SN: {} channel: {} local record could not be finished, the file is deleted, err: {}",
                      deviceSn().toStdString(), channel(), code);
    return pageCode(code);
}

void VideoNode::stopLocalRecord(Done done)
{
    post([this, done] {
        // Nothing recording (the window stops on every full-screen toggle, also while its
        // stream waits for the device): nothing to stop, nothing to log.
        if (!localRecording_.exchange(false)) {
            if (done)
                done();
            return;
        }
        const int code = stopRecording();
        if (done && code == 0)
            done();
        else
            reportError(code, VideoChildLocalRecord);
    });
}

// --- Snapshot --------------------------------------------------------------------------------

void VideoNode::snap()
{
    post([this] {
        if (playHandle_ != 0)
            StrevoManager::instance().snap(playHandle_);
    });
}

QString VideoNode::onSnap(int64_t timeMs, const char *data, int64_t size, int code)
{
    if (code != 0) {
        reportError(code, VideoChildSnap);
        return QString();
    }
    if (!data || size <= 0) {
        spdlog::error("SN: {} channel: {} snapshot without a picture", deviceSn().toStdString(), channel());
        reportError(SDK_ERR_SCREENSHOT_FAILED, VideoChildSnap);
        return QString();
    }
    const QString stem = QDateTime::fromMSecsSinceEpoch(timeMs).toString(kStampFormat);
    const QString folder = cameraFolder(Setting::instance().todayImagePath());
    QString path;
    std::unique_ptr<QFile> file(createUniqueFile(folder, stem, ".bmp", &path));
    if (!file) {
        spdlog::error("Cannot open file for writting, the file is: {}", path.toStdString());
        reportError(SDK_ERR_FILE_FAILED, VideoChildSnap);
        return QString();
    }
    // Every byte and the close are checked: a full disk shows up as a short write or as
    // late as the close, and a cut bitmap is not a snapshot. The bytes go through the
    // descriptor so that the system's reason is read where a write fails (Qt keeps no
    // reason for a short write, and close() forgets the text of an earlier error).
    int err = 0;
    const int fd = file->handle();
    for (int64_t done = 0; done < size && err == 0;) {
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n > 0)
            done += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            err = n < 0 ? errno : EIO;
    }
    const bool written = err == 0;
    QString reason;
    if (!written)
        reason = qt_error_string(err);
    file->close();
    if (written && file->error() != QFileDevice::NoError)
        reason = file->errorString();
    if (!reason.isEmpty()) {
        spdlog::error("SN: {} channel: {} snapshot not written: {}, the file is: {}", deviceSn().toStdString(),
                      channel(), reason.toStdString(), path.toStdString());
        QFile::remove(path);
        reportError(SDK_ERR_FILE_FAILED, VideoChildSnap);
        return QString();
    }
    QWidget *window = getWindow();
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (snapCb_ && visible_)
        snapCb_(window);
    return path;
}

// --- PTZ and presets -------------------------------------------------------------------------

bool VideoNode::ptzGate() const
{
    return loginHandle_ != 0 && channelInfo_.ptz != 0;
}

void VideoNode::postPtz(std::function<void(StrevoManager &, unsigned, int)> call)
{
    if (videoType() != VideoTypeReal)
        return;
    post([this, call] {
        if (ptzGate())
            call(StrevoManager::instance(), loginHandle_, channel());
    });
}

void VideoNode::addPreset(int index, const QString &name)
{
    const std::string text = name.toStdString();
    postPtz([index, text](StrevoManager &gw, unsigned h, int ch) { gw.addPreset(h, ch, index, text); });
}

void VideoNode::delPreset(int index)
{
    postPtz([index](StrevoManager &gw, unsigned h, int ch) { gw.delPreset(h, ch, index); });
}

void VideoNode::toPreset(int index)
{
    postPtz([index](StrevoManager &gw, unsigned h, int ch) { gw.toPreset(h, ch, index); });
}

void VideoNode::ptzFocus(bool increase, int speed)
{
    postPtz([increase, speed](StrevoManager &gw, unsigned h, int ch) { gw.ptzFocus(h, ch, increase, speed); });
}

void VideoNode::ptzZoom(bool increase, int speed)
{
    postPtz([increase, speed](StrevoManager &gw, unsigned h, int ch) { gw.ptzZoom(h, ch, increase, speed); });
}

void VideoNode::ptzTurn(int command, int speed)
{
    postPtz([command, speed](StrevoManager &gw, unsigned h, int ch) { gw.ptzTurn(h, ch, command, speed); });
}

void VideoNode::setPtzHighParam(int command, int param, const QString &text)
{
    const std::string t = text.toStdString();
    postPtz([command, param, t](StrevoManager &gw, unsigned h, int ch) {
        gw.setPtzHighParam(h, ch, command, param, t);
    });
}

void VideoNode::locate3D(int mode, float x, float y, float w, float h)
{
    postPtz([mode, x, y, w, h](StrevoManager &gw, unsigned login, int ch) {
        gw.locate3D(login, ch, mode, x, y, w, h);
    });
}

void VideoNode::getPreset()
{
    if (videoType() != VideoTypeReal)
        return;
    post([this] {
        if (ptzGate()) {
            const std::weak_ptr<VideoNode> self = weak_from_this();
            const int code = StrevoManager::instance().getPreset(
                loginHandle_, channel(), 20000, [self](const PresetInfo *list, int count) {
                    if (std::shared_ptr<VideoNode> node = self.lock())
                        node->onPreset(list, count);
                });
            if (code == 0)
                return;
        }
        onPreset(nullptr, 0);
    });
}

QVector<PtzPreset> VideoNode::readPresets(const PresetInfo *list, int count)
{
    QVector<PtzPreset> presets;
    if (!list || count <= 0)
        return presets;
    presets.reserve(count);
    for (int i = 0; i < count; ++i) {
        const void *end = std::memchr(list[i].name, 0, sizeof(list[i].name));
        const int n = end ? static_cast<int>(static_cast<const char *>(end) - list[i].name)
                          : static_cast<int>(sizeof(list[i].name));
        presets.push_back({list[i].number, QString::fromUtf8(list[i].name, n)});
    }
    return presets;
}

void VideoNode::onPreset(const PresetInfo *list, int count)
{
    const QVector<PtzPreset> presets = readPresets(list, count);
    QWidget *window = getWindow();
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (presetCb_)
        presetCb_(window, presets);
}
