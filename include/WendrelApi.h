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
    // MaximumMtu, an MTU below 1248 or above 1500, an idle time-out above 2^62 us).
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
    // the library is not started. A program that ends (returns from main or calls exit())
    // without it ends normally: the library stops itself at exit the same way, joining
    // every thread of it but the one whose hook called exit().
    // In a child forked while the library was started, none of its threads exist: Init and
    // CleanUp there leave the parent's threads and objects alone (nothing is joined or
    // freed; the child's copies of clients and servers must not be used) and the child's
    // library is not started afterwards (CreateClient and CreateServer answer -4), so a
    // child may call CleanUp before _exit.
    static void CleanUp();

    // Clients and servers. Create*: -4 before Init (the output is not written); otherwise
    // the object is stored and the result is 0 when it is valid, -1 when not. Destroy*:
    // deletes the object when the pointer is non-null and nulls the pointer.
    static int CreateClient(class WendrelClient **out);
    static void DestoryClient(class WendrelClient **client);  // spelt so
    static int CreateServer(class WendrelServer **out);
    static void DestroyServer(class WendrelServer **server);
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

// One outgoing connection. Hooks run on the connection's worker; the hook setters wait for a
// hook of this client in progress on another thread (so after a setter or the destructor has
// returned the old hook is never called again). Set them before Connect.
//
// Destruction (WendrelApi::DestoryClient) unhooks the client and the channels of its
// streams before it returns (no hook of either runs after that, not even for events already
// queued; from another thread it waits for a hook in progress on the worker), then shuts an
// open connection down (CONNECTION_CLOSE, error code 0); the worker releases it. Inside one
// of the client's hooks or its streams' hooks the connection ends after that hook returns.
//
// After the connection's shutdown has completed (it is released): IsValid is false,
// Connect and DatagramSend return -11, NewClientStream null, Shutdown does nothing; the
// channel answers from the final state.
class WENDREL_API WendrelClient : public noncopyable {
public:
    WendrelClient();
    ~WendrelClient();

    bool IsValid() const;
    // Starts the handshake: 0; -4 no Impl; -11 no connection, released, or started already;
    // -9 settings or ALPN refused (alpn null: "wendrel"; one ALPN, 1..255 bytes);
    // -7 credentials: flags without QUIC_CREDENTIAL_FLAG_CLIENT, a client certificate (type
    // other than NONE), or a flag that asks for checks Wendrel does not make (OCSP,
    // revocation, client authentication). The server's certificate chain (system trust) and
    // host name are checked unless QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION or
    // skip_validation. A host that is not a numeric address is looked up on the library's
    // resolver thread; a failed look-up ends the connection as a transport shutdown.
    int Connect(const WendrelAddr &server, const WendrelCredentialConfig &credential, const char *alpn,
                const WendrelSettings &settings);
    // Copies the buffers, in order, into one datagram: 0; -13 the peer did not enable
    // datagrams, the datagram exceeds its limit, or it is larger than one packet of the
    // path carries now (the path's current datagram size, see WendrelDefine.h: it grows as
    // path MTU discovery goes on); -11 no connection or released; -8 null buffers with a
    // count above 0, or an entry with null bytes and a non-zero length; -4.
    // Empty entries add nothing. No bytes at all (count 0, or only empty entries) is an
    // empty datagram, sent like any other as a DATAGRAM frame without data: the peer's
    // datagram hook is called with length 0.
    // The connection channel's datagram counters follow it: SENT when written;
    // ACKNOWLEDGED; LOST_SUSPECT (may be spurious: a later acknowledgement counts as
    // acknowledged); LOST_DISCARDED (GetDatagramsLost) when suspected for three PTOs, or
    // when the connection shuts down before it was acknowledged or found lost; CANCELED
    // when still queued at shutdown, refused by the peer's limit learnt at the end of the
    // handshake, or no longer fitting the path when its turn comes. A canceled datagram
    // was never sent and never counts as SENT; those behind it go on. Once the shutdown has
    // completed, sent = acknowledged + lost, and every datagram accepted with 0 is sent or
    // canceled. A datagram is never sent twice, but a packet of datagrams that goes
    // unanswered is probed like any other: while the peer answers, one sent is acknowledged
    // or suspected lost within a PTO after the last packet sent and a round trip (a PTO
    // more for each probe lost in a row, doubling up to 16 PTOs and never more than an
    // eighth of DisconnectTimeoutMs), and thus final three PTOs after that. One queued goes
    // once the congestion window has room for it and the datagrams in flight that no packet
    // of stream data follows stay below 7/10 of the window (room kept for the probe after a
    // loss); one held by that share goes after a stream's next packet. A peer that answers
    // nothing ends the connection at DisconnectTimeoutMs after the data went out, and what
    // it held counts lost or canceled.
    int DatagramSend(const QUIC_BUFFER *buffers, uint32_t count, QUIC_SEND_FLAGS flags);
    WendrelStreamChannel *NewClientStream(QUIC_STREAM_OPEN_FLAGS flags);
    WendrelConnChannel *GetConnChannel();
    void Shutdown(QUIC_CONNECTION_SHUTDOWN_FLAGS flags);  // error code 0

    void SetOnConnected(std::function<void()> hook);
    void SetOnDisconnect(std::function<void()> hook);
    void SetOnDatagramReceived(std::function<void(const uint8_t *, uint32_t)> hook);
    // Each ticket the server sends: a blob for a later client's SetResumptionTicket.
    void SetOnResumptionTicketReceived(std::function<void(const uint8_t *, uint32_t)> hook);
    // With the channel of a stream from NewClientStream once it has shut down; the stream and
    // the channel are deleted right after (the channel is null when the application deleted
    // it earlier).
    void SetOnStreamShutdown(std::function<void(WendrelStreamChannel *)> hook);

    struct Impl;

private:
    Impl *impl_;
};

class WendrelSession;

// A listening server. Start binds one UDP socket on the wildcard address of bind's family
// (UNSPEC: dual-stack [::]); bind's host is not used. Its connections live on one worker.
//
// Destruction (WendrelApi::DestroyServer) stops accepting first, shuts every session down
// silently and waits until the last session's shutdown handling has finished, printing
// "###server wait all connection disconnect complete======================" every 100 ms it
// waits. Inside a hook on the server's worker (the server's, a session's or one of their
// streams') every hook of the server, its sessions and their streams is taken out before the
// destroy returns and is not called again; the sessions end after that hook returns.
class WENDREL_API WendrelServer : public noncopyable {
public:
    WendrelServer();
    ~WendrelServer();

    bool IsValid() const;
    // 0; -4; -2 (listening already); -8 credential type other than 1, 4, 5; -7 type 1 with a
    // hash that is not 40 hex characters, or any type 1 (no certificate store here), null
    // certificate or key path, a file GnuTLS cannot load, or a flag that asks for checks
    // Wendrel does not make; -9 settings refused (ServerResumptionLevel 3 among them) or
    // ALPN; -10 socket. Types 4 and 5: the password alone chooses the protected form.
    int Start(const WendrelAddr &bind, const WendrelCredentialConfig &credential, const char *alpn,
              const WendrelSettings &settings);
    void Stop();  // no new connections; live sessions go on
    uint64_t GetConnectionCount() const;

    // Once per accepted connection, before its handshake goes on: hooks set on the session
    // here are in place for its events.
    void SetOnAccept(std::function<void(WendrelSession *)> hook);
    // When a session's connection has shut down; the session is deleted right after.
    void SetOnDisconnect(std::function<void(WendrelSession *)> hook);

    struct Impl;

private:
    Impl *impl_;
};

// One accepted connection, made and deleted by its server.
class WENDREL_API WendrelSession : public noncopyable {
public:
    explicit WendrelSession(void *connection);
    ~WendrelSession();

    WendrelConnChannel *GetConnChannel();
    // With a new channel for each stream the peer opens (without this hook the stream's data
    // is dropped).
    void SetOnStreamStart(std::function<void(WendrelStreamChannel *)> hook);
    // When such a stream has shut down, with its channel (null when it had none); the stream
    // and the channel are deleted right after.
    void SetOnStreamShutdown(std::function<void(WendrelStreamChannel *)> hook);
    void SetOnDatagramReceived(std::function<void(const uint8_t *, uint32_t)> hook);
    void Shutdown();  // silent, error code 0; nothing once the shutdown has completed

    struct Impl;

private:
    Impl *impl_;
};

}  // namespace wendrel
