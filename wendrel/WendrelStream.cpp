/*
 * Implements a stream's send queue and hook dispatch. Sends from any thread are checked and copied
 * where needed on the calling thread, then submit queues them at once on the worker or posts them
 * there; enqueue gives each send its end offset, and gatherUnwritten, markWritten and acknowledge
 * move the write and ack offsets through the queue. Hooks are read and swapped as whole immutable
 * sets under dispatchMutex_, held by deliverRead and deliverWritable while a hook runs; the
 * thread_local t_dispatching lets a hook edit or read its own stream's hooks without relocking
 * that mutex.
 */
#include "wendrel/WendrelStream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <ngtcp2/ngtcp2.h>

#include "wendrel/WendrelConnection.h"

namespace wendrel {
namespace {
// Cap on the pieces in one WendrelSendBuffer record; a larger count fails with
// WENDREL_TOO_MANY_BUFFERS before anything is copied.
constexpr uint32_t kMaxSendBuffers = 1024;
// The stream whose dispatch mutex this thread holds while a hook runs.
thread_local const WendrelStream *t_dispatching = nullptr;

// Locks the stream's mutex and marks it in t_dispatching for the scope; the destructor restores
// the previous mark before the lock member is released, so nested dispatch on one thread leaves
// the outer stream marked again.
struct DispatchScope {
    DispatchScope(std::mutex &m, const WendrelStream *s) : lock(m), prev(t_dispatching) { t_dispatching = s; }
    ~DispatchScope() { t_dispatching = prev; }
    std::lock_guard<std::mutex> lock;
    const WendrelStream *prev;
};
}  // namespace

// Starts with an empty, unsealed hook set and no channel. The connection is held weakly: once it
// is gone, submit returns WENDREL_MISSING and shutdown does nothing.
WendrelStream::WendrelStream(const std::shared_ptr<WendrelConnection> &connection, bool isLocal, bool uni)
    : local(isLocal), connection_(connection), hooks_(std::make_shared<Hooks>())
{
    unidirectional = uni;
}

WendrelStream::~WendrelStream() = default;

// False once the connection has been destroyed.
bool WendrelStream::onWorker() const
{
    auto c = connection_.lock();
    return c && c->onWorker();
}

// Inside this stream's own hook the worker already holds the non-recursive dispatchMutex_, so
// relocking would deadlock; the pointer is read directly there. The returned set is not changed by
// later replacements.
std::shared_ptr<const WendrelStream::Hooks> WendrelStream::hooks() const
{
    if (t_dispatching == this)
        return hooks_;
    std::lock_guard<std::mutex> lk(dispatchMutex_);
    return hooks_;
}

// Skips the lock only inside this stream's own hook, where it is already held; from any other
// thread the call waits until a running hook returns.
void WendrelStream::replaceHooks(const std::function<void(Hooks &)> &edit)
{
    // Copy on write: a hook running now keeps the set it started with.
    std::unique_lock<std::mutex> lk(dispatchMutex_, std::defer_lock);
    if (t_dispatching != this)
        lk.lock();
    auto next = std::make_shared<Hooks>(*hooks_);
    edit(*next);
    hooks_ = std::move(next);
}

void WendrelStream::setReadHook(ReadHook hook, WendrelStreamChannel *channel)
{
    replaceHooks([&](Hooks &h) {
        // Ignored unless the caller's channel is the attached one and the set is not sealed, so a
        // detached channel or destroyed owner cannot reinstall hooks; null matches only while no
        // channel is attached.
        if (h.channel == channel && !h.sealed)
            h.read = std::move(hook);
    });
}

void WendrelStream::setWritableHook(WritableHook hook, WendrelStreamChannel *channel)
{
    replaceHooks([&](Hooks &h) {
        if (h.channel == channel && !h.sealed)
            h.writable = std::move(hook);
    });
}

// Replaces any previous channel and drops its hooks, leaving sealed as it was, so a new channel
// starts with no hooks.
void WendrelStream::attachChannel(WendrelStreamChannel *channel)
{
    replaceHooks([&](Hooks &h) {
        h.channel = channel;
        h.read = nullptr;
        h.writable = nullptr;
    });
}

void WendrelStream::detachChannel(WendrelStreamChannel *channel)
{
    replaceHooks([&](Hooks &h) {
        // A stale pointer to an earlier channel leaves the current channel and its hooks
        // untouched.
        if (h.channel == channel) {
            h.channel = nullptr;
            h.read = nullptr;
            h.writable = nullptr;
        }
    });
}

void WendrelStream::detachHooks()
{
    // The channel pointer stays; sealed turns later setReadHook and setWritableHook calls into
    // no-ops, while attachChannel and detachChannel still work.
    replaceHooks([](Hooks &h) {
        h.read = nullptr;
        h.writable = nullptr;
        h.sealed = true;
    });
}

WendrelStreamChannel *WendrelStream::channel() const { return hooks()->channel; }

void WendrelStream::deliverRead(const uint8_t *data, uint32_t length)
{
    // Null or empty data never reaches the hook.
    if (!data || length == 0)
        return;
    // Held while the hook runs, so that a channel detached from another thread is never
    // called after its destructor returned. The worker never waits for that thread.
    DispatchScope scope(dispatchMutex_, this);
    // Taken under the lock, this copy keeps the set alive while the hook runs, even if the hook
    // replaces it.
    auto h = hooks_;
    if (h->read)
        h->read(data, length);
}

void WendrelStream::deliverWritable(size_t times)
{
    // The lock is taken and released per call, so a detach from another thread can land between
    // calls; times of 0 calls nothing.
    for (size_t i = 0; i < times; ++i) {
        DispatchScope scope(dispatchMutex_, this);
        auto h = hooks_;
        if (h->writable)
            h->writable();
    }
}

// Runs at most once: closeDelivered is set and the hook moved out before it is called, so a
// repeated call, even from inside the hook, does nothing.
void WendrelStream::deliverShutdown()
{
    if (closeDelivered)
        return;
    closeDelivered = true;
    auto hook = std::move(shutdownHook_);
    shutdownHook_ = nullptr;
    if (hook)
        hook(this);
}

// ---------------------------------------------------------------------------------------
// Sends

int WendrelStream::send(const uint8_t *data, uint32_t length, QUIC_SEND_FLAGS flags)
{
    // Zero length is refused here; a bare FIN goes through the record overload or shutdown.
    if (!data || length == 0)
        return WENDREL_INVALID_ARGUMENT;
    PendingSend ps;
    // The whole buffer is copied, so the caller may reuse it on return; being owned, it can be
    // gathered into a slab if under kGatherBelow.
    ps.copy.reset(new (std::nothrow) uint8_t[length]);
    if (!ps.copy)
        return WENDREL_NO_MEMORY;
    std::memcpy(ps.copy.get(), data, length);
    ps.copyLength = length;
    ps.buffers.push_back({length, ps.copy.get()});
    ps.length = length;
    ps.fin = (flags & QUIC_SEND_FLAG_FIN) != 0;
    ps.allowEarly = (flags & QUIC_SEND_FLAG_ALLOW_0_RTT) != 0;
    return submit(std::move(ps));
}

int WendrelStream::send(const WendrelSendBuffer *record, QUIC_SEND_FLAGS flags)
{
    if (!record)
        return WENDREL_INVALID_ARGUMENT;
    if (record->count > kMaxSendBuffers)
        return WENDREL_TOO_MANY_BUFFERS;
    if (record->count > 0 && !record->buffers)
        return WENDREL_INVALID_ARGUMENT;
    PendingSend ps;
    size_t smallBytes = 0;
    // First pass: refuses a null buffer with a non-zero length and sums the small bytes to copy; a
    // null, empty buffer is allowed and skipped below.
    for (uint32_t i = 0; i < record->count; ++i) {
        const QUIC_BUFFER &b = record->buffers[i];
        if (!b.Buffer && b.Length != 0)
            return WENDREL_INVALID_ARGUMENT;
        if (b.Length && b.Length < kGatherBelow)
            smallBytes += b.Length;
        ps.length += b.Length;
    }
    // Small pieces are copied here, on the caller's thread, next to each other (the worker
    // may gather them further, see enqueue); larger ones are sent from the caller's memory.
    if (smallBytes) {
        ps.copy.reset(new (std::nothrow) uint8_t[smallBytes]);
        if (!ps.copy)
            return WENDREL_NO_MEMORY;
        ps.copyLength = smallBytes;
    }
    // Second pass in record order: large pieces keep pointing at the caller's memory, read later
    // on the worker; small ones are appended to the copy, consecutive ones joined. Pieces of 10,
    // 20, 2000 and 30 bytes give {30 at copy}, {2000 at caller}, {30 at copy+30}.
    size_t used = 0;
    for (uint32_t i = 0; i < record->count; ++i) {
        const QUIC_BUFFER &b = record->buffers[i];
        if (!b.Length)
            continue;
        if (b.Length >= kGatherBelow) {
            ps.buffers.push_back(b);
            continue;
        }
        uint8_t *at = ps.copy.get() + used;
        std::memcpy(at, b.Buffer, b.Length);
        used += b.Length;
        if (!ps.buffers.empty() && ps.buffers.back().Buffer + ps.buffers.back().Length == at)
            ps.buffers.back().Length += b.Length;
        else
            ps.buffers.push_back({b.Length, at});
    }
    ps.fin = (flags & QUIC_SEND_FLAG_FIN) != 0;
    ps.allowEarly = (flags & QUIC_SEND_FLAG_ALLOW_0_RTT) != 0;
    // A record with no bytes is accepted only as a bare FIN.
    if (ps.length == 0 && !ps.fin)
        return WENDREL_INVALID_ARGUMENT;
    return submit(std::move(ps));
}

// In order: connection gone or stream shut down gives WENDREL_MISSING; a FIN already requested,
// send side shut down, or a unidirectional stream opened by the peer gives WENDREL_STREAM_SEND.
int WendrelStream::submit(PendingSend ps)
{
    auto conn = connection_.lock();
    if (!conn || isShutdown.load())
        return WENDREL_MISSING;
    if (finRequested_.load() || sendShutdown.load() || (unidirectional.load() && !local))
        return WENDREL_STREAM_SEND;
    // Set before queueing, so a later send from any thread fails at once, even while this one is
    // only posted.
    if (ps.fin)
        finRequested_ = true;
    if (conn->onWorker()) {
        // From a hook: queue at once, so that the send keeps its place before whatever the
        // events still to be dispatched do to the stream.
        enqueue(std::move(ps));
        conn->streamChanged();
        return WENDREL_OK;
    }
    // Stream and send go into the task by shared pointer, so both outlive this call until the
    // worker runs it.
    auto self = shared_from_this();
    auto holder = std::make_shared<PendingSend>(std::move(ps));
    if (!conn->post([self, holder, conn] {
            // A stream shut down before the task ran never queues the send, which still gets one
            // writable call.
            if (self->isShutdown.load()) {
                self->deliverWritable(1);  // ended with the stream
                return;
            }
            self->enqueue(std::move(*holder));
            conn->streamChanged();
        }))
        return WENDREL_MISSING;
    return WENDREL_OK;
}

// Graceful and abort-send flags make later sends fail at once on any thread; the shutdown itself
// is done on the worker by shutdownStream. Does nothing once the stream is shut down or the
// connection gone.
void WendrelStream::shutdown(QUIC_STREAM_SHUTDOWN_FLAGS flags)
{
    auto conn = connection_.lock();
    if (!conn || isShutdown.load())
        return;
    if (flags & (QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL | QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND))
        finRequested_ = true;
    auto self = shared_from_this();
    conn->post([self, conn, flags] { conn->shutdownStream(self, flags); });
}

// Worker only. The FIN carries no data and is marked internal, so no writable hook runs for it;
// with a FIN already queued only finRequested_ is set.
void WendrelStream::requestFin()
{
    finRequested_ = true;
    if (finQueued_)
        return;
    PendingSend ps;
    ps.fin = true;
    ps.internal = true;
    enqueue(std::move(ps));
}

void WendrelStream::enqueue(PendingSend ps)
{
    // A queued FIN closes the queue: a later user send is dropped with one writable call, an
    // internal one silently.
    if (finQueued_) {
        if (!ps.internal)
            deliverWritable(1);  // after FIN nothing more goes out; the send ends here
        return;
    }
    // Gathering moves bytes but never changes ps.length, so the offset below is unaffected.
    gatherSmallPieces(ps);
    // Cumulative offsets: sends of 100 then 50 bytes get endOffset 100 and 150; a bare FIN gets
    // the current offset with length 0.
    queuedOffset_ += ps.length;
    ps.endOffset = queuedOffset_;
    finQueued_ = ps.fin;
    sends_.push_back(std::move(ps));
}

// Copies each owned piece under kGatherBelow into slab_, opening a fresh kSlabSize slab when room
// runs out, which always fits one piece, and joins adjacent entries. Each send holds shared
// ownership of the slabs it uses; its own copy is freed once no entry points into it.
void WendrelStream::gatherSmallPieces(PendingSend &ps)
{
    // Only the library's own copies are read here: the caller's memory may be gone by the
    // time the worker runs this (a record's small pieces were copied at the call).
    auto owned = [&ps](const QUIC_BUFFER &b) {
        return ps.copy && b.Buffer >= ps.copy.get() && b.Buffer < ps.copy.get() + ps.copyLength;
    };
    bool small = false;
    for (const auto &b : ps.buffers)
        small = small || (b.Length < kGatherBelow && owned(b));
    if (!small)
        return;
    std::vector<QUIC_BUFFER> out;
    out.reserve(ps.buffers.size());
    bool ownCopyUsed = false;
    for (const auto &b : ps.buffers) {
        if (b.Length >= kGatherBelow || !owned(b)) {
            out.push_back(b);
            ownCopyUsed = ownCopyUsed || owned(b);
            continue;
        }
        if (!slab_ || slab_->capacity - slab_->used < b.Length) {
            auto fresh = std::make_shared<Slab>();
            fresh->bytes.reset(new (std::nothrow) uint8_t[kSlabSize]);
            if (!fresh->bytes) {
                // No memory for a slab: this piece stays where it is.
                out.push_back(b);
                ownCopyUsed = true;
                continue;
            }
            fresh->capacity = kSlabSize;
            slab_ = std::move(fresh);
        }
        // Recorded once per slab per send, however many pieces land in it.
        if (ps.slabs.empty() || ps.slabs.back() != slab_)
            ps.slabs.push_back(slab_);
        uint8_t *at = slab_->bytes.get() + slab_->used;
        std::memcpy(at, b.Buffer, b.Length);
        slab_->used += b.Length;
        // Since slab_ outlives the send, the next send's first piece can follow this one's last,
        // and gatherUnwritten joins such entries across sends.
        if (!out.empty() && out.back().Buffer + out.back().Length == at)
            out.back().Length += b.Length;
        else
            out.push_back({b.Length, at});
    }
    ps.buffers = std::move(out);
    if (!ownCopyUsed)
        ps.copy.reset();
}

// A stream whose id is still negative reports nothing pending.
bool WendrelStream::hasPendingWrite() const
{
    if (id.load() < 0)
        return false;
    return writeOffset_ < queuedOffset_ || (finQueued_ && !finWritten_);
}

// Walks sends in queue order from writeOffset_ without changing state; markWritten must then
// record what was sent. Sends of 100 and 50 bytes with writeOffset_ 120: the first is skipped,
// skip is 20 in the second, giving one 30-byte entry.
size_t WendrelStream::gatherUnwritten(ngtcp2_vec *vecs, size_t maxVecs, bool *fin, bool handshakeDone) const
{
    *fin = false;
    size_t n = 0;
    uint64_t start = 0;  // stream offset of the current send's first byte
    bool reachedEnd = true;
    for (const auto &ps : sends_) {
        start = ps.endOffset - ps.length;
        // Before the handshake, the first send without allowEarly stops the walk, so later early
        // sends wait behind it and stream order holds.
        if (!handshakeDone && !ps.allowEarly) {
            reachedEnd = false;  // held until the handshake completes
            break;
        }
        if (ps.endOffset <= writeOffset_)
            continue;
        uint64_t skip = writeOffset_ > start ? writeOffset_ - start : 0;
        for (const auto &b : ps.buffers) {
            if (skip >= b.Length) {
                skip -= b.Length;
                continue;
            }
            uint8_t *base = b.Buffer + skip;
            const size_t len = b.Length - skip;
            skip = 0;
            if (n > 0 && vecs[n - 1].base + vecs[n - 1].len == base) {
                vecs[n - 1].len += len;  // adjacent in memory (one slab): one entry
                continue;
            }
            // Joining comes before this check, so a full array can still grow its last entry;
            // running out clears reachedEnd and withholds FIN.
            if (n == maxVecs) {
                reachedEnd = false;
                break;
            }
            vecs[n].base = base;
            vecs[n].len = len;
            ++n;
        }
        if (!reachedEnd)
            break;
    }
    *fin = reachedEnd && finQueued_;
    return n;
}

// FIN counts as written only if these bytes reached queuedOffset_: 30 bytes sent with 50 left
// leaves finWritten_ false.
void WendrelStream::markWritten(uint64_t bytes, bool fin)
{
    writeOffset_ += bytes;
    if (fin && writeOffset_ == queuedOffset_)
        finWritten_ = true;
}

// ackedOffset_ never moves back, so a stale smaller offset changes nothing. Sends are completed
// from the front while they end at or before it; a zero-length send at the front stops the loop
// and stays queued.
size_t WendrelStream::acknowledge(uint64_t offset)
{
    ackedOffset_ = std::max(ackedOffset_, offset);
    size_t done = 0;
    while (!sends_.empty() && sends_.front().endOffset <= ackedOffset_ && sends_.front().length > 0) {
        sends_.pop_front();
        ++done;
    }
    return done;
}

// Queued sends, queuedOffset_ and finQueued_ stay, so everything is written again from offset 0
// once an id is assigned.
void WendrelStream::rewind()
{
    id = -1;
    usedZeroRtt = false;
    writeOffset_ = 0;
    ackedOffset_ = 0;
    finWritten_ = false;
    writeBlocked = false;
}

// Counts only user sends, not internal FINs; offsets and FIN flags are left unchanged.
size_t WendrelStream::dropAll()
{
    size_t n = 0;
    for (auto &ps : sends_)
        if (!ps.internal)
            ++n;
    sends_.clear();
    return n;
}

}  // namespace wendrel
