// The QUIC transport library Wendrel: exported classes.
//
// Threads. Wendrel runs its own worker threads from WendrelApi::Init to
// WendrelApi::CleanUp; each connection lives on one worker, which runs every hook of that
// connection and of its streams, one event at a time. Any thread may call the channels'
// operations: calls that need the transport's state run on the connection's worker and the
// caller waits for the answer (inline when the caller already is that worker); flags and
// counters are read directly. A hook may call Send and Shutdown on its own connection and
// streams. A wait called on the connection's own worker (inside a hook) does not block: it
// returns the current state.
//
// Hooks. A stream's read and writable hooks run with that stream's dispatch lock held, so
// that replacing them or deleting the channel from another thread waits for a hook in
// progress: do not call SetOnRead, SetOnWritable or the channel's destructor while holding a
// lock that those hooks take (inside the hooks themselves they are always safe).
//
// Ownership. Applications neither construct nor delete connection channels; a stream channel
// is deleted by its owner once the stream has shut down, but an application may delete one
// earlier: its hooks are then never called again. A channel whose connection or stream has
// shut down answers from the final state (flags, counters; waits return true) and returns
// -4 (false, 0) from operations that need the live transport.
//
// Missing objects. Every operation first checks the objects it works through; when one is
// missing it does nothing and returns -4, false, 0, true (the waits) or null, leaving output
// arguments untouched.
#pragma once

#include <cstdint>
#include <functional>

#include "include/WendrelDefine.h"

namespace wendrel {

// Non-copyable base of every Wendrel class.
class WENDREL_API noncopyable {
protected:
    noncopyable() = default;
    ~noncopyable() = default;

public:
    noncopyable(const noncopyable &) = delete;
    noncopyable &operator=(const noncopyable &) = delete;
};

// One QUIC_SETTINGS block and nothing else. Each setter stores its value, sets the field's
// IsSet bit and returns the object.
class WENDREL_API WendrelSettings {
public:
    WendrelSettings();  // every bit off (the block is zeroed)
    WendrelSettings(const WendrelSettings &other);
    WendrelSettings &operator=(const WendrelSettings &other);  // copies the whole block
    WendrelSettings &operator=(WendrelSettings &&other) noexcept;

    WendrelSettings &SetMaxBytesPerKey(uint64_t value);
    WendrelSettings &SetHandshakeIdleTimeoutMs(uint64_t value);
    WendrelSettings &SetIdleTimeoutMs(uint64_t value);
    WendrelSettings &SetMtuDiscoverySearchCompleteTimeoutUs(uint64_t value);
    WendrelSettings &SetConnFlowControlWindow(uint32_t value);
    WendrelSettings &SetInitialRttMs(uint32_t value);
    WendrelSettings &SetMaxAckDelayMs(uint32_t value);
    WendrelSettings &SetDisconnectTimeoutMs(uint32_t value);
    WendrelSettings &SetKeepAlive(uint32_t value);  // KeepAliveIntervalMs
    WendrelSettings &SetPeerBidiStreamCount(uint16_t value);
    WendrelSettings &SetPeerUnidiStreamCount(uint16_t value);
    WendrelSettings &SetMinimumMtu(uint16_t value);
    WendrelSettings &SetMaximumMtu(uint16_t value);
    WendrelSettings &SetSendBufferingEnabled(bool value);
    WendrelSettings &SetPacingEnabled(bool value);
    WendrelSettings &SetMigrationEnabled(bool value);
    WendrelSettings &SetDatagramReceiveEnabled(bool value);
    WendrelSettings &SetServerResumptionLevel(QUIC_SERVER_RESUMPTION_LEVEL value);  // low 2 bits
    WendrelSettings &SetMtuDiscoveryMissingProbeCount(uint8_t value);

    // The library's defaults for new connections. GetGlobal reads them into this block (every
    // field Wendrel carries, bits on); SetGlobal merges the fields whose bits are on into
    // them. Both return a QUIC_STATUS: QUIC_STATUS_INVALID_STATE before WendrelApi::Init,
    // QUIC_STATUS_INVALID_PARAMETER for inconsistent values (e.g. MinimumMtu above
    // MaximumMtu, an MTU below 1248 or above 65535, an idle time-out above 2^62 us).
    long GetGlobal();
    long SetGlobal() const;

    const QUIC_SETTINGS &Raw() const { return settings_; }
    QUIC_SETTINGS &Raw() { return settings_; }

private:
    QUIC_SETTINGS settings_;
};

// The process-wide API object. Init and CleanUp are called from one thread, before the first
// and after the last use of anything else in the library.
class WENDREL_API WendrelApi {
public:
    WendrelApi &operator=(const WendrelApi &) { return *this; }
    WendrelApi &operator=(WendrelApi &&) noexcept { return *this; }

    // Starts the worker threads. 0 on success or when already started; -1 on failure.
    static int Init();
    // Stops and joins the workers. Connections still open are closed silently. Nothing when
    // the library is not started.
    static void CleanUp();
};

// The exported view of one connection. Not owned by the application.
class WENDREL_API WendrelConnChannel : public noncopyable {
public:
    explicit WendrelConnChannel(void *connection);  // by the connection's owner only
    ~WendrelConnChannel();

    bool GetIsStarted() const;
    bool GetIsConnected() const;
    bool GetIsShutdown() const;
    bool GetPeerAddChanged() const;
    bool GetPeerClosed() const;
    bool GetTransportClosed() const;
    uint32_t GetDatagramsSent() const;
    uint32_t GetDatagramsAcknowledged() const;
    uint32_t GetDatagramsCanceled() const;
    uint32_t GetDatagramsLost() const;
    uint32_t GetDatagramsSuspectLost() const;

    uint32_t GetQuicVersion();                 // negotiated version (1); 0 before/after
    int GetLocalAddr(WendrelAddr &out);        // 0, -1 (no address yet), -4
    int GetRemoteAddr(WendrelAddr &out);
    uint16_t GetLocalBidiStreamCount();        // streams we may still open
    uint16_t GetLocalUnidiStreamCount();
    void GetSettings(QUIC_SETTINGS &out);
    uint32_t GetDisconnectTimeoutMs();
    uint64_t GetIdleTimeoutMs();
    uint32_t GetKeepAliveMs();
    uint16_t GetPeerBidiStreamCount();
    uint16_t GetPeerUnidiStreamCount();
    bool GetUseSendBuffer();
    void GetStatistics(QUIC_STATISTICS_V2 &out);
    void GetPriorityScheme(QUIC_STREAM_SCHEDULING_SCHEME &out);

    bool SetSettings(const QUIC_SETTINGS &settings);
    bool SetDisconnectTimeoutMs(uint32_t value);
    bool SetIdleTimeoutMs(uint64_t value);
    bool SetKeepAliveMs(uint32_t value);
    bool SetPeerBidiStreamCount(uint16_t value);
    bool SetPeerUnidiStreamCount(uint16_t value);
    bool SetUseSendBuffer(bool value);
    bool SetPriorityScheme(QUIC_STREAM_SCHEDULING_SCHEME scheme);
    // -8 null or empty; -15 refused (malformed, or the connection has started); 0.
    int SetResumptionTicket(const uint8_t *ticket, uint32_t length);

    // True once the handshake has ended (connected, or the shutdown began), false on
    // time-out. UINT32_MAX waits without limit.
    bool WaitForConnectionComplete(uint32_t milliseconds);
    // True once the shutdown has completed (at once for a connection never started).
    bool WaitForShutdownComplete(uint32_t milliseconds);

    struct Impl;

private:
    Impl *impl_;
};

// The exported view of one stream.
class WENDREL_API WendrelStreamChannel : public noncopyable {
public:
    explicit WendrelStreamChannel(void *stream);  // by the stream's owner only
    // Detaches the channel: its hooks are never called again and the owner will not delete it.
    ~WendrelStreamChannel();

    // Copies length bytes and queues them; 0, -8 (null/empty), -5 (no memory), -12 (our
    // direction has ended or the stream is closing), -4.
    int Send(const uint8_t *data, uint32_t length, QUIC_SEND_FLAGS flags);
    // Queues the caller's buffers without copying: they stay valid until the writable hook
    // has reported this send. -8 null record, null buffers with count > 0 or an entry with
    // null bytes and a non-zero length; -14 more than 1024 entries; -12; -4.
    int Send(const WendrelSendBuffer *record, QUIC_SEND_FLAGS flags);
    void Shutdown(QUIC_STREAM_SHUTDOWN_FLAGS flags);
    // Hooks run on the connection's worker. The read hook's bytes are valid during the call.
    void SetOnRead(std::function<void(const uint8_t *, uint32_t)> hook);
    // Called once per completed send (acknowledged, or ended with the stream).
    void SetOnWritable(std::function<void()> hook);

    bool GetIsUnidirectional() const;
    bool GetAllDataSent() const;
    bool GetAllDataReceived() const;
    bool GetSendShutdown() const;
    bool GetIsShutdown() const;
    bool GetUsedZeroRtt() const;
    uint32_t GetMaxSendBuffers();  // 1024

    struct Impl;

private:
    Impl *impl_;
};

}  // namespace wendrel
