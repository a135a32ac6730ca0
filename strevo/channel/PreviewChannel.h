// media::PreviewChannel: a live stream of one device channel with optional live sound.
// Talk belongs here too and comes with the talk work (Strevo_OpenTalk answers 8 until
// then).
//
// Thread rules: open, close and the audio calls run on caller threads; reopenStream on a
// toolkit work-pool thread. streamMutex_ serialises every device-SDK stream operation of
// the channel (open, close, reopen); it is taken before the hook mutex and never while a
// caller callback runs.
#pragma once

#include "include/quorral.h"
#include "strevo/player/PlayChannel.h"

#include <mutex>

namespace media {

class PreviewChannel : public PlayChannel {
public:
    PreviewChannel();
    ~PreviewChannel() override;

    // Opens the device stream and starts the video threads. `installRoute` runs after the
    // device stream is open and before any thread starts or a key frame is asked for, so
    // the first key frame cannot miss the route. 0 or the code of the failing step (the
    // channel is then closed again).
    int open(unsigned loginHandle, const PreviewVideoParams &params, QuorralDataCallback data, void *dataUser,
             const std::function<void(unsigned streamHandle)> &installRoute);
    // Closes the device streams and stops the threads. Idempotent.
    void close();

    int openAudio(unsigned audioArg, const std::function<void(unsigned streamHandle)> &installRoute);
    // 10 when no sound is open.
    int closeAudio();
    int forceKeyFrame();

    int reopenStream() override;

private:
    int streamType_ = 0;
    QuorralDataCallback data_ = nullptr;
    void *dataUser_ = nullptr;

    std::mutex streamMutex_;
    // guarded by streamMutex_
    bool closed_ = false;
    QuorralVideoRequest videoRequest_{};
    QuorralVideoResult videoResult_{};
    QuorralAudioRequest audioRequest_{};
    QuorralAudioResult audioResult_{};
};

}  // namespace media
