/*
 * Implements the public stream channel as a thin handle over a shared WendrelStream. Construction
 * takes shared ownership from a raw stream pointer and attaches the channel, clearing the stream's
 * hooks; destruction detaches it so its hooks stop. Each call forwards to the stream, returning
 * WENDREL_MISSING, false, 0 or nothing when built from null.
 */
#include "include/WendrelApi.h"
#include "wendrel/WendrelStream.h"

namespace wendrel {

// The channel shares the stream; its hooks live in the stream, tagged with this channel, so
// detaching the channel takes them out at once.
struct WendrelStreamChannel::Impl {
    std::shared_ptr<WendrelStream> stream;
};

// A non-null pointer must be a WendrelStream already owned by a shared_ptr, which shared_from_this
// requires; null leaves the channel without a stream.
WendrelStreamChannel::WendrelStreamChannel(void *stream) : impl_(new Impl)
{
    if (stream) {
        impl_->stream = static_cast<WendrelStream *>(stream)->shared_from_this();
        impl_->stream->attachChannel(this);
    }
}

WendrelStreamChannel::~WendrelStreamChannel()
{
    // Detaching by this pointer leaves the stream alone if another channel has been attached
    // since.
    if (impl_ && impl_->stream)
        impl_->stream->detachChannel(this);
    delete impl_;
}

// Returns the given value, or nothing when left empty, without a stream; otherwise binds s to the
// stream for the rest of the method.
#define WENDREL_STREAM_OR(value)        \
    if (!impl_ || !impl_->stream)       \
        return value;                   \
    WendrelStream &s = *impl_->stream;

int WendrelStreamChannel::Send(const uint8_t *data, uint32_t length, QUIC_SEND_FLAGS flags)
{
    WENDREL_STREAM_OR(WENDREL_MISSING)
    return s.send(data, length, flags);
}

int WendrelStreamChannel::Send(const WendrelSendBuffer *record, QUIC_SEND_FLAGS flags)
{
    WENDREL_STREAM_OR(WENDREL_MISSING)
    return s.send(record, flags);
}

void WendrelStreamChannel::Shutdown(QUIC_STREAM_SHUTDOWN_FLAGS flags)
{
    WENDREL_STREAM_OR()
    s.shutdown(flags);
}

void WendrelStreamChannel::SetOnRead(std::function<void(const uint8_t *, uint32_t)> hook)
{
    // Passing this ties the hook to the channel; the stream ignores it once another channel is
    // attached or its hooks are sealed.
    WENDREL_STREAM_OR()
    s.setReadHook(std::move(hook), this);
}

void WendrelStreamChannel::SetOnWritable(std::function<void()> hook)
{
    WENDREL_STREAM_OR()
    s.setWritableHook(std::move(hook), this);
}

bool WendrelStreamChannel::GetIsUnidirectional() const { WENDREL_STREAM_OR(false) return s.unidirectional.load(); }
bool WendrelStreamChannel::GetAllDataSent() const { WENDREL_STREAM_OR(false) return s.allDataSent.load(); }
bool WendrelStreamChannel::GetAllDataReceived() const { WENDREL_STREAM_OR(false) return s.allDataReceived.load(); }
bool WendrelStreamChannel::GetSendShutdown() const { WENDREL_STREAM_OR(false) return s.sendShutdown.load(); }
bool WendrelStreamChannel::GetIsShutdown() const { WENDREL_STREAM_OR(false) return s.isShutdown.load(); }
bool WendrelStreamChannel::GetUsedZeroRtt() const { WENDREL_STREAM_OR(false) return s.usedZeroRtt.load(); }

// Returns 0 without a stream; 1024 matches kMaxSendBuffers, which is local to WendrelStream.cpp.
uint32_t WendrelStreamChannel::GetMaxSendBuffers()
{
    WENDREL_STREAM_OR(0)
    (void)s;
    return 1024;
}

#undef WENDREL_STREAM_OR

}  // namespace wendrel
