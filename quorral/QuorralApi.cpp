// The exported functions of libquorral: argument checks, the handle registries and the
// translation of each call into the wire protocol (QuorralLogin does the talking).
#include "include/quorral.h"

#include "quorral/QuorralLogin.h"
#include "quorral/QuorralReplies.h"
#include "quorral/QuorralResolver.h"
#include "toolkit/Logger.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

using quorral_wire::Writer;

namespace {

// Handles of logins and streams come from one counter: unique and never reused.
std::atomic<unsigned> g_nextHandle{1};
// Set only by QUORRAL_Init and cleared by QUORRAL_UnInit. Of the calls here, only login() checks
// it; the others reach no handle after UnInit because UnInit empties both registries.
std::atomic<bool> g_initialised{false};

// Held only around map lookups and edits. Device calls, session->start() and session->stop() all
// run after it is released, so a slow device never blocks other handles' lookups.
std::mutex g_mutex;
// guarded by g_mutex
std::map<unsigned, std::shared_ptr<QuorralLogin>> g_logins;
// Keyed by stream handle. A stream records only its login's handle, so findStream looks the login
// up separately and can return a stream paired with a null login once that login is gone.
std::map<unsigned, std::shared_ptr<QuorralStream>> g_streams;

// fetch_add returns the value before the increment, so the first handle is 1. If the counter wraps
// to 0, that value is skipped with a second fetch_add, because handle 0 is never handed out.
unsigned newHandle()
{
    unsigned h = g_nextHandle.fetch_add(1);
    if (h == 0)
        h = g_nextHandle.fetch_add(1);
    return h;
}

// Returns a shared_ptr copy, so the session stays alive for the rest of the caller's work even if
// Logout erases it from g_logins meanwhile.
std::shared_ptr<QuorralLogin> findLogin(unsigned handle)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_logins.find(handle);
    return it == g_logins.end() ? nullptr : it->second;
}

// The stream and its login; nulls when unknown.
std::pair<std::shared_ptr<QuorralStream>, std::shared_ptr<QuorralLogin>> findStream(unsigned handle)
{
    // Both lookups run under one lock, so the pair returned is a consistent snapshot of the two
    // maps.
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_streams.find(handle);
    if (it == g_streams.end())
        return {};
    auto lit = g_logins.find(it->second->login());
    return {it->second, lit == g_logins.end() ? nullptr : lit->second};
}

// Reads at most cap bytes and stops at the first NUL, so an unterminated fixed field never reads
// past its array. Example: a 512-byte playUrl with no NUL becomes a 512-character string.
std::string fixedText(const char *p, size_t cap)
{
    size_t n = 0;
    while (n < cap && p[n] != '\0')
        ++n;
    return std::string(p, n);
}

// Shared by both login entry points. The session is started before it is registered, so findLogin
// never sees a login that has not finished starting. On failure the new handle is burnt and
// *loginHandle is left untouched.
int login(const std::string &url, int connectMs, int replyMs, unsigned *loginHandle,
          const QuorralLoginCallbacks *callbacks, void *user)
{
    if (!g_initialised)
        return SDK_ERR_NOT_INIT;
    if (!loginHandle)
        return SDK_ERR_INVALID_PARAM;
    // A null callbacks pointer gives a zeroed pair. Copying the block means the caller's struct
    // need not outlive the call.
    QuorralLoginCallbacks cbs{};
    if (callbacks)
        cbs = *callbacks;
    const unsigned handle = newHandle();
    auto session = std::make_shared<QuorralLogin>(handle, url, cbs, user, connectMs, replyMs);
    // A non-zero start result goes back to the caller unchanged. The session is freed when this
    // last shared_ptr goes out of scope.
    const int code = session->start();
    if (code != 0) {
        InfoL << "Quorral login refused: " << code;
        return code;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_logins[handle] = session;
    }
    *loginHandle = handle;
    return 0;
}

// Registers the stream before the request goes out, so that packets that race the answer
// are kept; on failure it is removed again and its handle is burnt.
std::shared_ptr<QuorralStream> addStream(const std::shared_ptr<QuorralLogin> &session, QuorralStreamKind kind)
{
    // The session learns of the stream before the global registry does. Both registrations happen
    // before the open request is sent.
    auto stream = std::make_shared<QuorralStream>(newHandle(), session->handle(), kind);
    session->addStream(stream);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_streams[stream->handle()] = stream;
    return stream;
}

// Undoes addStream after a failed open. It sends nothing to the device, because the device refused
// the open or its answer could not be decoded.
void dropStream(const std::shared_ptr<QuorralLogin> &session, const std::shared_ptr<QuorralStream> &stream)
{
    stream->close();
    if (session)
        session->removeStream(stream->handle());
    std::lock_guard<std::mutex> lock(g_mutex);
    g_streams.erase(stream->handle());
}

// The kind check means a handle closed through the wrong Close* call, such as a video handle given
// to CloseAudio, gets 10 and stays open.
int closeStream(unsigned handle, QuorralStreamKind kind)
{
    auto found = findStream(handle);
    if (!found.first || found.first->kind() != kind)
        return SDK_ERR_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The handle is erased before the stream is closed, so from here on concurrent Pause,
        // Speed, SendTalk or ForceKeyFrame calls on it get SDK_ERR_INVALID_HANDLE.
        g_streams.erase(handle);
    }
    found.first->close();
    // The login is null when it has already been logged out. Then only the local close happens,
    // and nothing is sent.
    if (found.second) {
        found.second->removeStream(handle);
        Writer w;
        w.u32(handle);
        found.second->post(quorral_wire::MSG_CLOSE_STREAM, w);  // a dead link has nothing to close
    }
    return 0;
}

}  // namespace

extern "C" {

// Only sets the flag, so calling it again is harmless and always returns 0.
QUORRAL_API int QUORRAL_Init(void)
{
    g_initialised = true;
    return 0;
}

QUORRAL_API int QUORRAL_UnInit(void)
{
    // exchange lets exactly one of several concurrent or repeated UnInit calls proceed; the others
    // return SDK_ERR_NOT_INIT.
    if (!g_initialised.exchange(false))
        return SDK_ERR_NOT_INIT;
    std::map<unsigned, std::shared_ptr<QuorralLogin>> logins;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Moving the logins out under the lock lets them be stopped without holding it. Meanwhile
        // every other call finds an empty registry and gets SDK_ERR_INVALID_HANDLE.
        logins.swap(g_logins);
        g_streams.clear();
    }
    // All told first, then each waited for: the logins end together, not one after another.
    for (auto &kv : logins)
        kv.second->requestStop();
    for (auto &kv : logins)
        kv.second->stop();
    // Lookups abandoned by logins that timed out may still run: wait for them and join
    // the resolver's threads.
    quorral_net::Resolver::instance().shutdown();
    return 0;
}

QUORRAL_API int QUORRAL_LoginV2(const LoginParamsV2 *params, unsigned *loginHandle,
                                const QuorralLoginCallbacks *callbacks, void *user)
{
    // The URL must be 1 to 2048 bytes. It is copied by length, not up to a NUL. Example:
    // playUrlLength 40 yields a 40-byte string, even if the text holds a NUL earlier.
    if (!params || !params->playUrl || params->playUrlLength == 0 || params->playUrlLength > 2048)
        return SDK_ERR_INVALID_PARAM;
    const std::string url(params->playUrl, static_cast<size_t>(params->playUrlLength));
    return login(url, params->connectTimeoutMs, params->replyTimeoutMs, loginHandle, callbacks, user);
}

QUORRAL_API int QUORRAL_Login(const LoginParams *params, unsigned *loginHandle,
                              const QuorralLoginCallbacks *callbacks, void *user)
{
    if (!params)
        return SDK_ERR_INVALID_PARAM;
    // The fixed block allows at most 512 URL bytes. An all-NUL field gives an empty URL and
    // SDK_ERR_INVALID_PARAM.
    const std::string url = fixedText(params->playUrl, sizeof(params->playUrl));
    if (url.empty())
        return SDK_ERR_INVALID_PARAM;
    return login(url, params->connectTimeoutMs, params->replyTimeoutMs, loginHandle, callbacks, user);
}

QUORRAL_API int QUORRAL_Logout(unsigned loginHandle)
{
    std::shared_ptr<QuorralLogin> session;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_logins.find(loginHandle);
        if (it == g_logins.end())
            return SDK_ERR_INVALID_HANDLE;
        // A logout from the login's own reader thread is refused here. The check runs before
        // anything is erased, so the login stays registered and usable.
        if (it->second->onReaderThread())
            return SDK_ERR_NOT_ALLOWED;
        session = it->second;
        g_logins.erase(it);
        // The login's streams leave the registry under the same lock, so once it is released no
        // handle of this login resolves anymore.
        for (auto s = g_streams.begin(); s != g_streams.end();)
            s = s->second->login() == loginHandle ? g_streams.erase(s) : std::next(s);
    }
    // Runs outside g_mutex, so other handles stay usable while this login's threads are joined.
    session->stop();
    InfoL << "Quorral logout " << loginHandle;
    return 0;
}

QUORRAL_API int QUORRAL_GetKpi(unsigned loginHandle, QuorralKpi *out)
{
    if (!out)
        return SDK_ERR_INVALID_PARAM;
    auto session = findLogin(loginHandle);
    if (!session)
        return SDK_ERR_INVALID_HANDLE;
    session->kpi(*out);
    return 0;
}

QUORRAL_API int QUORRAL_OpenVideo(unsigned loginHandle, const QuorralVideoRequest *request,
                                  QuorralVideoResult *result, unsigned *streamHandle,
                                  QuorralDataCallback data, void *user)
{
    if (!request || !result || !streamHandle)
        return SDK_ERR_INVALID_PARAM;
    auto session = findLogin(loginHandle);
    if (!session)
        return SDK_ERR_INVALID_HANDLE;
    // The request is copied once. Everything after this reads the copy, never the caller's block.
    const QuorralVideoRequest req = *request;
    auto stream = addStream(session, QuorralStreamKind::Video);
    // Video uses only the packet callback. The download-data slot is null.
    stream->setCallbacks(data, nullptr, user);
    Writer w;
    w.u32(stream->handle());
    // Only channel, streamType and extra go on the wire. Transport and reserved are not sent.
    w.i32(req.channel);
    w.i32(req.streamType);
    w.i32(req.extra);
    std::vector<uint8_t> body;
    int code = session->call(quorral_wire::MSG_OPEN_VIDEO, w, body, 0);
    QuorralVideoResult res{};
    // A zero reply code whose body does not decode becomes SDK_ERR_NET_OTHER. The stream is then
    // dropped exactly as if the device had refused it.
    if (code == 0 && !quorral_replies::decodeVideoResult(body, res))
        code = SDK_ERR_NET_OTHER;
    if (code != 0) {
        dropStream(session, stream);
        return code;
    }
    *result = res;
    *streamHandle = stream->handle();
    // Reached only on success, after *result and *streamHandle are written. A failed open never
    // arms its stream.
    stream->arm();
    return 0;
}

QUORRAL_API int QUORRAL_CloseVideo(unsigned streamHandle)
{
    return closeStream(streamHandle, QuorralStreamKind::Video);
}

QUORRAL_API int QUORRAL_ForceKeyFrame(unsigned streamHandle, int channel, int streamType)
{
    // Only the stream handle is sent. The channel and streamType arguments are only checked by the
    // caller's contract, not used here.
    auto found = findStream(streamHandle);
    if (!found.first || !found.second || found.first->kind() != QuorralStreamKind::Video)
        return SDK_ERR_INVALID_HANDLE;
    Writer w;
    w.u32(streamHandle);
    // post returns without an answer from the device, which is why this may be called from a
    // packet callback.
    return found.second->post(quorral_wire::MSG_FORCE_KEY, w);
}

QUORRAL_API int QUORRAL_OpenAudio(unsigned loginHandle, const QuorralAudioRequest *request,
                                  QuorralAudioResult *result, unsigned *streamHandle,
                                  QuorralDataCallback data, void *user)
{
    if (!request || !result || !streamHandle)
        return SDK_ERR_INVALID_PARAM;
    auto session = findLogin(loginHandle);
    if (!session)
        return SDK_ERR_INVALID_HANDLE;
    const QuorralAudioRequest req = *request;
    auto stream = addStream(session, QuorralStreamKind::Audio);
    stream->setCallbacks(data, nullptr, user);
    Writer w;
    w.u32(stream->handle());
    w.i32(req.channel);
    std::vector<uint8_t> body;
    // Audio takes its wait from the request, while video, talk and download pass 0.
    int code = session->call(quorral_wire::MSG_OPEN_AUDIO, w, body, req.timeoutMs);
    QuorralAudioResult res{};
    if (code == 0 && !quorral_replies::decodeAudioResult(body, res))
        code = SDK_ERR_NET_OTHER;
    if (code != 0) {
        dropStream(session, stream);
        return code;
    }
    *result = res;
    *streamHandle = stream->handle();
    stream->arm();
    return 0;
}

QUORRAL_API int QUORRAL_CloseAudio(unsigned streamHandle)
{
    return closeStream(streamHandle, QuorralStreamKind::Audio);
}

QUORRAL_API int QUORRAL_OpenTalk(unsigned loginHandle, const QuorralTalkRequest *request,
                                 QuorralTalkResult *result, unsigned *talkHandle)
{
    if (!request || !result || !talkHandle)
        return SDK_ERR_INVALID_PARAM;
    auto session = findLogin(loginHandle);
    if (!session)
        return SDK_ERR_INVALID_HANDLE;
    const QuorralTalkRequest req = *request;
    auto stream = addStream(session, QuorralStreamKind::Talk);
    // A talk stream gets no callbacks, because it only sends.
    Writer w;
    w.u32(stream->handle());
    w.i32(req.channel);
    w.i32(req.codec);
    w.i32(req.sampleRate);
    w.i32(req.channels);
    std::vector<uint8_t> body;
    const int code = session->call(quorral_wire::MSG_OPEN_TALK, w, body, 0);
    if (code != 0) {
        dropStream(session, stream);
        return code;
    }
    // The result echoes the request's codec, rate and channels. The reply body is not read.
    QuorralTalkResult res{};
    res.codec = req.codec;
    res.sampleRate = req.sampleRate;
    res.channels = req.channels;
    *result = res;
    *talkHandle = stream->handle();
    stream->arm();
    return 0;
}

QUORRAL_API int QUORRAL_SendTalk(unsigned talkHandle, const uint8_t *frame, int length)
{
    // The frame is checked before the handle, so a bad frame with an unknown handle returns 7, not
    // 10. Lengths 1 to 4096 pass.
    if (!frame || length <= 0 || length > QUORRAL_MAX_TALK_FRAME)
        return SDK_ERR_INVALID_PARAM;
    auto found = findStream(talkHandle);
    if (!found.first || !found.second || found.first->kind() != QuorralStreamKind::Talk)
        return SDK_ERR_INVALID_HANDLE;
    Writer w;
    w.u32(talkHandle);
    w.bytes(frame, static_cast<size_t>(length));
    return found.second->post(quorral_wire::MSG_TALK_DATA, w);
}

QUORRAL_API int QUORRAL_CloseTalk(unsigned talkHandle)
{
    return closeStream(talkHandle, QuorralStreamKind::Talk);
}

QUORRAL_API int QUORRAL_OpenPlayback(unsigned loginHandle, const QuorralPlaybackRequest *request,
                                     QuorralPlaybackResult *result, unsigned *streamHandle,
                                     QuorralDataCallback data, void *user)
{
    if (!request || !result || !streamHandle)
        return SDK_ERR_INVALID_PARAM;
    auto session = findLogin(loginHandle);
    if (!session)
        return SDK_ERR_INVALID_HANDLE;
    const QuorralPlaybackRequest req = *request;
    // An empty file name is rejected before addStream, so no stream handle is used up.
    const std::string file = fixedText(req.fileName, sizeof(req.fileName));
    if (file.empty())
        return SDK_ERR_INVALID_PARAM;
    auto stream = addStream(session, QuorralStreamKind::Playback);
    stream->setCallbacks(data, nullptr, user);
    Writer w;
    w.u32(stream->handle());
    w.text(file);
    w.i32(req.channel);
    w.i32(req.offsetSec);
    // speed is an integer in the request but a float on the wire. 0 or a negative value becomes
    // 1.0. Example: speed 0 with fast 1 sends 1.0 and fast 1.
    w.f32(req.speed > 0 ? static_cast<float>(req.speed) : 1.0f);
    w.i32(req.fast);
    w.u64(req.resumePosition);
    w.i32(req.resumeFlag);
    std::vector<uint8_t> body;
    int code = session->call(quorral_wire::MSG_OPEN_PLAYBACK, w, body, req.timeoutMs);
    QuorralPlaybackResult res{};
    if (code == 0 && !quorral_replies::decodePlaybackResult(body, res))
        code = SDK_ERR_NET_OTHER;
    if (code != 0) {
        dropStream(session, stream);
        return code;
    }
    *result = res;
    *streamHandle = stream->handle();
    stream->arm();
    return 0;
}

QUORRAL_API int QUORRAL_ClosePlayback(unsigned streamHandle)
{
    return closeStream(streamHandle, QuorralStreamKind::Playback);
}

QUORRAL_API int QUORRAL_Pause(unsigned streamHandle, bool pause)
{
    auto found = findStream(streamHandle);
    if (!found.first || !found.second || found.first->kind() != QuorralStreamKind::Playback)
        return SDK_ERR_INVALID_HANDLE;
    Writer w;
    w.u32(streamHandle);
    w.u8(pause ? 1 : 0);
    return found.second->post(quorral_wire::MSG_PAUSE, w);
}

QUORRAL_API int QUORRAL_Speed(unsigned streamHandle, int channel, float speed)
{
    // Written as a negated range test so that NaN is rejected too. Example: 0.05 gives 7, while
    // 0.0625 and 16 pass.
    if (!(speed >= 0.0625f && speed <= 16.0f))
        return SDK_ERR_INVALID_PARAM;
    auto found = findStream(streamHandle);
    if (!found.first || !found.second || found.first->kind() != QuorralStreamKind::Playback)
        return SDK_ERR_INVALID_HANDLE;
    Writer w;
    w.u32(streamHandle);
    w.f32(speed);
    return found.second->post(quorral_wire::MSG_SPEED, w);
}

QUORRAL_API int QUORRAL_OpenDownload(unsigned loginHandle, const QuorralDownloadRequest *request,
                                     QuorralDownloadResult *result, unsigned *streamHandle,
                                     QuorralDownloadDataCallback data, void *user)
{
    if (!request || !result || !streamHandle)
        return SDK_ERR_INVALID_PARAM;
    auto session = findLogin(loginHandle);
    if (!session)
        return SDK_ERR_INVALID_HANDLE;
    const QuorralDownloadRequest req = *request;
    // An empty file name is rejected before any stream is registered, as in playback.
    const std::string file = fixedText(req.fileName, sizeof(req.fileName));
    if (file.empty())
        return SDK_ERR_INVALID_PARAM;
    auto stream = addStream(session, QuorralStreamKind::Download);
    // Download uses the byte callback instead of the packet callback.
    stream->setCallbacks(nullptr, data, user);
    Writer w;
    w.u32(stream->handle());
    w.i32(req.channel);
    w.text(file);
    w.u64(req.byteOffset);
    std::vector<uint8_t> body;
    int code = session->call(quorral_wire::MSG_OPEN_DOWNLOAD, w, body, 0);
    QuorralDownloadResult res{};
    if (code == 0 && !quorral_replies::decodeDownloadResult(body, res))
        code = SDK_ERR_NET_OTHER;
    if (code != 0) {
        dropStream(session, stream);
        return code;
    }
    *result = res;
    *streamHandle = stream->handle();
    stream->arm();
    return 0;
}

QUORRAL_API int QUORRAL_CloseDownload(unsigned streamHandle)
{
    return closeStream(streamHandle, QuorralStreamKind::Download);
}

QUORRAL_API int QUORRAL_PtzCtrl(unsigned loginHandle, int command, int channel, int value,
                                const char *text, int timeoutMs)
{
    auto session = findLogin(loginHandle);
    if (!session)
        return SDK_ERR_INVALID_HANDLE;
    Writer w;
    w.i32(command);
    w.i32(channel);
    w.i32(value);
    // The text is cut at 1024 bytes or its first NUL, and a null text is sent as empty. The
    // trailing byte tells the device whether an answer is awaited.
    w.text(text ? fixedText(text, 1024) : std::string());
    w.u8(timeoutMs > 0 ? 1 : 0);
    // With timeoutMs 0 or negative the command is only queued, and the result reflects queuing
    // alone. Otherwise call waits up to timeoutMs for the device.
    if (timeoutMs <= 0)
        return session->post(quorral_wire::MSG_PTZ, w);
    std::vector<uint8_t> body;
    return session->call(quorral_wire::MSG_PTZ, w, body, timeoutMs);
}

QUORRAL_API int QUORRAL_Locate3D(unsigned loginHandle, const QuorralLocate3D *area, int channel, int mode)
{
    if (!area)
        return SDK_ERR_INVALID_PARAM;
    auto session = findLogin(loginHandle);
    if (!session)
        return SDK_ERR_INVALID_HANDLE;
    const QuorralLocate3D a = *area;
    Writer w;
    // Both the mode argument and area->mode are sent, in that order after the channel.
    w.i32(channel);
    w.i32(mode);
    w.i32(a.mode);
    w.f32(a.x);
    w.f32(a.y);
    w.f32(a.width);
    w.f32(a.height);
    std::vector<uint8_t> body;
    return session->call(quorral_wire::MSG_LOCATE3D, w, body, 0);
}

QUORRAL_API int QUORRAL_GetPtzPreset(unsigned loginHandle, int channel, int timeoutMs,
                                     QuorralPresetCallback callback, void *user)
{
    if (!callback)
        return SDK_ERR_INVALID_PARAM;
    auto session = findLogin(loginHandle);
    if (!session)
        return SDK_ERR_INVALID_HANDLE;
    Writer w;
    w.i32(channel);
    // The lambda captures everything by value, because it runs later on a session thread after
    // this function has returned.
    return session->callAsync(quorral_wire::MSG_GET_PRESETS, w, timeoutMs,
                              [callback, user, loginHandle, channel](int code, const std::vector<uint8_t> &body) {
                                  std::vector<PresetInfo> presets;
                                  // A failed request and an undecodable body both reach the
                                  // callback as count 0 with a null pointer. The error code itself
                                  // is not passed on.
                                  if (code == 0 && !quorral_replies::decodePresets(body, presets))
                                      presets.clear();
                                  callback(user, loginHandle, channel, presets.empty() ? nullptr : presets.data(),
                                           static_cast<int>(presets.size()));
                              });
}

QUORRAL_API int QUORRAL_QueryRecord(unsigned loginHandle, const QuorralRecordQuery *request, int reserved,
                                    QuorralRecordCallback callback, void *user)
{
    if (!request || !callback)
        return SDK_ERR_INVALID_PARAM;
    auto session = findLogin(loginHandle);
    if (!session)
        return SDK_ERR_INVALID_HANDLE;
    const QuorralRecordQuery req = *request;
    Writer w;
    w.i32(req.channel);
    w.text(fixedText(req.start, sizeof(req.start)));
    w.text(fixedText(req.end, sizeof(req.end)));
    const int channel = req.channel;
    return session->callAsync(quorral_wire::MSG_QUERY_RECORD, w, req.timeoutMs,
                              [callback, user, loginHandle, channel](int code, const std::vector<uint8_t> &body) {
                                  std::vector<RecordFile> files;
                                  // A successful reply that fails to decode is reported as
                                  // SDK_ERR_NET_OTHER, so the callback still fires exactly once.
                                  if (code == 0 && !quorral_replies::decodeRecords(body, files))
                                      code = SDK_ERR_NET_OTHER;
                                  callback(code, loginHandle, channel, files.empty() ? nullptr : files.data(),
                                           static_cast<int>(files.size()), user);
                              });
}

QUORRAL_API int QUORRAL_GetDeviceInfo(unsigned loginHandle, QuorralDeviceInfo *out, int timeoutMs)
{
    if (!out)
        return SDK_ERR_INVALID_PARAM;
    auto session = findLogin(loginHandle);
    if (!session)
        return SDK_ERR_INVALID_HANDLE;
    // The device-information request has an empty body.
    Writer w;
    std::vector<uint8_t> body;
    const int code = session->call(quorral_wire::MSG_DEVICE_INFO, w, body, timeoutMs);
    if (code != 0)
        return code;
    // The decoder writes straight into the caller's block. A decode failure returns
    // SDK_ERR_NET_OTHER.
    return quorral_replies::decodeDeviceInfo(body, *out) ? 0 : SDK_ERR_NET_OTHER;
}

}  // extern "C"
