// media::PreviewChannel: a live stream of one device channel with optional live sound and
// two-way talk (the caller's 16-bit mono PCM, Speex-encoded, sent to the device).
//
// Thread rules: open, close, the audio and the talk calls run on caller threads (sending
// talk on the program's capture thread); reopenStream on a toolkit work-pool thread.
// streamMutex_ serialises every device-SDK stream operation of the channel (open, close,
// reopen); it is taken before the hook mutex and never while a caller callback runs.
// talkMutex_ guards the talk state on its own (a leaf lock): a send and a close of talk
// on different threads never use a released encoder or talk handle.
#pragma once

#include "include/quorral.h"
#include "strevo/player/PlayChannel.h"

#include <cstdint>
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

    // 0 when talk is already open; else the device SDK's or the encoder's code.
    int openTalk(const TalkParams &params);
    // 10 when talk is not open.
    int closeTalk();
    // Encodes and sends every whole 20 ms frame of the block (160 samples at 8000 Hz, 320
    // at 16000 Hz; a trailing part frame is dropped). 10 when talk is not open, 7 for a
    // block shorter than one frame, else the first failing code of the encoder or the
    // device SDK (the frames after it are not sent).
    int sendTalk(const unsigned char *pcm, int length);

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

    static constexpr int kTalkFrameBytes = 1024;  // header + payload sent in one call
    static constexpr int kTalkHeaderBytes = 16;
    static constexpr int kTalkPayloadBytes = 640; // encoder output capacity

    std::mutex talkMutex_;
    // guarded by talkMutex_
    unsigned talkHandle_ = 0;   // 0: not talking
    unsigned talkEncoder_ = 0;
    int talkPcmFrameBytes_ = 320;
    QuorralTalkRequest talkRequest_{};
    QuorralTalkResult talkResult_{};
    uint8_t talkFrame_[kTalkFrameBytes] = {};
    uint8_t talkOut_[kTalkPayloadBytes] = {};
    uint8_t talkPcm_[kTalkPayloadBytes] = {};  // one PCM frame; the encoder may change it
};

}  // namespace media
