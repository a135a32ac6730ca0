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
    // Drains and joins the writer, finishes and closes the file, then destroys the
    // recorder. 0, or SDK_ERR_MP4_WRITE when some write to the file failed. Later calls
    // answer 0.
    int release();

private:
    std::mutex mutex_;
    std::shared_ptr<Mp4EncImpl> impl_;  // guarded by mutex_
};

} // namespace codec
