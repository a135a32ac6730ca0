// media::MediaChannel: one logged-in device. Owns the player channels opened on the login,
// forwards the device SDK's status and reconnect notices, and routes every packet the
// device SDK delivers to the channel of its stream handle.
//
// Thread rules: the device SDK's threads call status, reconnected and data at any time;
// the exports call the rest from any thread. channelsMutex_ guards the owning table,
// routesMutex_ (shared for routing, exclusive for changes) the dispatch table. No two
// session locks are held together and none is held while a channel runs an input, a
// reopen or a close. streamingMutex_ guards the pending streaming screenshots (owning, by
// channel number), streamingRoutesMutex_ their dispatch table (by stream handle).
#pragma once

#include "include/StrevoDefine.h"
#include "strevo/channel/StreamingChannel.h"
#include "strevo/player/PlayChannel.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace media {

class MediaChannel : public std::enable_shared_from_this<MediaChannel> {
public:
    MediaChannel();
    ~MediaChannel();

    // --- set by the login export --------------------------------------------------------
    void setCaller(const LoginCallbacks *callbacks, void *user);
    void setLoginBlock(const LoginParams &params);
    void setLoginHandle(unsigned handle) { loginHandle_ = handle; }
    unsigned loginHandle() const { return loginHandle_.load(); }
    void fillDeviceBlock();
    const QuorralLoginCallbacks *quorralCallbacks() const { return &quorralCallbacks_; }
    void setAVSync(bool on) { avSync_ = on ? 1 : 0; }

    // --- channels -------------------------------------------------------------------------
    std::shared_ptr<PlayChannel> findChannel(unsigned mediaHandle, int kind);
    // Finds and, when the kind matches, erases in one locked step. `found` tells whether
    // the handle named a channel of any kind.
    std::shared_ptr<PlayChannel> takeChannel(unsigned mediaHandle, int kind, bool *found = nullptr);
    // 0, 19 when the handle is taken, 4 once the session has logged out.
    int addChannel(unsigned mediaHandle, const std::shared_ptr<PlayChannel> &channel);
    bool hasChannel(unsigned mediaHandle);
    void addRoute(unsigned streamHandle, const std::shared_ptr<PlayChannel> &channel);
    void removeRoute(unsigned streamHandle);
    void moveRoute(unsigned oldHandle, unsigned newHandle);
    size_t routeCount();

    // Opens a live channel (the session's step of Strevo_OpenVideo). 19 when *mediaHandle
    // names a channel already; on 0 *mediaHandle is the new handle.
    int openLive(const PreviewVideoParams &params, unsigned *mediaHandle, const StrevoPlayerCallbacks *callbacks,
                 void *user);
    // Closes a live channel taken out of the tables. 7 when the handle names a channel of
    // another kind (left running), 10 when it names none.
    int closeLive(unsigned mediaHandle);
    // Opens a playback channel (the session's step of Strevo_OpenPlayback); as openLive,
    // plus 9 when the channel cannot be created.
    int openPlayback(const PlaybackParams &params, unsigned *mediaHandle, const StrevoPlayerCallbacks *callbacks,
                     void *user);
    // Closes a playback channel taken out of the tables; 7 and 10 as closeLive.
    int closePlayback(unsigned mediaHandle);
    int openAudio(const std::shared_ptr<PlayChannel> &channel, unsigned audioArg);
    int closeAudio(const std::shared_ptr<PlayChannel> &channel);

    // Starts a streaming screenshot of a live channel (the session's step of
    // Strevo_LocalStreamingScreenshot after the login lookup): 7 negative channel, 19 one
    // of the channel pending, else the device SDK's code of the stream open. On 0 the
    // callback runs exactly once, on a work-pool thread.
    int streamingScreenshot(int channel, int streamType, AVImageFmtType format, int timeoutSec,
                            StreamingScreenshotCallback callback, void *user);
    bool streamingPending(int channel);

    // Closes every channel, ends the pending streaming screenshots with 10, then logs out;
    // the device SDK's code.
    int logout();

    // Packet routing (device SDK thread).
    void route(unsigned streamHandle, const NetRawPacket *packet);

    // The device SDK's callbacks; user is the session.
    static void onStatus(int code, unsigned loginHandle, void *user);
    static void onReconnected(unsigned loginHandle, void *user);
    static void onData(unsigned loginHandle, unsigned streamHandle, const NetRawPacket *packet, void *user);

private:
    void installHooks(const std::shared_ptr<PlayChannel> &channel, bool audio);
    // The steps openLive and openPlayback share around the channel's own open: the
    // caller's callbacks, A/V sync, the KPI device block and the reopen hooks (audioHook:
    // also for the sound stream); a route for every stream the open creates, removed
    // again when the open fails; then the entry in the owning table (19 when the handle
    // is taken, the new channel closed). Defined in MediaChannel.cpp, its only user.
    template <typename Channel, typename Params>
    int openChannel(const std::shared_ptr<Channel> &channel, const Params &params, bool audioHook,
                    unsigned *mediaHandle, const StrevoPlayerCallbacks *callbacks, void *user);
    // Removes every route that leads to the channel (or to a channel already gone).
    void removeRoutesOf(const std::shared_ptr<PlayChannel> &channel);
    // The report of a streaming screenshot leaves the tables here, unless a newer request
    // of the channel has taken its place.
    void dropStreaming(int channel, uint64_t requestId, unsigned streamHandle);
    static void closeChannel(const std::shared_ptr<PlayChannel> &channel);

    std::atomic<unsigned> loginHandle_{0};
    std::atomic<int> avSync_{0};
    QuorralLoginCallbacks quorralCallbacks_{};
    // Set by the login export before the device SDK can call back; read-only afterwards.
    void *user_ = nullptr;
    StrevoLoginStatusCallback status_ = nullptr;
    LoginParams loginBlock_{};
    QuorralKpi device_{};

    std::mutex channelsMutex_;
    // guarded by channelsMutex_
    std::map<unsigned, std::shared_ptr<PlayChannel>> channels_;
    bool channelsClosed_ = false;  // set by logout: an open racing it is refused

    std::shared_mutex routesMutex_;
    // guarded by routesMutex_
    std::map<unsigned, std::weak_ptr<PlayChannel>> routes_;

    std::atomic<uint64_t> nextRequestId_{1};

    std::mutex streamingMutex_;
    // guarded by streamingMutex_
    std::map<int, std::shared_ptr<StreamingChannel>> streaming_;
    bool streamingClosed_ = false;  // set by logout: a request racing it is refused

    std::shared_mutex streamingRoutesMutex_;
    // guarded by streamingRoutesMutex_
    std::map<unsigned, std::weak_ptr<StreamingChannel>> streamingRoutes_;
};

}  // namespace media
