// media::PlaybackChannel: a recording played from the device, one device stream carrying
// both video and sound, with pause and speed. After the device SDK reconnected, the stream
// is reopened right after the last video packet received, so the picture continues where
// it stopped; the caller's media handle never changes, only the route follows the new
// device handle.
//
// Thread rules: open, close, pause and speed run on caller threads; reopenStream on a
// toolkit work-pool thread. streamMutex_ serialises the device-SDK stream open, close and
// reopen (it may be held for a whole open, up to the request's time-out). controlMutex_
// pairs a pause or speed change with the device handle it is sent to, so a reopen hands
// the new stream the pace and pause in effect; it is only held around non-waiting device
// calls. Order: streamMutex_, then controlMutex_, then the hook mutex. None of them is held
// while a caller callback runs.
#pragma once

#include "include/quorral.h"
#include "strevo/player/PlayChannel.h"

#include <functional>
#include <mutex>

namespace media {

class PlaybackChannel : public PlayChannel {
public:
    PlaybackChannel();
    ~PlaybackChannel() override;

    // Opens the device stream and starts the video and sound threads. `installRoute` runs
    // once the device stream is open, before the threads start. 0 or the code of the
    // failing step (whatever was opened is closed again). A sound decoder that cannot be
    // created leaves the channel silent without failing the open.
    int open(unsigned loginHandle, const PlaybackParams &params, QuorralDataCallback data, void *dataUser,
             const std::function<void(unsigned streamHandle)> &installRoute);
    // Closes the device stream and stops every thread. Idempotent.
    void close();

    // The device's pace first, then the player's (a change awaits the next key frame and
    // flushes the queues). The device SDK's code; nothing changes on failure.
    int changeSpeed(float speed);
    // The device stops or continues sending, then the player's clocks and state follow.
    int pause(bool pause);

    int reopenStream() override;

private:
    QuorralDataCallback data_ = nullptr;
    void *dataUser_ = nullptr;

    std::mutex streamMutex_;
    // guarded by streamMutex_
    bool closed_ = false;
    QuorralPlaybackRequest request_{};
    QuorralPlaybackResult result_{};

    std::mutex controlMutex_;
    // guarded by controlMutex_: what the device was last told, for a reopened stream
    float deviceSpeed_ = 1.0f;
    bool devicePaused_ = false;
};

}  // namespace media
