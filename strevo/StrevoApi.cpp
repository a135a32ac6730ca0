// The exports of libstrevo.so: the initialisation guard, the login and media registries,
// and the argument checks of every Strevo_* function.
//
// Lock order of the library (a lock is only ever taken after the ones above it):
//   1. the login registry mutex, or the media registry mutex (never both; held only for
//      the map operation, never while a session or channel runs)
//   2. PreviewChannel::streamMutex_ (device-SDK stream open, close, reopen)
//   3. PlayChannel::hookMutex_ (handle-change hooks)
//   4. MediaChannel::channelsMutex_ or MediaChannel::routesMutex_ (never both)
//   5. leaf locks: queue mutexes, clock mutexes, the KPI mutex, the private-callback mutex
// No lock is held while a caller callback runs, and the device SDK is never called with
// a lock of levels 1 or 4 held.
#include "include/StrevoApi.h"

#include "include/TarvelApi.h"
#include "strevo/channel/PlaybackChannel.h"
#include "strevo/channel/PreviewChannel.h"
#include "strevo/session/MediaChannel.h"
#include "toolkit/EventPollerPool.h"
#include "toolkit/Logger.h"
#include "toolkit/WorkThreadPool.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

using media::MediaChannel;
using media::PlayChannel;

namespace {

// The library's whole shared state. logins owns each session, while media holds only weak
// references to those sessions, so a media handle stops resolving once its session has left the
// login registry, without any cleanup of its own.
struct Registries {
    // Set to 1 only after every subsystem in Strevo_Init is up, and cleared first in
    // Strevo_UnInit, so an export that checks it sees either a working library or refuses with
    // SDK_ERR_NOT_INIT.
    std::atomic<uint8_t> initialised{0};

    std::mutex loginMutex;
    // guarded by loginMutex
    std::map<unsigned, std::shared_ptr<MediaChannel>> logins;

    std::mutex mediaMutex;
    // guarded by mediaMutex
    std::map<unsigned, std::weak_ptr<MediaChannel>> media;
};

// Never destroyed: exports may run while the process unloads.
Registries &reg()
{
    // A function-local static, so it is created once, thread-safely, by whichever export touches
    // it first.
    static Registries *r = new Registries;
    return *r;
}

bool initialised()
{
    return reg().initialised.load() != 0;
}

std::shared_ptr<MediaChannel> findLogin(unsigned loginHandle)
{
    // Returns a copy of the shared pointer, so the session stays alive for the caller after the
    // lock is released, even if a concurrent logout erases the entry.
    std::lock_guard<std::mutex> lock(reg().loginMutex);
    auto it = reg().logins.find(loginHandle);
    return it == reg().logins.end() ? nullptr : it->second;
}

// Resolves a media handle: 10 unknown handle or session gone, 7 (or `noChannel`) when the
// session has no channel of the kind. `erase` drops the registry entry first.
int lookupMedia(unsigned mediaHandle, int kind, std::shared_ptr<MediaChannel> &session,
                std::shared_ptr<PlayChannel> &channel, int noChannel = SDK_ERR_INVALID_PARAM, bool erase = false)
{
    std::weak_ptr<MediaChannel> weak;
    {
        std::lock_guard<std::mutex> lock(reg().mediaMutex);
        auto it = reg().media.find(mediaHandle);
        if (it == reg().media.end())
            return SDK_ERR_INVALID_HANDLE;
        // The weak reference is copied under the lock and promoted only after the lock is
        // released, so findChannel runs without mediaMutex and the level-1 lock is held only for
        // the map operation.
        weak = it->second;
        // In erase mode the entry is removed even if the session then turns out to be gone.
        if (erase)
            reg().media.erase(it);
    }
    session = weak.lock();
    if (!session)
        return SDK_ERR_INVALID_HANDLE;
    // In erase mode no channel is looked up; the caller gets only the session.
    if (erase)
        return 0;
    channel = session->findChannel(mediaHandle, kind);
    return channel ? 0 : noChannel;
}

// The common head of the per-channel exports: 1 before init, then the media handle
// resolved into `session` and `channel` (kind `kind`; `missing` when the session has no such
// channel), or the lookup's code returned.
#define STREVO_LOOKUP_OR(kind, missing)                                                  \
    if (!initialised())                                                                  \
        return SDK_ERR_NOT_INIT;                                                         \
    std::shared_ptr<MediaChannel> session;                                               \
    std::shared_ptr<PlayChannel> channel;                                                \
    {                                                                                    \
        const int lookup = lookupMedia(mediaHandle, kind, session, channel, missing);    \
        if (lookup != 0)                                                                 \
            return lookup;                                                               \
    }
// The macro declares session and channel in the enclosing scope, so a function can use it only
// once, and only ahead of any code that uses those names.
#define STREVO_LOOKUP(kind) STREVO_LOOKUP_OR(kind, SDK_ERR_INVALID_PARAM)

// Checks that the handle is free, builds the session, runs prepare and then the device login with
// no lock held, and registers the session last. Two concurrent logins with the same handle can
// both pass the first check; the later emplace then fails and that login is logged out, so at most
// one session is registered per handle.
template <typename LoginFn>
int loginCommon(unsigned *loginHandle, const LoginCallbacks *callbacks, void *user,
                const std::function<void(MediaChannel &)> &prepare, LoginFn &&login)
{
    {
        std::lock_guard<std::mutex> lock(reg().loginMutex);
        if (reg().logins.count(*loginHandle))
            return SDK_ERR_ALREADY_LOGGED_IN;
    }
    std::shared_ptr<MediaChannel> session(new (std::nothrow) MediaChannel);
    if (!session)
        return SDK_ERR_ALLOC_FAILED;
    session->setCaller(callbacks, user);
    if (prepare)
        prepare(*session);
    // The login lambda gets the session as the device SDK's user argument. *loginHandle is read
    // again afterwards because the device login is handed the same pointer.
    const int code = login(session.get());
    if (code != 0)
        return code;
    session->setLoginHandle(*loginHandle);
    session->fillDeviceBlock();
    bool inserted;
    {
        std::lock_guard<std::mutex> lock(reg().loginMutex);
        // emplace keeps an existing entry and reports false rather than replacing it.
        inserted = reg().logins.emplace(*loginHandle, session).second;
    }
    if (!inserted) {
        // Never leave a device login running that no registry entry owns.
        WarnL << "Login: " << *loginHandle << " already registered, logging the new login out";
        session->logout();
        return SDK_ERR_ALREADY_LOGGED_IN;
    }
    InfoL << "Login: " << *loginHandle << " logged in";
    return 0;
}

// The open exports' steps around the session's open (`open`, of the kind's parameter
// block): the argument checks, the login lookup and the entry in the media registry. A
// handle another session's entry holds is closed again (`close`) rather than left
// unowned; `what` names the channel in that warning.
template <typename Params>
int openCommon(unsigned loginHandle, const Params *params, unsigned *mediaHandle,
               const StrevoPlayerCallbacks *callbacks, void *user,
               int (MediaChannel::*open)(const Params &, unsigned *, const StrevoPlayerCallbacks *, void *),
               int (MediaChannel::*close)(unsigned), const char *what)
{
    if (!initialised())
        return SDK_ERR_NOT_INIT;
    if (!params)
        return SDK_ERR_INVALID_PARAM;
    if (!mediaHandle)
        return SDK_ERR_INVALID_HANDLE;
    auto session = findLogin(loginHandle);
    if (!session)
        return SDK_ERR_NOT_LOGGED_IN;
    // The caller's handle reaches open as a copy and is written back only after the registry
    // accepted it, so on any failure *mediaHandle is left as it was.
    unsigned handle = *mediaHandle;
    const int code = ((*session).*open)(*params, &handle, callbacks, user);
    if (code != 0)
        return code;
    bool inserted;
    {
        std::lock_guard<std::mutex> lock(reg().mediaMutex);
        // The registry stores a weak reference made from session; ownership stays with the login
        // registry.
        inserted = reg().media.emplace(handle, session).second;
    }
    if (!inserted) {
        WarnL << "Media: " << handle << " already registered, closing the new " << what;
        ((*session).*close)(handle);
        return SDK_ERR_REPEATED;
    }
    *mediaHandle = handle;
    return 0;
}

}  // namespace

extern "C" {

STREVO_API int Strevo_Init(void)
{
    // Serialises concurrent first calls; the flag alone answers every later one.
    static std::mutex initMutex;
    // A fast path without the mutex. The second check under initMutex stops two first callers from
    // both initialising the subsystems.
    if (reg().initialised.load())
        return 0;
    std::lock_guard<std::mutex> lock(initMutex);
    if (reg().initialised.load())
        return 0;
    // The subsystems come up in this order, and Strevo_UnInit takes them down in the reverse
    // order.
    QUORRAL_Init();
    TARVEL_Init();
    CODEC_UTIL_Init();
    // The flag is raised only after all three inits returned, so no export passes the initialised
    // check while a subsystem is still starting.
    reg().initialised.exchange(1);
    InfoL << "Strevo " << Strevo_VersionStr() << " initialised";
    return 0;
}

STREVO_API int Strevo_UnInit(void)
{
    // Clearing the flag first makes later exports fail with SDK_ERR_NOT_INIT while teardown runs.
    // It also makes a second, concurrent UnInit return SDK_ERR_NOT_INIT instead of tearing down
    // twice.
    if (!reg().initialised.exchange(0))
        return SDK_ERR_NOT_INIT;
    {
        std::lock_guard<std::mutex> lock(reg().mediaMutex);
        // Media entries go before logins, so no lookup can resolve a handle into a session that is
        // being logged out.
        reg().media.clear();
    }
    std::map<unsigned, std::shared_ptr<MediaChannel>> old;
    {
        std::lock_guard<std::mutex> lock(reg().loginMutex);
        // The swap empties the registry under the lock. The logouts below then run with no lock
        // held, because the device SDK is never called under a level-1 lock.
        old.swap(reg().logins);
    }
    for (auto &entry : old)
        entry.second->logout();
    // The registry's references are released here, before the subsystems the sessions use are
    // uninitialised.
    old.clear();
    CODEC_UTIL_UnInit();
    TARVEL_UnInit();
    QUORRAL_UnInit();
    // The thread pools are shut down last, after every registered session has logged out.
    toolkit::EventPollerPool::Instance().shutdown();
    toolkit::WorkThreadPool::Instance().shutdown();
    InfoL << "Strevo uninitialised";
    return 0;
}

STREVO_API const char *Strevo_VersionStr(void)
{
    // Built once, thread-safely, on the first call; the returned pointer stays valid for the life
    // of the process.
    static const std::string text = [] {
        char month[8] = {0};
        int day = 0, year = 0, hour = 0, minute = 0, second = 0;
        // The build date and time of this translation unit are parsed into numbers.
        std::sscanf(__DATE__, "%3s %d %d", month, &day, &year);
        std::sscanf(__TIME__, "%d:%d:%d", &hour, &minute, &second);
        static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
        const char *at = std::strstr(months, month);
        // The month is the position of the three-letter name within months, divided by 3, plus 1:
        // a name found at offset 6 gives 6 / 3 + 1 = 3. A name that is not found gives 0.
        const int monthNo = at ? static_cast<int>(at - months) / 3 + 1 : 0;
        char buf[64];
        // Each field is zero-padded to a fixed width: the year to 4 digits and the others to 2.
        // The seconds are parsed but left out.
        std::snprintf(buf, sizeof(buf), "8.2.0.%04d%02d%02d%02d%02d", year, monthNo, day, hour, minute);
        return std::string(buf);
    }();
    return text.c_str();
}

// --- device sessions ------------------------------------------------------------------------

STREVO_API int Strevo_LoginV2(const LoginParamsV2 *params, unsigned *loginHandle, const LoginCallbacks *callbacks,
                              void *user)
{
    if (!initialised())
        return SDK_ERR_NOT_INIT;
    if (!params)
        return SDK_ERR_INVALID_PARAM;
    if (!loginHandle)
        return SDK_ERR_INVALID_HANDLE;
    {
        // This check runs before the URL check, so a handle already in use reports
        // SDK_ERR_ALREADY_LOGGED_IN whatever the parameters are; loginCommon checks again.
        std::lock_guard<std::mutex> lock(reg().loginMutex);
        if (reg().logins.count(*loginHandle))
            return SDK_ERR_ALREADY_LOGGED_IN;
    }
    if (!params->playUrl || params->playUrlLength == 0)
        return SDK_ERR_INVALID_PARAM;
    // There is no prepare step here, so a V2 login stores no login block in the session.
    return loginCommon(loginHandle, callbacks, user, nullptr, [&](MediaChannel *session) {
        return QUORRAL_LoginV2(params, loginHandle, session->quorralCallbacks(), session);
    });
}

STREVO_API int Strevo_Login(const LoginParams *params, unsigned *loginHandle, const LoginCallbacks *callbacks,
                            void *user)
{
    if (!initialised())
        return SDK_ERR_NOT_INIT;
    if (!params)
        return SDK_ERR_INVALID_PARAM;
    if (!loginHandle)
        return SDK_ERR_INVALID_HANDLE;
    // Unlike the V2 login, this one copies the parameter block into the session before the device
    // login runs.
    return loginCommon(
        loginHandle, callbacks, user, [&](MediaChannel &session) { session.setLoginBlock(*params); },
        [&](MediaChannel *session) { return QUORRAL_Login(params, loginHandle, session->quorralCallbacks(), session); });
}

STREVO_API int Strevo_Logout(unsigned loginHandle)
{
    if (!initialised())
        return SDK_ERR_NOT_INIT;
    std::shared_ptr<MediaChannel> session;
    {
        std::lock_guard<std::mutex> lock(reg().loginMutex);
        auto it = reg().logins.find(loginHandle);
        if (it == reg().logins.end())
            return SDK_ERR_NOT_LOGGED_IN;
        // The session is moved out of the registry under the lock, so a concurrent logout of the
        // same handle finds nothing and returns SDK_ERR_NOT_LOGGED_IN.
        session = std::move(it->second);
        reg().logins.erase(it);
    }
    {
        std::lock_guard<std::mutex> lock(reg().mediaMutex);
        // Drops this session's media entries, and also any entry whose session is already gone, so
        // stale entries do not pile up.
        for (auto it = reg().media.begin(); it != reg().media.end();) {
            auto owner = it->second.lock();
            if (!owner || owner == session)
                it = reg().media.erase(it);
            else
                ++it;
        }
    }
    // The device logout runs only after both registry locks are released.
    return session->logout();
}

STREVO_API int Strevo_CheckLoginHandle(unsigned loginHandle)
{
    if (!initialised())
        return SDK_ERR_NOT_INIT;
    // An unknown login reports SDK_ERR_INVALID_PARAM here, not SDK_ERR_NOT_LOGGED_IN as in the
    // other login-handle exports.
    return findLogin(loginHandle) ? 0 : SDK_ERR_INVALID_PARAM;
}

STREVO_API int Strevo_CheckStrevoHandle(unsigned mediaHandle)
{
    if (!initialised())
        return SDK_ERR_NOT_INIT;
    std::lock_guard<std::mutex> lock(reg().mediaMutex);
    auto it = reg().media.find(mediaHandle);
    // An entry whose session has already been destroyed counts as invalid, the same as a missing
    // entry.
    return it != reg().media.end() && !it->second.expired() ? 0 : SDK_ERR_INVALID_PARAM;
}

STREVO_API int Strevo_EnableAVSync(unsigned loginHandle, bool on)
{
    if (!initialised())
        return SDK_ERR_NOT_INIT;
    auto session = findLogin(loginHandle);
    if (!session)
        return SDK_ERR_NOT_LOGGED_IN;
    session->setAVSync(on);
    return 0;
}

STREVO_API int Strevo_LocalStreamingScreenshot(unsigned loginHandle, int channel, int streamType,
                                               AVImageFmtType format, int timeoutSec,
                                               StreamingScreenshotCallback callback, void *user)
{
    if (!initialised())
        return SDK_ERR_NOT_INIT;
    auto session = findLogin(loginHandle);
    if (!session)
        return SDK_ERR_NOT_LOGGED_IN;
    // Only the channel number is checked here; the stream type, format and time-out are passed on
    // to the session as given.
    if (channel < 0)
        return SDK_ERR_INVALID_PARAM;
    return session->streamingScreenshot(channel, streamType, format, timeoutSec, callback, user);
}

// --- channels -------------------------------------------------------------------------------

STREVO_API int Strevo_OpenVideo(unsigned loginHandle, const PreviewVideoParams *params, unsigned *mediaHandle,
                                const StrevoPlayerCallbacks *callbacks, void *user)
{
    // Live and playback opens share openCommon and differ only in the session's open and close
    // members they pass in.
    return openCommon(loginHandle, params, mediaHandle, callbacks, user, &MediaChannel::openLive,
                      &MediaChannel::closeLive, "channel");
}

STREVO_API int Strevo_OpenPlayback(unsigned loginHandle, const PlaybackParams *params, unsigned *mediaHandle,
                                   const StrevoPlayerCallbacks *callbacks, void *user)
{
    return openCommon(loginHandle, params, mediaHandle, callbacks, user, &MediaChannel::openPlayback,
                      &MediaChannel::closePlayback, "playback");
}

static int closeCommon(unsigned mediaHandle, bool live)
{
    if (!initialised())
        return SDK_ERR_NOT_INIT;
    std::shared_ptr<MediaChannel> session;
    std::shared_ptr<PlayChannel> unused;
    // Erase mode removes the registry entry before the session closes the channel, so from here on
    // the handle no longer resolves in any other export.
    const int code = lookupMedia(mediaHandle, media::kChannelAny, session, unused, SDK_ERR_INVALID_PARAM, true);
    if (code != 0)
        return code;
    // The kind is checked inside the session before anything is closed: a handle of the
    // other kind stays running (its session closes it at logout) and the call says 7.
    return live ? session->closeLive(mediaHandle) : session->closePlayback(mediaHandle);
}

STREVO_API int Strevo_CloseVideo(unsigned mediaHandle)
{
    return closeCommon(mediaHandle, true);
}

STREVO_API int Strevo_ClosePlayback(unsigned mediaHandle)
{
    return closeCommon(mediaHandle, false);
}

STREVO_API int Strevo_OpenAudio(unsigned mediaHandle, unsigned audioArg)
{
    // Either kind of channel is looked up; the session's openAudio is given whichever channel it
    // found.
    STREVO_LOOKUP(media::kChannelAny)
    return session->openAudio(channel, audioArg);
}

STREVO_API int Strevo_CloseAudio(unsigned mediaHandle)
{
    if (!initialised())
        return SDK_ERR_NOT_INIT;
    std::shared_ptr<MediaChannel> session;
    std::shared_ptr<PlayChannel> channel;
    const int code = lookupMedia(mediaHandle, media::kChannelAny, session, channel);
    // Here SDK_ERR_INVALID_PARAM means the session exists but has no channel for the handle, and
    // closing audio on it counts as already done. An unknown handle still returns its own code.
    if (code == SDK_ERR_INVALID_PARAM)
        return 0;
    if (code != 0)
        return code;
    return session->closeAudio(channel);
}

STREVO_API int Strevo_OpenTalk(unsigned mediaHandle, const TalkParams *params)
{
    if (!initialised())
        return SDK_ERR_NOT_INIT;
    if (!params)
        return SDK_ERR_INVALID_PARAM;
    std::shared_ptr<MediaChannel> session;
    std::shared_ptr<PlayChannel> channel;
    // Only a live channel is looked up, so a playback handle gets SDK_ERR_INVALID_PARAM.
    const int code = lookupMedia(mediaHandle, media::kChannelLive, session, channel);
    if (code != 0)
        return code;
    // The dynamic cast returns SDK_ERR_INVALID_PARAM for a live-kind channel that is not a
    // PreviewChannel.
    auto live = std::dynamic_pointer_cast<media::PreviewChannel>(channel);
    return live ? live->openTalk(*params) : SDK_ERR_INVALID_PARAM;
}

STREVO_API int Strevo_CloseTalk(unsigned mediaHandle)
{
    if (!initialised())
        return SDK_ERR_NOT_INIT;
    std::shared_ptr<MediaChannel> session;
    std::shared_ptr<PlayChannel> channel;
    const int code = lookupMedia(mediaHandle, media::kChannelLive, session, channel);
    // As in Strevo_CloseAudio, a session with no live channel for this handle counts as talk
    // already closed.
    if (code == SDK_ERR_INVALID_PARAM)
        return 0;
    if (code != 0)
        return code;
    auto live = std::dynamic_pointer_cast<media::PreviewChannel>(channel);
    // When no talk was open, closeTalk's SDK_ERR_INVALID_HANDLE is passed back as it is.
    return live ? live->closeTalk() : 0;
}

STREVO_API int Strevo_SendTalk(unsigned mediaHandle, const unsigned char *pcm, int length)
{
    STREVO_LOOKUP(media::kChannelLive)
    auto live = std::dynamic_pointer_cast<media::PreviewChannel>(channel);
    // pcm and length are checked inside sendTalk, under the talk lock.
    return live ? live->sendTalk(pcm, length) : SDK_ERR_INVALID_PARAM;
}

// --- controls --------------------------------------------------------------------------------


STREVO_API int Strevo_ForceKeyFrame(unsigned mediaHandle)
{
    // Unlike Strevo_SendTalk, this cast is static and assumes that the live-kind lookup yields a
    // PreviewChannel.
    STREVO_LOOKUP(media::kChannelLive)
    return static_cast<media::PreviewChannel *>(channel.get())->forceKeyFrame();
}

STREVO_API int Strevo_ForceResetVideoDecoder(unsigned mediaHandle, int hwDecodeType)
{
    // The reset returns nothing, so once the lookup succeeds the export returns 0.
    STREVO_LOOKUP(media::kChannelAny)
    channel->forceResetVideoDecoder(hwDecodeType);
    return 0;
}

STREVO_API int Strevo_LowLatencyPlay(unsigned mediaHandle, bool on)
{
    STREVO_LOOKUP(media::kChannelAny)
    channel->setLowLatency(on);
    return 0;
}

STREVO_API int Strevo_Speed(unsigned mediaHandle, float speed)
{
    // A live channel accepts the call and ignores it, returning 0; only a playback channel changes
    // its pace.
    STREVO_LOOKUP(media::kChannelAny)
    if (channel->kind() != media::kChannelPlayback)
        return 0;
    return static_cast<media::PlaybackChannel *>(channel.get())->changeSpeed(speed);
}

STREVO_API int Strevo_Pause(unsigned mediaHandle, bool pause)
{
    // The lookup is restricted to playback, so a live handle gets SDK_ERR_INVALID_PARAM here
    // rather than the silent 0 of Strevo_Speed.
    STREVO_LOOKUP(media::kChannelPlayback)
    return static_cast<media::PlaybackChannel *>(channel.get())->pause(pause);
}

STREVO_API int Strevo_SetSpeedFrameType(unsigned mediaHandle, int frameType)
{
    STREVO_LOOKUP(media::kChannelPlayback)
    channel->setFastPlaybackFilter(frameType);
    return 0;
}

STREVO_API int Strevo_LocalScreenshot(unsigned mediaHandle)
{
    STREVO_LOOKUP(media::kChannelAny)
    return channel->localScreenshot();
}

STREVO_API int Strevo_LocalRecordStart(unsigned mediaHandle, const char *mp4Path)
{
    STREVO_LOOKUP(media::kChannelAny)
    return channel->recordStart(mp4Path);
}

STREVO_API int Strevo_LocalRecordStop(unsigned mediaHandle)
{
    STREVO_LOOKUP(media::kChannelAny)
    return channel->recordStop();
}

STREVO_API int Strevo_SetPlayerPrivateCallbacks(unsigned mediaHandle, const PlayerPrivateCallbacks *callbacks,
                                                void *user)
{
    // These diagnostic exports report a session without the channel as SDK_ERR_INVALID_HANDLE, not
    // SDK_ERR_INVALID_PARAM.
    STREVO_LOOKUP_OR(media::kChannelAny, SDK_ERR_INVALID_HANDLE)
    channel->setPrivateCallbacks(callbacks, user);
    return 0;
}

STREVO_API int Strevo_GetKpi(unsigned mediaHandle, MediaKpiRecord *out)
{
    if (!initialised())
        return SDK_ERR_NOT_INIT;
    if (!out)
        return SDK_ERR_INVALID_PARAM;
    std::shared_ptr<MediaChannel> session;
    std::shared_ptr<PlayChannel> channel;
    const int code = lookupMedia(mediaHandle, media::kChannelAny, session, channel, SDK_ERR_INVALID_HANDLE);
    if (code != 0)
        return code;
    // The record is first taken by value and then copied byte for byte into the caller's memory.
    const MediaKpiRecord record = channel->kpiRecord();
    std::memcpy(out, &record, sizeof(record));
    return 0;
}

STREVO_API int Strevo_EnableAVStatistics(unsigned mediaHandle, bool on)
{
    STREVO_LOOKUP_OR(media::kChannelAny, SDK_ERR_INVALID_HANDLE)
    channel->enableStatistics(on);
    return 0;
}

STREVO_API int Strevo_DumpAVPacketInfoOpen(unsigned mediaHandle, const char *path, int mode)
{
    STREVO_LOOKUP_OR(media::kChannelAny, SDK_ERR_INVALID_HANDLE)
    return channel->dumpOpen(path, mode);
}

STREVO_API int Strevo_DumpAVPacketInfoClose(unsigned mediaHandle)
{
    STREVO_LOOKUP_OR(media::kChannelAny, SDK_ERR_INVALID_HANDLE)
    channel->dumpClose();
    return 0;
}

}  // extern "C"
