// The seven callbacks of one open stream, as the gateway keeps them per media handle.
// Copied in at open and copied out for every dispatch, so a stream closed while one of
// its callbacks runs finishes that call with its own copy.
#pragma once

#include "include/StrevoDefine.h"

#include <cstdint>
#include <functional>

struct PlayerCallbackTable {
    // 0: a decoded picture or block of PCM, borrowed for the call.
    std::function<void(unsigned, const AVRealFrame *)> frame;
    // 1: a PlayerStatus value.
    std::function<void(unsigned, int)> state;
    // 2: an SdkErrorCode.
    std::function<void(unsigned, int)> error;
    // 3: playback progress in ms.
    std::function<void(unsigned, int64_t)> progress;
    // 4: screenshot: time in ms since 1970, the BMP file's bytes and size, result.
    std::function<void(unsigned, int64_t, const char *, int64_t, int)> screenshot;
    // 5: the stream ended (the library's null frame).
    std::function<void(unsigned)> endOfStream;
    // 6: local recording length in ms.
    std::function<void(unsigned, int64_t)> recordProgress;
};
