/*
 * Keeps one device login's player channels in two tables: channels_ owns each channel by media
 * handle, and routes_ maps each device stream handle to a weak reference so route() can dispatch
 * packets on the device SDK's threads. openLive and openPlayback go through openChannel, which
 * configures the channel, lets its open register routes, and only then enters it in the owning
 * table. closeLive and closePlayback take the channel out of the table first, then drop its
 * routes, then close it. Streaming screenshots work the same way, with streaming_ keyed by channel
 * number, streamingRoutes_ keyed by stream handle, and each request tagged with an increasing id.
 * logout() empties every table, sets the closed flags so racing opens are refused, ends pending
 * screenshots and then logs out of the device SDK.
 */
#include "strevo/session/MediaChannel.h"

#include "strevo/channel/PlaybackChannel.h"
#include "strevo/channel/PreviewChannel.h"
#include "toolkit/Logger.h"
#include "toolkit/WorkThreadPool.h"

#include <cstring>
#include <new>

namespace media {

MediaChannel::MediaChannel()
{
    // The static handlers cast their user pointer back to a MediaChannel, so the login that
    // registers this block must pass this session as user.
    quorralCallbacks_.status = &MediaChannel::onStatus;
    quorralCallbacks_.reconnected = &MediaChannel::onReconnected;
}

MediaChannel::~MediaChannel() = default;

void MediaChannel::setCaller(const LoginCallbacks *callbacks, void *user)
{
    // A null callbacks pointer leaves status_ null, and onStatus and onReconnected then skip the
    // caller's notice.
    status_ = callbacks ? callbacks->status : nullptr;
    user_ = user;
}

void MediaChannel::setLoginBlock(const LoginParams &params)
{
    std::memcpy(&loginBlock_, &params, sizeof(loginBlock_));
}

void MediaChannel::fillDeviceBlock()
{
    // Queries with whatever loginHandle_ holds, so it belongs after setLoginHandle; openChannel
    // hands device_ to every channel opened later.
    QUORRAL_GetKpi(loginHandle_.load(), &device_);
}

// --- tables ------------------------------------------------------------------------------

std::shared_ptr<PlayChannel> MediaChannel::findChannel(unsigned mediaHandle, int kind)
{
    std::lock_guard<std::mutex> lock(channelsMutex_);
    auto it = channels_.find(mediaHandle);
    // kChannelAny matches every kind. A handle of another kind yields null, just as a missing one
    // does.
    if (it == channels_.end() || (kind != kChannelAny && it->second->kind() != kind))
        return nullptr;
    return it->second;
}

std::shared_ptr<PlayChannel> MediaChannel::takeChannel(unsigned mediaHandle, int kind, bool *found)
{
    std::lock_guard<std::mutex> lock(channelsMutex_);
    auto it = channels_.find(mediaHandle);
    // found reports presence regardless of kind, which lets the close calls tell a wrong kind (7)
    // from an unknown handle (10). On a kind mismatch the entry stays in the table.
    if (found)
        *found = it != channels_.end();
    if (it == channels_.end() || (kind != kChannelAny && it->second->kind() != kind))
        return nullptr;
    auto channel = std::move(it->second);
    channels_.erase(it);
    return channel;
}

int MediaChannel::addChannel(unsigned mediaHandle, const std::shared_ptr<PlayChannel> &channel)
{
    std::lock_guard<std::mutex> lock(channelsMutex_);
    // After logout, openChannel receives this code and closes the channel it just opened.
    if (channelsClosed_)
        return SDK_ERR_NOT_LOGGED_IN;
    // emplace never overwrites. On a duplicate, the existing entry is left untouched and
    // SDK_ERR_REPEATED is returned.
    return channels_.emplace(mediaHandle, channel).second ? 0 : SDK_ERR_REPEATED;
}

bool MediaChannel::hasChannel(unsigned mediaHandle)
{
    std::lock_guard<std::mutex> lock(channelsMutex_);
    return channels_.count(mediaHandle) != 0;
}

void MediaChannel::addRoute(unsigned streamHandle, const std::shared_ptr<PlayChannel> &channel)
{
    std::unique_lock<std::shared_mutex> lock(routesMutex_);
    // The route holds only a weak reference, so the dispatch table never keeps a closed channel
    // alive. An existing route for the same handle is kept.
    routes_.emplace(streamHandle, channel);
}

void MediaChannel::removeRoute(unsigned streamHandle)
{
    std::unique_lock<std::shared_mutex> lock(routesMutex_);
    routes_.erase(streamHandle);
}

void MediaChannel::moveRoute(unsigned oldHandle, unsigned newHandle)
{
    std::unique_lock<std::shared_mutex> lock(routesMutex_);
    auto it = routes_.find(oldHandle);
    if (it == routes_.end())
        return;
    // The weak pointer is copied before erase destroys the entry. If newHandle is already routed,
    // that route stays and the moved one is dropped.
    auto weak = it->second;
    routes_.erase(it);
    routes_.emplace(newHandle, weak);
}

void MediaChannel::removeRoutesOf(const std::shared_ptr<PlayChannel> &channel)
{
    std::unique_lock<std::shared_mutex> lock(routesMutex_);
    for (auto it = routes_.begin(); it != routes_.end();) {
        // Expired entries are erased too, so this also sweeps routes of channels already
        // destroyed.
        auto target = it->second.lock();
        if (!target || target == channel)
            it = routes_.erase(it);
        else
            ++it;
    }
}

size_t MediaChannel::routeCount()
{
    std::shared_lock<std::shared_mutex> lock(routesMutex_);
    return routes_.size();
}

void MediaChannel::installHooks(const std::shared_ptr<PlayChannel> &channel, bool audio)
{
    // shared_from_this requires the session to be held by a shared_ptr. The hook captures only a
    // weak reference, so a hook that outlives the session does nothing.
    std::weak_ptr<MediaChannel> weak = shared_from_this();
    auto hook = [weak](unsigned oldHandle, unsigned newHandle) {
        if (auto self = weak.lock())
            self->moveRoute(oldHandle, newHandle);
    };
    channel->setVideoHook(hook);
    if (audio)
        channel->setAudioHook(hook);
}

template <typename Channel, typename Params>
int MediaChannel::openChannel(const std::shared_ptr<Channel> &channel, const Params &params, bool audioHook,
                              unsigned *mediaHandle, const StrevoPlayerCallbacks *callbacks, void *user)
{
    // Everything is configured before open, because that call is where routes appear and packets
    // can start arriving through onData.
    channel->setCallbacks(callbacks, user);
    channel->setAVSync(avSync_.load() != 0);
    channel->kpiSetDevice(device_);
    installHooks(channel, audioHook);
    unsigned routed = 0;
    // The callback captures locals by reference, so it is only valid during this call. It records
    // the stream so a failed open can undo its route.
    const int code = channel->open(loginHandle_.load(), params, &MediaChannel::onData, this, [&](unsigned stream) {
        routed = stream;
        addRoute(stream, channel);
    });
    if (code != 0) {
        // routed stays 0 when the open created no route.
        if (routed)
            removeRoute(routed);
        return code;
    }
    const unsigned handle = channel->mediaHandle();
    if (const int added = addChannel(handle, channel)) {
        // A handle already in the table, or a logout that ran meanwhile: do not leave this
        // stream running unowned.
        removeRoute(handle);
        channel->close();
        return added;
    }
    *mediaHandle = handle;
    return 0;
}

// --- live channels -------------------------------------------------------------------------

int MediaChannel::openLive(const PreviewVideoParams &params, unsigned *mediaHandle,
                           const StrevoPlayerCallbacks *callbacks, void *user)
{
    // *mediaHandle is read as an input here. This is an early refusal; addChannel checks again
    // under the lock, since another open can race this one.
    if (hasChannel(*mediaHandle))
        return SDK_ERR_REPEATED;
    return openChannel(std::make_shared<PreviewChannel>(), params, true, mediaHandle, callbacks, user);
}

void MediaChannel::closeChannel(const std::shared_ptr<PlayChannel> &channel)
{
    // Known channel types get their own close. Any other kind only has its audio and video
    // stopped.
    if (auto live = std::dynamic_pointer_cast<PreviewChannel>(channel))
        live->close();
    else if (auto playback = std::dynamic_pointer_cast<PlaybackChannel>(channel))
        playback->close();
    else {
        channel->stopAudio();
        channel->stopVideo();
    }
}

int MediaChannel::closeLive(unsigned mediaHandle)
{
    bool found = false;
    auto channel = takeChannel(mediaHandle, kChannelLive, &found);
    if (!channel)
        return found ? SDK_ERR_INVALID_PARAM : SDK_ERR_INVALID_HANDLE;
    // Routes go before the close so route() stops finding the channel while it shuts down.
    removeRoute(channel->audioHandle());
    removeRoute(channel->videoHandle());
    closeChannel(channel);
    return 0;
}

int MediaChannel::closePlayback(unsigned mediaHandle)
{
    bool found = false;
    auto channel = takeChannel(mediaHandle, kChannelPlayback, &found);
    if (!channel)
        return found ? SDK_ERR_INVALID_PARAM : SDK_ERR_INVALID_HANDLE;
    // A reopen that failed leaves the route under a device handle the channel no longer
    // holds: remove by channel, not by handle.
    removeRoutesOf(channel);
    closeChannel(channel);
    return 0;
}

// --- playback channels ----------------------------------------------------------------------

int MediaChannel::openPlayback(const PlaybackParams &params, unsigned *mediaHandle,
                               const StrevoPlayerCallbacks *callbacks, void *user)
{
    if (hasChannel(*mediaHandle))
        return SDK_ERR_REPEATED;
    // The nothrow new turns an allocation failure into code 9. The make_shared in openLive throws
    // bad_alloc instead.
    std::shared_ptr<PlaybackChannel> channel(new (std::nothrow) PlaybackChannel);
    if (!channel)
        return SDK_ERR_ALLOC_FAILED;
    return openChannel(channel, params, false, mediaHandle, callbacks, user);
}

// --- streaming screenshots ------------------------------------------------------------------

bool MediaChannel::streamingPending(int channel)
{
    std::lock_guard<std::mutex> lock(streamingMutex_);
    return streaming_.count(channel) != 0;
}

int MediaChannel::streamingScreenshot(int channel, int streamType, AVImageFmtType format, int timeoutSec,
                                      StreamingScreenshotCallback callback, void *user)
{
    if (channel < 0)
        return SDK_ERR_INVALID_PARAM;
    // Ids start at 1 and only increase. dropStreaming compares them, so a late report of an older
    // request cannot remove a newer request for the same channel.
    const uint64_t id = nextRequestId_.fetch_add(1);
    std::shared_ptr<StreamingChannel> shot(new (std::nothrow) StreamingChannel(id, format));
    if (!shot)
        return SDK_ERR_ALLOC_FAILED;
    {
        // The slot is taken before the stream opens, so two requests for one channel
        // cannot both pass.
        std::lock_guard<std::mutex> lock(streamingMutex_);
        if (streamingClosed_)
            return SDK_ERR_NOT_LOGGED_IN;
        if (!streaming_.emplace(channel, shot).second)
            return SDK_ERR_REPEATED;
    }
    // The open runs outside the lock. On failure, dropStreaming gets stream 0, which frees only
    // the slot.
    const int code = shot->open(loginHandle_.load(), channel, streamType, &MediaChannel::onData, this);
    if (code != 0) {
        dropStreaming(channel, id, 0);
        return code;
    }

    std::weak_ptr<MediaChannel> weak = shared_from_this();
    const unsigned login = loginHandle_.load();
    // The lambda captures the login value, not the session, so the report still names the login
    // after the session is gone. The image is copied, so the delivered data no longer depends on
    // the buffer passed in.
    auto result = [weak, login, id, callback, user](unsigned stream, int ch, const char *image, uint64_t size,
                                                   AVImageFmtType fmt, SdkErrorCode code) {
        std::shared_ptr<std::vector<char>> bytes;
        if (code == 0 && image && size)
            bytes = std::make_shared<std::vector<char>>(image, image + size);
        // The caller hears of the result after its channel left the tables, so it may ask
        // again at once; a session already gone still delivers.
        auto deliver = [weak, login, id, callback, user, stream, ch, fmt, code, bytes] {
            if (auto self = weak.lock())
                self->dropStreaming(ch, id, stream);
            if (callback)
                callback(code, login, ch, bytes ? bytes->data() : nullptr, bytes ? bytes->size() : 0, fmt, user);
        };
        // If the pool refuses the task, deliver runs on the current thread instead.
        if (!toolkit::WorkThreadPool::Instance().async(deliver))
            deliver();
    };
    {
        // Armed under the table's lock: a logout either finds the request armed (and ends
        // it with 10) or has removed it already (then the request was never accepted). A
        // logout that ran before the slot was taken refused it there.
        std::lock_guard<std::mutex> lock(streamingMutex_);
        auto it = streaming_.find(channel);
        if (it == streaming_.end() || it->second != shot)
            return SDK_ERR_NOT_LOGGED_IN;
        shot->arm(std::move(result));
    }
    {
        std::unique_lock<std::shared_mutex> lock(streamingRoutesMutex_);
        // The route is registered only after arming, so video reaches a request that can report.
        streamingRoutes_.emplace(shot->streamHandle(), shot);
    }
    // A timeout below 1 second, such as 0 or -3, becomes 15 seconds; 5 stays 5.
    shot->startTimer(timeoutSec < 1 ? 15 : timeoutSec);
    return 0;
}

void MediaChannel::dropStreaming(int channel, uint64_t requestId, unsigned streamHandle)
{
    // streamHandle 0 means no route was registered, as on the open-failure path.
    if (streamHandle) {
        std::unique_lock<std::shared_mutex> lock(streamingRoutesMutex_);
        streamingRoutes_.erase(streamHandle);
    }
    std::shared_ptr<StreamingChannel> dropped;
    {
        std::lock_guard<std::mutex> lock(streamingMutex_);
        auto it = streaming_.find(channel);
        // A slot held by a newer request is left alone.
        if (it != streaming_.end() && it->second->requestId() == requestId) {
            dropped = std::move(it->second);
            streaming_.erase(it);
        }
    }
    // Destroyed outside the lock: closes its stream.
    dropped.reset();
}

int MediaChannel::openAudio(const std::shared_ptr<PlayChannel> &channel, unsigned audioArg)
{
    // Only a live channel opens a separate audio stream with its own route. Any other kind is just
    // unmuted and reports 0.
    auto live = std::dynamic_pointer_cast<PreviewChannel>(channel);
    if (!live) {
        channel->setMuted(false);
        return 0;
    }
    return live->openAudio(audioArg, [&](unsigned stream) { addRoute(stream, channel); });
}

int MediaChannel::closeAudio(const std::shared_ptr<PlayChannel> &channel)
{
    auto live = std::dynamic_pointer_cast<PreviewChannel>(channel);
    if (!live) {
        channel->setMuted(true);
        return 0;
    }
    // Audio handle 0 means no audio stream is open, so there is no route to remove.
    const unsigned audio = live->audioHandle();
    if (audio)
        removeRoute(audio);
    return live->closeAudio();
}

// --- logout ----------------------------------------------------------------------------------

int MediaChannel::logout()
{
    {
        // Routes are cleared first so route() stops dispatching to channels while they close.
        std::unique_lock<std::shared_mutex> lock(routesMutex_);
        routes_.clear();
    }
    std::vector<std::shared_ptr<PlayChannel>> live;
    std::vector<std::shared_ptr<PlayChannel>> playback;
    {
        std::lock_guard<std::mutex> lock(channelsMutex_);
        for (auto &entry : channels_)
            (entry.second->kind() == kChannelPlayback ? playback : live).push_back(entry.second);
        channels_.clear();
        // The flag is never reset, so the session accepts no channel after logout.
        channelsClosed_ = true;
    }
    for (auto &channel : live)
        closeChannel(channel);
    for (auto &channel : playback)
        closeChannel(channel);
    {
        // A second clear catches any route added or moved while the tables were being emptied.
        std::unique_lock<std::shared_mutex> lock(routesMutex_);
        routes_.clear();
    }
    {
        std::unique_lock<std::shared_mutex> lock(streamingRoutesMutex_);
        streamingRoutes_.clear();
    }
    std::map<int, std::shared_ptr<StreamingChannel>> pending;
    {
        std::lock_guard<std::mutex> lock(streamingMutex_);
        // The table is swapped out under the lock and finished outside it. The reports delivered
        // afterwards find nothing left to drop.
        pending.swap(streaming_);
        streamingClosed_ = true;
    }
    for (auto &entry : pending)
        entry.second->finish(SDK_ERR_INVALID_HANDLE);
    pending.clear();
    // The device logout comes last, after every stream has been closed.
    const int code = QUORRAL_Logout(loginHandle_.load());
    InfoL << "Login: " << loginHandle_.load() << " logged out: " << code;
    return code;
}

// --- device SDK callbacks ------------------------------------------------------------------

void MediaChannel::route(unsigned streamHandle, const NetRawPacket *raw)
{
    // A null raw packet becomes an end-of-stream packet, which counts as video below and so
    // reaches both screenshot and player channels.
    auto packet = std::make_shared<Packet>();
    if (!raw) {
        packet->frameType = kEndOfStreamFrameType;
    } else {
        // The kind is taken from the raw packet's reserved field.
        packet->kind = static_cast<int32_t>(raw->reserved);
        packet->frameType = static_cast<int32_t>(raw->frameType);
        packet->time = raw->time;
        packet->dts = raw->dts;
        packet->pts = raw->pts;
        if (raw->data && raw->size) {
            // The payload is copied into a buffer the shared packet owns, independent of the SDK's
            // buffer.
            packet->data = toolkit::BufferRaw::create(raw->size);
            std::memcpy(packet->data->data(), raw->data, raw->size);
            packet->data->setSize(raw->size);
        }
    }
    const int type = packet->frameType;
    const bool video = type == NET_FRAME_H264_P || type == NET_FRAME_H264_I || type == NET_FRAME_H265_P ||
                       type == NET_FRAME_H265_I || type == kEndOfStreamFrameType;
    // Frame types outside these video and audio sets are dropped.
    const bool audio = (type >= 4 && type <= 8) || (type >= 10 && type <= 12);
    if (!video && !audio)
        return;
    if (video) {
        // One video packet can feed both a pending screenshot and a player channel on the same
        // stream handle.
        std::shared_ptr<StreamingChannel> shot;
        {
            std::shared_lock<std::shared_mutex> lock(streamingRoutesMutex_);
            auto it = streamingRoutes_.find(streamHandle);
            if (it != streamingRoutes_.end())
                shot = it->second.lock();
        }
        if (shot)
            shot->inputVideo(packet);
    }
    std::shared_ptr<PlayChannel> channel;
    {
        std::shared_lock<std::shared_mutex> lock(routesMutex_);
        auto it = routes_.find(streamHandle);
        if (it != routes_.end())
            channel = it->second.lock();
    }
    // A route whose channel is already destroyed fails the weak lock, and the packet is dropped.
    if (!channel)
        return;
    if (video)
        channel->inputVideo(packet);
    else
        channel->inputAudio(packet);
}

void MediaChannel::onStatus(int code, unsigned, void *user)
{
    auto *self = static_cast<MediaChannel *>(user);
    WarnL << "Login: " << self->loginHandle_.load() << " status: " << code;
    // With no status_ set, the code is only logged.
    if (self->status_)
        self->status_(code, self->loginHandle_.load(), self->user_);
}

void MediaChannel::onReconnected(unsigned, void *user)
{
    auto *self = static_cast<MediaChannel *>(user);
    InfoL << "Login: " << self->loginHandle_.load() << " reconnected, reopening streams";
    // The caller hears of the link's return as status 0; of its loss through onStatus:
    // 101 once per outage while Quorral goes on retrying, or the refusal that ends the
    // retries.
    if (self->status_)
        self->status_(0, self->loginHandle_.load(), self->user_);
    // weak_from_this is empty when the session is not held by a shared_ptr, and then nothing
    // reopens. The weak capture also lets the task skip a session destroyed in the meantime.
    std::weak_ptr<MediaChannel> weak = self->weak_from_this();
    toolkit::WorkThreadPool::Instance().async([weak] {
        auto session = weak.lock();
        if (!session)
            return;
        std::vector<std::shared_ptr<PlayChannel>> channels;
        {
            // The list is copied under the lock and reopened outside it, so no session lock is
            // held while a channel reopens.
            std::lock_guard<std::mutex> lock(session->channelsMutex_);
            for (auto &entry : session->channels_)
                channels.push_back(entry.second);
        }
        for (auto &channel : channels)
            channel->reopen();
    });
}

void MediaChannel::onData(unsigned, unsigned streamHandle, const NetRawPacket *packet, void *user)
{
    // user is the this pointer that openChannel and streamingScreenshot pass to each open.
    static_cast<MediaChannel *>(user)->route(streamHandle, packet);
}

}  // namespace media
