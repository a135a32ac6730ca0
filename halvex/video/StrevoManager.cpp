/*
 * Puts the media library and device SDK behind one process-wide manager and routes the library's
 * callbacks back into the program. Device logins are shared per serial number through
 * reference-counted DeviceSession objects, indexed both by serial (sessions_) and by login handle
 * (loginSessions_). A refusal reported to onLoginStatus retires the session, so the next login
 * starts afresh. Each stream's PlayerCallbackTable is registered first under an open token, then
 * under its media handle; static trampolines look it up and call through their own copy. Record
 * queries carry an id and a deadline timer, and whichever comes first ends them: the answer, the
 * timer, a refused call or the logout.
 */
#include "halvex/video/StrevoManager.h"

#include "halvex/core/Setting.h"
#include "halvex/core/os/ProcessSetup.h"
#include "halvex/video/LibraryThreadScope.h"
#include "halvex/video/SdkCodeKinds.h"
#include "toolkit/Timer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

MediaApi MediaApi::real()
{
    // Every member of the table is filled; tests install their own table through setApi instead.
    MediaApi a;
    a.init = &Strevo_Init;
    a.uninit = &Strevo_UnInit;
    a.versionStr = &Strevo_VersionStr;
    a.loginV2 = &Strevo_LoginV2;
    a.logout = &Strevo_Logout;
    a.openVideo = &Strevo_OpenVideo;
    a.openPlayback = &Strevo_OpenPlayback;
    a.closeVideo = &Strevo_CloseVideo;
    a.closePlayback = &Strevo_ClosePlayback;
    a.openAudio = &Strevo_OpenAudio;
    a.closeAudio = &Strevo_CloseAudio;
    a.openTalk = &Strevo_OpenTalk;
    a.closeTalk = &Strevo_CloseTalk;
    a.sendTalk = &Strevo_SendTalk;
    a.pause = &Strevo_Pause;
    a.speed = &Strevo_Speed;
    a.localScreenshot = &Strevo_LocalScreenshot;
    a.localRecordStart = &Strevo_LocalRecordStart;
    a.localRecordStop = &Strevo_LocalRecordStop;
    a.lowLatencyPlay = &Strevo_LowLatencyPlay;
    a.resetVideoDecoder = &Strevo_ForceResetVideoDecoder;
    a.enableAVStatistics = &Strevo_EnableAVStatistics;
    a.setPlayerPrivateCallbacks = &Strevo_SetPlayerPrivateCallbacks;
    a.ptzCtrl = &QUORRAL_PtzCtrl;
    a.locate3D = &QUORRAL_Locate3D;
    a.getPtzPreset = &QUORRAL_GetPtzPreset;
    a.queryRecord = &QUORRAL_QueryRecord;
    a.getDeviceInfo = &QUORRAL_GetDeviceInfo;
    return a;
}

std::string urlForLog(const std::string &url)
{
    // Everything from the first '?' on is cut, so the play URL's query string never reaches the
    // log; a URL without '?' is logged whole.
    const size_t q = url.find('?');
    return q == std::string::npos ? url : url.substr(0, q);
}

namespace {
// Zero-filled copy of text into a fixed field, always NUL-terminated.
template <size_t N>
void copyText(char (&field)[N], const std::string &text)
{
    // Example: with N 8 and text "abcdefghij", 7 bytes are copied and byte 7 stays 0. An empty
    // text leaves the field all zero.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}
} // namespace

StrevoManager &StrevoManager::instance()
{
    static StrevoManager manager;
    return manager;
}

StrevoManager::StrevoManager()
{
    setApi(MediaApi::real());
}

void StrevoManager::setApi(const MediaApi &api)
{
    std::lock_guard<std::mutex> lock(apiMutex_);
    // Earlier tables are kept in apiTables_ rather than freed, so a pointer already read from api_
    // stays valid. Release ordering publishes the filled table before the pointer.
    apiTables_.push_back(std::make_unique<MediaApi>(api));
    api_.store(apiTables_.back().get(), std::memory_order_release);
}

void StrevoManager::init()
{
    // The result of init is ignored; the version is logged either way.
    api().init();
    spdlog::info("Strevo Version: {}", api().versionStr());
}

void StrevoManager::cleanup()
{
    // Swapping under the lock and destroying outside it lets each query's deadline timer go
    // without recordMutex_ held. Their callbacks are never called.
    std::map<uint64_t, RecordQuery> queries;  // dropped unanswered: nobody waits any more
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        queries.swap(records_);
    }
    queries.clear();
    api().uninit();
    spdlog::info("Strevo cleanup");
}

const StrevoPlayerCallbacks &StrevoManager::playerCallbacks()
{
    // A function-local static builds the struct once and gives the library a pointer that stays
    // valid for every open.
    static const StrevoPlayerCallbacks callbacks{&StrevoManager::onFrame, &StrevoManager::onState,
                                                 &StrevoManager::onProgress, &StrevoManager::onError,
                                                 &StrevoManager::onRecordProgress, &StrevoManager::onScreenshot};
    return callbacks;
}

std::string StrevoManager::resultKey(unsigned loginHandle, int channel)
{
    // Example: handle 12 and channel 3 give "12#3". Logout drops preset entries by the prefix
    // "12#".
    return std::to_string(loginHandle) + "#" + std::to_string(channel);
}

// --- Sessions ----------------------------------------------------------------------------

namespace {
// A counter rather than a flag, so nested QuietLogins scopes work; each thread counts only its
// own.
thread_local int t_quietLogins = 0;  // QuietLogins alive on this thread

spdlog::level::level_enum loginLevel(spdlog::level::level_enum level)
{
    // Inside a quiet scope, the login's info and failure lines drop to trace. The share and
    // success lines still log at info.
    return t_quietLogins > 0 ? spdlog::level::trace : level;
}
} // namespace

StrevoManager::QuietLogins::QuietLogins()
{
    ++t_quietLogins;
}

StrevoManager::QuietLogins::~QuietLogins()
{
    --t_quietLogins;
}

int StrevoManager::login(const std::string &playUrl, const std::string &sn, unsigned *loginHandle,
                         const StatusCallback &status, void *owner)
{
    // A nonzero handle means the caller already holds a login. It counts as success, without
    // taking another share.
    if (*loginHandle != 0)
        return 0;
    // Both empty-input checks return 7 without touching the session table.
    if (playUrl.empty()) {
        spdlog::error("SN: {} login fail: play_url is empty", sn);
        return 7;
    }
    if (sn.empty()) {
        spdlog::error("SN: {} login fail: sn is empty", sn);
        return 7;
    }
    // A pass ends in a return unless the session turns out dead or refused once its lock is held;
    // each retry looks the serial up again.
    for (;;) {
        std::shared_ptr<DeviceSession> session;
        {
            std::unique_lock<std::shared_mutex> lock(sessionTableMutex_);
            auto &slot = sessions_[sn];
            // A session whose login is ending is replaced, so a new login does not share
            // the handle the logout is about to release.
            if (!slot || slot->dead)
                slot = std::make_shared<DeviceSession>(sn);
            session = slot;
        }
        // Held to the end of the pass, this lock serialises logins to one device. A second window
        // waits here for the first login, then shares its handle.
        std::unique_lock<std::shared_mutex> lock(session->mutex);
        if (session->dead || session->refused)
            continue;  // ended or refused between the lookup and the lock: look up again
        spdlog::log(loginLevel(spdlog::level::info), "SN: {} login, play url: {}", sn, urlForLog(playUrl));
        if (session->loginHandle != 0) {
            {
                // The refusal is marked under the table lock, before its code goes out to
                // the owners registered then: checked, shared and registered under the
                // same lock, this window is either among them or sees the mark.
                std::unique_lock<std::shared_mutex> table(sessionTableMutex_);
                if (session->refused)
                    continue;  // refused since the check above: log in afresh
                // refCount counts the windows that share the handle; logout decrements it.
                ++session->refCount;
                addStatus(session->loginHandle, owner, status, sn);
            }
            *loginHandle = session->loginHandle;
            spdlog::info("SN: {} add login_handle: {} ref_count: {}", sn, session->loginHandle, session->refCount);
            return 0;
        }
        // Reached only while the session has no handle, that is, for the first login or after a
        // failed one.
        LoginParamsV2 params{};
        params.loginType = 1;
        params.playUrl = playUrl.c_str();
        params.playUrlLength = playUrl.size();
        params.connectTimeoutMs = 5000;
        params.replyTimeoutMs = 5000;
        LoginCallbacks callbacks{&StrevoManager::onLoginStatus};
        unsigned handle = 0;
        int code;
        {
            LibraryThreadScope scope;  // the login's reader thread
            // A null user pointer: onLoginStatus finds the owners by login handle instead.
            code = api().loginV2(&params, &handle, &callbacks, nullptr);
        }
        // A failure leaves the session in sessions_ with handle 0. The next login of the serial,
        // by any window, tries again on the same session.
        if (code != 0) {
            spdlog::log(loginLevel(spdlog::level::err), "SN: {} login fail, url: {}, error: {}", sn,
                        urlForLog(playUrl), code);
            return code;
        }
        spdlog::info("SN: {} login success, url: {}, login_handle: {}", sn, urlForLog(playUrl), handle);
        // The session's fields are set under its lock before the handle is published in
        // loginSessions_.
        session->loginHandle = handle;
        session->refCount = 1;
        {
            // Found by a refusal only once its owner is registered to be told.
            std::unique_lock<std::shared_mutex> table(sessionTableMutex_);
            loginSessions_[handle] = session;
            addStatus(handle, owner, status, sn);
        }
        *loginHandle = handle;
        return 0;
    }
}

void StrevoManager::addStatus(unsigned loginHandle, void *owner, const StatusCallback &status,
                              const std::string &sn)
{
    std::shared_ptr<DeviceSessionCallback> set;
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        // One callback set per login handle, created for its first owner. The same owner
        // registering again replaces its callback.
        auto &slot = status_[loginHandle];
        if (!slot)
            slot = std::make_shared<DeviceSessionCallback>();
        set = slot;
    }
    // statusMutex_ is released before set->mutex is taken, so the two are never held together
    // here.
    std::lock_guard<std::mutex> lock(set->mutex);
    set->owners[owner] = status;
    set->sn = sn;
}

void StrevoManager::removeStatus(unsigned loginHandle, void *owner)
{
    std::shared_ptr<DeviceSessionCallback> set;
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        auto it = status_.find(loginHandle);
        if (it == status_.end())
            return;
        set = it->second;
    }
    std::lock_guard<std::mutex> lock(set->mutex);
    // The set stays in status_ even when its last owner leaves.
    set->owners.erase(owner);
}

int StrevoManager::logout(unsigned loginHandle, const std::string &sn, bool really, void *owner)
{
    std::shared_ptr<DeviceSession> session;
    {
        std::shared_lock<std::shared_mutex> lock(sessionTableMutex_);
        // By handle first: a refused session is no longer the serial number's.
        auto byHandle = loginSessions_.find(loginHandle);
        if (byHandle != loginSessions_.end()) {
            session = byHandle->second;
        } else {
            // A handle not in loginSessions_, such as 0 after a failed login, falls back to the
            // serial's session.
            auto it = sessions_.find(sn);
            // Nothing is known under either key: there is no logout, and the call succeeds.
            if (it == sessions_.end())
                return 0;
            session = it->second;
        }
    }
    // The owner stops receiving link events before the share is released, even when the login
    // lives on for others.
    removeStatus(loginHandle, owner);
    unsigned handle = 0;
    {
        std::unique_lock<std::shared_mutex> lock(session->mutex);
        // Clamped at 0, so extra logouts never make the count negative.
        if (session->refCount > 0)
            --session->refCount;
        spdlog::info("SN: {} del login_handle: {} ref_count: {}", sn, session->loginHandle, session->refCount);
        // A refused login is no use to anybody: its last share ends it, however asked.
        if (session->refCount > 0 || !(really || session->refused))
            return 0;
        // dead is set under the session lock: a login that takes the lock afterwards looks the
        // serial up again and gets a fresh session.
        session->dead = true;
        handle = session->loginHandle;
    }
    spdlog::info("SN: {} logout", sn);
    {
        std::unique_lock<std::shared_mutex> lock(sessionTableMutex_);
        auto it = sessions_.find(sn);
        // An entry is erased only if it is still this same session, so a newer session under the
        // serial or handle stays.
        if (it != sessions_.end() && it->second == session)
            sessions_.erase(it);
        auto byHandle = loginSessions_.find(handle);
        if (byHandle != loginSessions_.end() && byHandle->second == session)
            loginSessions_.erase(byHandle);
    }
    // The '#' keeps handle 1 from matching entries of handle 12.
    const std::string prefix = std::to_string(handle) + "#";
    auto dropKeys = [&prefix](auto &table) {
        for (auto it = table.begin(); it != table.end();) {
            if (it->first.compare(0, prefix.size(), prefix) == 0)
                it = table.erase(it);
            else
                ++it;
        }
    };
    std::vector<RecordQuery> droppedQueries;  // their timers go outside the lock
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        for (auto it = records_.begin(); it != records_.end();) {
            if (it->second.loginHandle == handle) {
                // Queries of the ending login are dropped without calling their callbacks.
                droppedQueries.push_back(std::move(it->second));
                it = records_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Destroying them here releases their deadline timers with no lock held.
    droppedQueries.clear();
    {
        std::lock_guard<std::mutex> lock(presetMutex_);
        dropKeys(presets_);
    }
    // Session and table entries are already gone; only the library call is skipped.
    if (handle == 0)
        return 0;  // the login never succeeded: nothing to log out
    const int code = api().logout(handle);
    // The device's windows are closed and their threads joined: what those threads freed
    // goes back to the system instead of staying in the allocator's arenas (returns at
    // once; the walk of the arenas comes later, on a thread of its own).
    os::releaseFreedMemory();
    return code;
}

int StrevoManager::getChannelInfo(unsigned loginHandle, const std::string &sn, int channel, ChannelInfo *out)
{
    std::shared_ptr<DeviceSession> session;
    {
        std::shared_lock<std::shared_mutex> lock(sessionTableMutex_);
        auto it = sessions_.find(sn);
        // The session is found by serial only; loginHandle is used just for the device call. For
        // an unknown serial, 7 is returned and out is left untouched.
        if (it == sessions_.end())
            return 7;
        session = it->second;
    }
    // These defaults stand when nothing is cached or the channel is out of range: all zero, with
    // video and audio set to 1.
    std::memset(out, 0, sizeof(*out));
    out->video = 1;
    out->audio = 1;

    int result = 0;
    auto copyOut = [&] {
        if (!session->info)
            return;
        // The device's count is not trusted beyond the block's 256 records.
        const int count = std::min<int>(session->info->channelCount, QUORRAL_MAX_CHANNELS);
        if (channel >= 0 && channel < count)
            std::memcpy(out, &session->info->channels[channel], sizeof(ChannelInfo));
    };
    {
        // Under a shared lock, many windows of one device read a cached block at once.
        std::shared_lock<std::shared_mutex> lock(session->mutex);
        if (session->cached) {
            copyOut();
            return 0;
        }
    }
    // Checked again under the exclusive lock: another thread may have filled the cache in between,
    // and then no second device call is made.
    std::unique_lock<std::shared_mutex> lock(session->mutex);
    if (!session->cached) {
        if (!session->info)
            session->info = std::make_unique<QuorralDeviceInfo>();
        std::memset(session->info.get(), 0, sizeof(QuorralDeviceInfo));
        // The device call waits up to 5000 ms with the exclusive lock held, so other readers of
        // this device wait too.
        result = api().getDeviceInfo(loginHandle, session->info.get(), 5000);
        if (result == 0)
            session->cached = true;
        else
            std::memset(session->info.get(), 0, sizeof(QuorralDeviceInfo));
    }
    copyOut();
    return result;
}

// --- Streams -----------------------------------------------------------------------------

int StrevoManager::openReal(unsigned loginHandle, int channel, bool subStream, const PlayerCallbackTable &table,
                            unsigned *mediaHandle, int timeoutMs)
{
    PreviewVideoParams params{};
    params.channel = channel;
    params.streamType = subStream ? 2 : 1;
    // Both settings are read on every open, so a change applies only to streams opened afterwards.
    // smooth on turns low latency off.
    params.hwDecodeType = Setting::instance().hwDecode() ? 7 : 0;
    params.keepNv12 = 0;
    params.lowLatency = Setting::instance().smooth() ? 0 : 1;
    // The caller's timeout goes in the live-view params' extra field.
    params.extra = timeoutMs;
    // The lambda captures params by reference; openStream calls it before returning, while params
    // still exists.
    return openStream(table, mediaHandle, [&](unsigned *handle, void *user) {
        return api().openVideo(loginHandle, &params, handle, &playerCallbacks(), user);
    });
}

int StrevoManager::openBack(unsigned loginHandle, int channel, int offsetSec, const std::string &fileName,
                            const std::string &startTime, const std::string &endTime, int speed,
                            const PlayerCallbackTable &table, unsigned *mediaHandle, int timeoutMs)
{
    PlaybackParams params{};
    // The three text fields are truncated to fit and zero-filled by copyText.
    copyText(params.fileName, fileName);
    copyText(params.startTime, startTime);
    copyText(params.endTime, endTime);
    params.channel = channel;
    params.offsetSec = offsetSec;
    params.reserved = 0;
    params.speed = speed;
    params.hwDecodeType = Setting::instance().hwDecode() ? 7 : 0;
    params.keepNv12 = 0;
    params.lowLatency = Setting::instance().smooth() ? 0 : 1;
    params.timeoutMs = timeoutMs;
    return openStream(table, mediaHandle, [&](unsigned *handle, void *user) {
        return api().openPlayback(loginHandle, &params, handle, &playerCallbacks(), user);
    });
}

int StrevoManager::openStream(const PlayerCallbackTable &table, unsigned *mediaHandle,
                              const std::function<int(unsigned *, void *)> &open)
{
    // Registered as a shared pointer to const. Dispatchers copy the pointer under playerMutex_ and
    // call through it outside, so a close during a call keeps the table alive until the call ends.
    auto shared = std::make_shared<const PlayerCallbackTable>(table);
    uintptr_t token;
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        // Tokens only increase, so each open passes the library a distinct user pointer. Events
        // that arrive before the open returns find the table through it in opening_.
        token = ++lastOpenToken_;
        opening_[token] = shared;
    }
    unsigned handle = 0;
    int code;
    {
        LibraryThreadScope scope;  // the stream's decode and render threads
        code = open(&handle, reinterpret_cast<void *>(token));
    }
    {
        // From here on the handle routes the stream's events; a late event that still
        // names only the token (a failed open's) finds nothing.
        std::lock_guard<std::mutex> lock(playerMutex_);
        opening_.erase(token);
        if (code == 0)
            players_[handle] = shared;
    }
    // On failure the handle is not registered and *mediaHandle is left untouched.
    if (code != 0)
        return code;
    *mediaHandle = handle;
    return 0;
}

int StrevoManager::closeReal(unsigned mediaHandle)
{
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        // Unregistered before the library close, so events during or after the close find no table
        // and are dropped.
        players_.erase(mediaHandle);
    }
    {
        std::unique_lock<std::shared_mutex> lock(statsMutex_);
        stats_.erase(mediaHandle);
    }
    // stats_ is cleared for the same reason as in closeBack: a later stream that reuses the handle
    // gets no stale callback.
    return api().closeVideo(mediaHandle);
}

int StrevoManager::closeBack(unsigned mediaHandle)
{
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        players_.erase(mediaHandle);
    }
    {
        // as closeReal does: a later stream with the same handle must not inherit it
        std::unique_lock<std::shared_mutex> lock(statsMutex_);
        stats_.erase(mediaHandle);
    }
    return api().closePlayback(mediaHandle);
}

int StrevoManager::openAudio(unsigned mediaHandle, int channel)
{
    LibraryThreadScope scope;  // the sound's decode and output threads
    return api().openAudio(mediaHandle, static_cast<unsigned>(channel));
}

int StrevoManager::closeAudio(unsigned mediaHandle)
{
    return api().closeAudio(mediaHandle);
}

int StrevoManager::openTalk(unsigned mediaHandle, int channel, int sampleRate, int channels)
{
    // Fields in TalkParams order; the last one is 0.
    TalkParams params{channel, sampleRate, channels, 0};
    LibraryThreadScope scope;
    return api().openTalk(mediaHandle, &params);
}

int StrevoManager::closeTalk(unsigned mediaHandle)
{
    return api().closeTalk(mediaHandle);
}

int StrevoManager::sendTalk(unsigned mediaHandle, const unsigned char *pcm, int length)
{
    return api().sendTalk(mediaHandle, pcm, length);
}

int StrevoManager::pause(unsigned mediaHandle)
{
    return api().pause(mediaHandle, true);
}

int StrevoManager::resume(unsigned mediaHandle)
{
    return api().pause(mediaHandle, false);
}

int StrevoManager::speed(unsigned mediaHandle, float speed)
{
    return api().speed(mediaHandle, speed);
}

int StrevoManager::snap(unsigned mediaHandle)
{
    return api().localScreenshot(mediaHandle);
}

int StrevoManager::startLocalRecord(unsigned mediaHandle, const std::string &path)
{
    LibraryThreadScope scope;  // the recorder's writer thread
    return api().localRecordStart(mediaHandle, path.c_str());
}

int StrevoManager::stopLocalRecord(unsigned mediaHandle)
{
    return api().localRecordStop(mediaHandle);
}

int StrevoManager::lowLatencyPlay(unsigned mediaHandle, bool on)
{
    return api().lowLatencyPlay(mediaHandle, on);
}

int StrevoManager::resetVideoDecoder(unsigned mediaHandle, bool hardware)
{
    // The same decoder values that openReal uses for the hwDecode setting.
    return api().resetVideoDecoder(mediaHandle, hardware ? 7 : 0);
}

int StrevoManager::enableAVStatistics(unsigned mediaHandle, bool on)
{
    return api().enableAVStatistics(mediaHandle, on);
}

int StrevoManager::setPlayerPrivateCallbacks(unsigned mediaHandle, const StatisticsCallback &callback)
{
    // Only statistics are routed. With a null user pointer, onStatistics finds the callback by
    // media handle.
    PlayerPrivateCallbacks callbacks{nullptr, &StrevoManager::onStatistics};
    const int code = api().setPlayerPrivateCallbacks(mediaHandle, &callbacks, nullptr);
    // Stored only once the library accepts; a refused call leaves any earlier callback in place.
    if (code == 0) {
        std::unique_lock<std::shared_mutex> lock(statsMutex_);
        stats_[mediaHandle] = callback;
    }
    return code;
}

// --- Device calls ------------------------------------------------------------------------

int StrevoManager::ptzTurn(unsigned loginHandle, int channel, int command, int speed)
{
    // For command 18, speed is passed as 0. The turn, focus, zoom and preset calls each wait up to
    // 10000 ms; setPtzHighParam passes 0.
    return api().ptzCtrl(loginHandle, command, channel, command == 18 ? 0 : speed, nullptr, 10000);
}

int StrevoManager::ptzFocus(unsigned loginHandle, int channel, bool near, int speed)
{
    return api().ptzCtrl(loginHandle, near ? 7 : 8, channel, speed, nullptr, 10000);
}

int StrevoManager::ptzZoom(unsigned loginHandle, int channel, bool in, int speed)
{
    return api().ptzCtrl(loginHandle, in ? 9 : 10, channel, speed, nullptr, 10000);
}

int StrevoManager::toPreset(unsigned loginHandle, int channel, int index)
{
    return api().ptzCtrl(loginHandle, 15, channel, index, nullptr, 10000);
}

int StrevoManager::addPreset(unsigned loginHandle, int channel, int index, const std::string &name)
{
    return api().ptzCtrl(loginHandle, 16, channel, index, name.c_str(), 10000);
}

int StrevoManager::delPreset(unsigned loginHandle, int channel, int index)
{
    return api().ptzCtrl(loginHandle, 17, channel, index, nullptr, 10000);
}

int StrevoManager::setPtzHighParam(unsigned loginHandle, int channel, int command, int param,
                                   const std::string &text)
{
    // text goes to the library as given; an empty string still passes a valid pointer.
    return api().ptzCtrl(loginHandle, command, channel, param, text.c_str(), 0);
}

int StrevoManager::locate3D(unsigned loginHandle, int channel, int mode, float x, float y, float width,
                            float height)
{
    QuorralLocate3D area{mode, x, y, width, height};
    return api().locate3D(loginHandle, &area, channel, mode);
}

int StrevoManager::getPreset(unsigned loginHandle, int channel, int timeoutMs, const PresetCallback &callback)
{
    {
        std::lock_guard<std::mutex> lock(presetMutex_);
        // One pending request per login and channel: a second request before the answer replaces
        // the first callback, and the single answer goes to the newest.
        presets_[resultKey(loginHandle, channel)] = callback;
    }
    // The null user pointer means onPreset finds the callback by resultKey alone.
    return api().getPtzPreset(loginHandle, channel, timeoutMs, &StrevoManager::onPreset, nullptr);
}

int StrevoManager::queryRecord(unsigned loginHandle, int channel, const std::string &start, const std::string &end,
                               int value, const RecordCallback &callback)
{
    const int fixedMs = recordDeadlineMs_.load();
    // Example: with no fixed deadline, value 3000 gives 3000 + kRecordGraceMs, and value 0 or less
    // gives 5000 + kRecordGraceMs. A positive recordDeadlineMs_ overrides both.
    const int deadlineMs = fixedMs > 0 ? fixedMs : (value > 0 ? value : 5000) + kRecordGraceMs;
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        // Ids start at 1, so a query never has id 0, which onRecord takes as an answer without a
        // request id.
        id = ++lastRecordQuery_;
        RecordQuery &q = records_[id];
        q.loginHandle = loginHandle;
        q.channel = channel;
        q.deadlineMs = deadlineMs;
        q.callback = callback;
    }
    // Timers are made and dropped outside the lock. One that fires before it is attached
    // finds the query and ends it; one attached after the reply is simply dropped.
    auto timer = std::make_shared<toolkit::Timer>(
        deadlineMs / 1000.0f,
        [id] {
            instance().expireRecordQuery(id);
            return false;
        },
        nullptr);
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        auto it = records_.find(id);
        if (it != records_.end())
            it->second.deadline.swap(timer);
    }
    timer.reset();

    QuorralRecordQuery query{};
    query.channel = channel;
    query.fileType = 7;
    query.reserved = 1;
    copyText(query.start, start);
    copyText(query.end, end);
    // The device gets value as its timeout unchanged, even when it is 0 or less.
    query.timeoutMs = value;
    // The id travels as the library's user pointer, so onRecord can match the answer to its query.
    void *user = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
    const int code = api().queryRecord(loginHandle, &query, 0, &StrevoManager::onRecord, user);
    if (code != 0) {
        // refused: no reply comes and no call is made
        RecordQuery dropped;
        std::lock_guard<std::mutex> lock(recordMutex_);
        auto it = records_.find(id);
        if (it != records_.end()) {
            dropped.deadline = std::move(it->second.deadline);
            records_.erase(it);
        }
    }
    return code;
}

void StrevoManager::expireRecordQuery(uint64_t id)
{
    RecordQuery q;
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        auto it = records_.find(id);
        // Already answered or dropped: the timer's run does nothing.
        if (it == records_.end())
            return;
        q = std::move(it->second);
        records_.erase(it);
    }
    spdlog::warn("Login: {} channel: {} record query had no answer within {} ms", q.loginHandle, q.channel,
                 q.deadlineMs);
    q.deadline.reset();  // this very timer: allowed from its own callback
    if (q.callback)
        q.callback(nullptr, 0, SDK_ERR_TIMEOUT);
}

int StrevoManager::pendingRecordQueries() const
{
    std::lock_guard<std::mutex> lock(recordMutex_);
    return static_cast<int>(records_.size());
}

// --- Library callbacks -------------------------------------------------------------------

std::shared_ptr<const PlayerCallbackTable> StrevoManager::tableOf(unsigned mediaHandle, void *user) const
{
    std::lock_guard<std::mutex> lock(playerMutex_);
    auto it = players_.find(mediaHandle);
    // A registered handle wins over the token; the returned copy keeps the table alive for the
    // caller.
    if (it != players_.end())
        return it->second;
    // Not registered yet: an event of a stream whose open has not returned.
    auto opening = opening_.find(reinterpret_cast<uintptr_t>(user));
    return opening == opening_.end() ? nullptr : opening->second;
}

bool StrevoManager::hasPlayerCallbacks(unsigned mediaHandle) const
{
    std::lock_guard<std::mutex> lock(playerMutex_);
    return players_.count(mediaHandle) != 0;
}

int StrevoManager::sessionCount() const
{
    std::shared_lock<std::shared_mutex> lock(sessionTableMutex_);
    return static_cast<int>(sessions_.size());
}

bool StrevoManager::hasStatisticsCallback(unsigned mediaHandle) const
{
    std::shared_lock<std::shared_mutex> lock(statsMutex_);
    return stats_.count(mediaHandle) != 0;
}

void StrevoManager::onFrame(unsigned handle, const AVRealFrame *frame, void *user)
{
    const auto table = instance().tableOf(handle, user);
    if (!table)
        return;
    // A null frame marks the end of the stream and goes only to endOfStream, never to frame.
    if (!frame) {
        if (table->endOfStream)
            table->endOfStream(handle);
        return;
    }
    if (table->frame)
        table->frame(handle, frame);
}

void StrevoManager::onState(unsigned handle, int state, void *user)
{
    const auto table = instance().tableOf(handle, user);
    if (table && table->state)
        table->state(handle, state);
}

void StrevoManager::onProgress(unsigned handle, uint64_t ms, void *user)
{
    const auto table = instance().tableOf(handle, user);
    if (table && table->progress)
        table->progress(handle, static_cast<int64_t>(ms));
}

void StrevoManager::onError(unsigned handle, int code, void *user)
{
    const auto table = instance().tableOf(handle, user);
    if (table && table->error)
        table->error(handle, code);
}

void StrevoManager::onRecordProgress(unsigned handle, uint64_t ms, void *user)
{
    const auto table = instance().tableOf(handle, user);
    if (table && table->recordProgress)
        table->recordProgress(handle, static_cast<int64_t>(ms));
}

void StrevoManager::onScreenshot(int result, unsigned handle, uint64_t timeMs, const unsigned char *bmp,
                                 uint64_t size, void *user)
{
    const auto table = instance().tableOf(handle, user);
    if (table && table->screenshot)
        table->screenshot(handle, static_cast<int64_t>(timeMs), reinterpret_cast<const char *>(bmp),
                         static_cast<int64_t>(size), result);
}

void StrevoManager::onStatistics(unsigned mediaHandle, const PlayerAVStatistics *stats, void *)
{
    StatisticsCallback callback;
    {
        StrevoManager &self = instance();
        // The callback is copied under the lock and called outside it, so
        // setPlayerPrivateCallbacks or a close can replace or erase it meanwhile.
        std::unique_lock<std::shared_mutex> lock(self.statsMutex_);
        auto it = self.stats_.find(mediaHandle);
        if (it == self.stats_.end())
            return;
        callback = it->second;
    }
    if (callback)
        callback(mediaHandle, stats);
}

void StrevoManager::retireRefusedSession(unsigned loginHandle)
{
    std::unique_lock<std::shared_mutex> lock(sessionTableMutex_);
    auto byHandle = loginSessions_.find(loginHandle);
    if (byHandle == loginSessions_.end())
        return;
    const std::shared_ptr<DeviceSession> &session = byHandle->second;
    // refused is marked under the table lock. The session stays in loginSessions_, so logout still
    // finds it by handle. It leaves sessions_ only if it is still the serial's session there.
    session->refused = true;
    auto it = sessions_.find(session->sn);
    if (it != sessions_.end() && it->second == session)
        sessions_.erase(it);
}

void StrevoManager::onLoginStatus(int code, unsigned loginHandle, void *)
{
    StrevoManager &self = instance();
    // The device refused the login on a reconnect: the next login of the device, by any
    // window, logs in afresh (with a refreshed play URL) instead of sharing this one.
    if (sdkIsLoginRefusal(code))
        self.retireRefusedSession(loginHandle);
    std::shared_ptr<DeviceSessionCallback> set;
    {
        std::lock_guard<std::mutex> lock(self.statusMutex_);
        auto it = self.status_.find(loginHandle);
        // An unknown handle has no owners, so nothing is logged or called.
        if (it == self.status_.end())
            return;
        set = it->second;
    }
    std::lock_guard<std::mutex> lock(set->mutex);
    // The program's log keeps the device link's changes (the library's own lines go to
    // the console only).
    if (code == 0)
        spdlog::warn("SN: {} device link back, login_handle: {}", set->sn, loginHandle);
    else
        spdlog::warn("SN: {} device link lost, login_handle: {}, error: {}", set->sn, loginHandle, code);
    // Owners are called with set->mutex held, so addStatus and removeStatus for this handle wait
    // until every owner has been told.
    for (auto &owner : set->owners)
        if (owner.second)
            owner.second(loginHandle, code);
}

void StrevoManager::onPreset(void *, unsigned loginHandle, int channel, const PresetInfo *presets, int count)
{
    StrevoManager &self = instance();
    PresetCallback callback;
    {
        std::lock_guard<std::mutex> lock(self.presetMutex_);
        auto it = self.presets_.find(resultKey(loginHandle, channel));
        if (it == self.presets_.end())
            return;
        // Moved out and erased, so each request is answered at most once; a later answer under the
        // same key finds nothing.
        callback = std::move(it->second);
        self.presets_.erase(it);
    }
    if (callback)
        callback(presets, count);
}

void StrevoManager::onRecord(int code, unsigned loginHandle, int channel, const RecordFile *files, int count,
                             void *user)
{
    StrevoManager &self = instance();
    RecordQuery q;
    {
        std::lock_guard<std::mutex> lock(self.recordMutex_);
        const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user));
        auto it = self.records_.end();
        if (id != 0) {
            // "Oldest" holds because records_ is a std::map ordered by id and ids only increase,
            // so the first match is the earliest query.
            it = self.records_.find(id);
        } else {
            // An answer without its request id goes to the oldest query of its login and
            // channel.
            for (it = self.records_.begin(); it != self.records_.end(); ++it)
                if (it->second.loginHandle == loginHandle && it->second.channel == channel)
                    break;
        }
        if (it == self.records_.end())
            return;  // answered after its deadline, or its login ended
        q = std::move(it->second);
        self.records_.erase(it);
    }
    // The deadline timer is released outside the lock; if it still runs, expireRecordQuery finds
    // no query.
    q.deadline.reset();
    if (q.callback)
        q.callback(files, count, code);
}
