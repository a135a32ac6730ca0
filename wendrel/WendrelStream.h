// One QUIC stream: its flags, the sends in flight and the hooks its events reach.
//
// Shared by its connection (while the stream is open), its channel and its owner. State
// under "worker only" belongs to the connection's worker; flags are atomics readable from
// any thread; the hooks are swapped whole (copy on write) under dispatchMutex_, which the
// worker holds while a hook runs, so a channel detached from another thread is never called
// again once its destructor has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "include/WendrelApi.h"

namespace wendrel {

class WendrelConnection;

class WendrelStream : public std::enable_shared_from_this<WendrelStream> {
public:
    using ReadHook = std::function<void(const uint8_t *, uint32_t)>;
    using WritableHook = std::function<void()>;
    using ShutdownHook = std::function<void(WendrelStream *)>;

    WendrelStream(const std::shared_ptr<WendrelConnection> &connection, bool local, bool unidirectional);
    ~WendrelStream();

    // Any thread. -8, -5, -12, -4 as WendrelStreamChannel::Send.
    int send(const uint8_t *data, uint32_t length, QUIC_SEND_FLAGS flags);
    int send(const WendrelSendBuffer *record, QUIC_SEND_FLAGS flags);
    void shutdown(QUIC_STREAM_SHUTDOWN_FLAGS flags);

    // Hooks; the channel's or, for a stream without a channel, its own.
    // `channel` must be the attached channel (null: no channel attached); otherwise nothing.
    void setReadHook(ReadHook hook, WendrelStreamChannel *channel = nullptr);
    void setWritableHook(WritableHook hook, WendrelStreamChannel *channel = nullptr);
    // Bound by the owner before events can arrive; runs on the worker when the stream's
    // shutdown has completed, after which the stream is closed.
    void setShutdownHook(ShutdownHook hook) { shutdownHook_ = std::move(hook); }

    void attachChannel(WendrelStreamChannel *channel);
    // Called by the channel's destructor: from then on no hook of that channel runs.
    void detachChannel(WendrelStreamChannel *channel);
    // The stream's owner is being destroyed: from the return on no read or writable hook
    // runs and none can be set again. The channel stays attached, for the owner's
    // stream-shutdown handler to delete. Waits for a hook of this stream in progress on
    // another thread.
    void detachHooks();
    WendrelStreamChannel *channel() const;

    std::shared_ptr<WendrelConnection> connection() const { return connection_.lock(); }

    // Flags (written on the worker).
    std::atomic<bool> unidirectional{false};
    std::atomic<bool> usedZeroRtt{false};
    std::atomic<bool> allDataSent{false};
    std::atomic<bool> allDataReceived{false};
    std::atomic<bool> sendShutdown{false};
    std::atomic<bool> isShutdown{false};
    const bool local;
    std::atomic<int64_t> id{-1};  // -1 while a local stream waits for the peer's credit

    // ---- worker only ----
    // Small pieces of sends are copied next to each other into slabs (see enqueue).
    struct Slab {
        std::unique_ptr<uint8_t[]> bytes;
        size_t capacity = 0;
        size_t used = 0;
    };
    struct PendingSend {
        std::vector<QUIC_BUFFER> buffers;  // into `copy`, a slab or the caller's memory
        std::unique_ptr<uint8_t[]> copy;  // the library's copy of the bytes or the small pieces
        size_t copyLength = 0;
        std::vector<std::shared_ptr<Slab>> slabs;  // the slabs `buffers` point into
        uint64_t length = 0;
        uint64_t endOffset = 0;  // stream offset after this send
        bool fin = false;
        bool allowEarly = false;
        bool internal = false;  // a FIN Wendrel queued itself: no writable hook for it
    };
    // On the worker. Pieces below kGatherBelow bytes (all in the send's own copy by now)
    // are copied into the stream's current slab, so that a run of them, across sends, is
    // one contiguous range: ngtcp2 0.12 loses track of the
    // stream frames it builds from many separate pieces (retransmissions merge them into
    // frames of many vectors and leak some of those), while contiguous ranges merge into one.
    void enqueue(PendingSend send);
    static constexpr size_t kGatherBelow = 1500;  // bytes; above a packet's payload
    static constexpr size_t kSlabSize = 64 * 1024;
    bool hasPendingWrite() const;
    // Up to maxVecs entries of unwritten data (entries adjacent in memory are joined into
    // one), the FIN flag when they end the direction.
    size_t gatherUnwritten(ngtcp2_vec *vecs, size_t maxVecs, bool *fin, bool handshakeDone) const;
    void markWritten(uint64_t bytes, bool fin);
    // Completes the sends the peer has acknowledged up to offset; returns how many.
    size_t acknowledge(uint64_t offset);
    // Completes every send still held (the stream has ended); returns how many.
    size_t dropAll();
    bool finQueued() const { return finQueued_; }
    bool finWritten() const { return finWritten_; }
    uint64_t queuedOffset() const { return queuedOffset_; }
    uint64_t ackedOffset() const { return ackedOffset_; }
    void requestFin();  // graceful shutdown of our direction (no data)
    // The stream's 0-RTT data was refused: it waits to be opened again and sends from the
    // start (nothing of it was acknowledged).
    void rewind();
    bool writeBlocked = false;  // this write round only
    bool refused = false;       // a peer stream nobody took
    bool closeDelivered = false;

    // Hook dispatch on the worker.
    void deliverRead(const uint8_t *data, uint32_t length);
    void deliverWritable(size_t times);
    void deliverShutdown();

private:
    struct Hooks {
        WendrelStreamChannel *channel = nullptr;
        ReadHook read;
        WritableHook writable;
        bool sealed = false;  // detachHooks: nothing is set any more
    };
    std::shared_ptr<const Hooks> hooks() const;
    void replaceHooks(const std::function<void(Hooks &)> &edit);
    bool onWorker() const;
    int submit(PendingSend send);

    std::weak_ptr<WendrelConnection> connection_;
    mutable std::mutex dispatchMutex_;
    std::shared_ptr<const Hooks> hooks_;  // guarded by dispatchMutex_ (off the worker)
    ShutdownHook shutdownHook_;           // set before events, read on the worker

    // Set on the calling thread by Send/Shutdown so that later sends fail at once.
    std::atomic<bool> finRequested_{false};

    // worker only
    void gatherSmallPieces(PendingSend &ps);
    std::deque<PendingSend> sends_;
    std::shared_ptr<Slab> slab_;  // the slab small pieces go into now
    uint64_t queuedOffset_ = 0;
    uint64_t writeOffset_ = 0;
    uint64_t ackedOffset_ = 0;
    bool finQueued_ = false;
    bool finWritten_ = false;
};

}  // namespace wendrel
