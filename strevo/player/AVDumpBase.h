// media::AVDumpBase: a diagnostic writer that receives every item a channel queues and
// writes what its mode selects into an output file. The owner serialises every call
// (the channel's dump mutex).
#pragma once

#include <fstream>

namespace media {

template <typename T>
class AVDumpBase {
public:
    explicit AVDumpBase(int mode) : mode_(mode) {}
    virtual ~AVDumpBase() = default;

    AVDumpBase(const AVDumpBase &) = delete;
    AVDumpBase &operator=(const AVDumpBase &) = delete;

    virtual void dump(const T &item) = 0;

    int mode() const { return mode_; }

protected:
    int mode_;
    std::ofstream out_;
};

}  // namespace media
