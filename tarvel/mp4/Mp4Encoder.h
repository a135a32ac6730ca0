// codec::Mp4Encoder: the wrapper behind an MP4 handle. mutex_ serialises every operation
// on the handle; the recorder is made with the wrapper and dropped by release(), which
// finishes the file.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "tarvel/AVCodecInterface.h"

namespace codec {

class Mp4EncImpl;

class Mp4Encoder : public std::enable_shared_from_this<Mp4Encoder> {
public:
    Mp4Encoder();
    // Opens the file: 0, 7 (empty path), 17 (cannot be created), 9 (no recorder).
    int create(const std::string &path);
    int initVideo(const VideoCodecParams &params);
    int initAudio(const AudioCodecParams &params);
    int resetAudio(const AudioCodecParams &params);
    int setSpeed(int speed);
    int encode(const AVRawPacket &packet);
    // Drains and joins the writer, then destroys the recorder, which closes the file.
    // Later calls answer 16.
    void release();

private:
    std::mutex mutex_;
    std::shared_ptr<Mp4EncImpl> impl_;  // guarded by mutex_
};

} // namespace codec
