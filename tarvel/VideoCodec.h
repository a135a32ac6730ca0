// codec::VideoCodec: the wrapper behind a video handle. mutex_ serialises every operation
// on the handle.
#pragma once

#include <memory>
#include <mutex>

#include "tarvel/AVCodecInterface.h"

namespace codec {

class VideoCodec : public std::enable_shared_from_this<VideoCodec> {
public:
    int create(const VideoCodecParams &params, int hwDecodeType);
    int decode(const AVRawPacket &in, AVRealFrame &out);
    int flush();
    // Frees the decoder; later calls answer 16.
    void release();

private:
    std::mutex mutex_;
    std::shared_ptr<AVCodecInterface> codec_;  // guarded by mutex_
};

} // namespace codec
