// One QUIC connection over ngtcp2 and GnuTLS, client or server side.
//
// Shared (std::shared_ptr) by its owner, its channels, its streams' back references and its
// worker; the worker drops its reference when the shutdown has completed, at which point
// the transport (ngtcp2 connection, TLS session, socket) is freed and what remains answers
// from its final state.
//
// Threads: everything under "worker only" runs on worker_. ngtcp2 callbacks only record
// events; the events are dispatched to the hooks after ngtcp2_conn_read_pkt or
// ngtcp2_conn_handle_expiry has returned, one at a time. Operations from other threads are
// posted to the worker; queries that need ngtcp2 run there and the caller waits (inline when
// already on the worker).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "include/WendrelApi.h"
#include "wendrel/WendrelEvent.h"
#include "wendrel/WendrelWorker.h"

namespace wendrel {

class WendrelStream;

// How a server-side connection reaches its listener's socket and routing table.
class WendrelRouter {
public:
    virtual ~WendrelRouter() = default;
    virtual int socketFd() const = 0;
    virtual void addCid(const ngtcp2_cid &cid, const std::shared_ptr<class WendrelConnection> &conn) = 0;
    virtual void removeCid(const ngtcp2_cid &cid) = 0;
};

class WendrelConnection : public WendrelWorker::Client, public std::enable_shared_from_this<WendrelConnection> {
public:
    enum class Side { Client, Server };
    static constexpr size_t kMaxBatch = 64;             // packets per GSO send (the kernel's limit)
    // UDP payload of one packet: at least the largest MaximumMtu less the IPv4 and UDP
    // headers (WendrelSettingsRules' kMaxMtu); ngtcp2's MTU probes stay below.
    static constexpr size_t kMaxPacket = 1500;
    // One GSO send is one UDP datagram to the kernel: its payload must fit an IPv4 packet.
    static constexpr size_t kMaxGsoBytes = 65535 - 20 - 8;
    static constexpr size_t kTxBufferSize = kMaxGsoBytes + kMaxPacket;
    static constexpr size_t kRxBufferSize = 65536;
    // Every AEAD of QUIC version 1 adds a 16-byte tag (before the keys are known).
    static constexpr size_t kAeadTag = 16;

    // A connection bound to a worker; null when the library is not started.
    static std::shared_ptr<WendrelConnection> create(Side side);
    // The same on a given worker (a listener's connections live on the listener's worker).
    static std::shared_ptr<WendrelConnection> create(Side side, std::shared_ptr<WendrelWorker> worker);
    ~WendrelConnection() override;

    struct ClientStart {
        WendrelAddr server{};
        std::string alpn = "wendrel";
        bool verifyPeer = true;
        QUIC_SETTINGS settings{};  // fields with bits on override the global settings
    };
    // Client side: resolves the numeric address, opens the socket and starts the handshake.
    // 0; -9 invalid settings or empty ALPN; -7 credentials; -11 cannot start (bad address,
    // socket, already started, released); -2 on a server-side connection.
    int startClient(const ClientStart &start);

    struct ServerAccept {
        std::shared_ptr<WendrelRouter> router;
        gnutls_certificate_credentials_t credentials = nullptr;  // borrowed, outlives the connection
        std::string alpn;
        QUIC_SETTINGS settings{};
        ngtcp2_pkt_hd header{};
        sockaddr_storage local{};
        socklen_t localLen = 0;
        sockaddr_storage remote{};
        socklen_t remoteLen = 0;
        std::shared_ptr<class WendrelTickets> tickets;  // null: no resumption
    };
    // Server side, on the listener's worker (which is this connection's worker): adopts a
    // valid first Initial. False when the connection cannot be made.
    bool adopt(const ServerAccept &accept);
    // Server side, on the worker, right after adopt: reads the first datagram and holds the
    // events it brings until the owner's hooks are in place (dispatchHeld). False when
    // ngtcp2 did not take it: the caller abandons the connection.
    bool readFirst(const uint8_t *data, size_t length, const sockaddr *remote, socklen_t remoteLen);
    void dispatchHeld();
    // Server side, on the worker: one datagram routed here by the listener.
    void onRoutedDatagram(const uint8_t *data, size_t length, const sockaddr *remote, socklen_t remoteLen);

    std::shared_ptr<WendrelWorker> worker() const { return worker_; }
    bool onWorker() const { return worker_->inThread(); }
    Side side() const { return side_; }

    // The object that owns this connection (a server's session); worker only.
    void *owner = nullptr;

    // ---- hooks: set by the owner before the events can arrive; run on the worker ----
    std::function<void()> onConnected;
    std::function<void(WendrelConnection *)> onShutdownComplete;
    std::function<void(const std::shared_ptr<WendrelStream> &, QUIC_STREAM_OPEN_FLAGS)> onPeerStream;
    std::function<void(const uint8_t *, uint32_t)> onDatagram;
    // The owner's own hook set goes dead here (see detachApplication).
    std::function<void()> onDetach;

    // The owner is being destroyed: from the return on no application hook of this
    // connection, its streams or its owner runs (onDetach, then every stream's read and
    // writable hooks). The owner's internal handlers go on, so that the connection still
    // ends and frees what it holds. Any thread; runs on the worker (inline there) and waits.
    void detachApplication();

    // ---- state readable from any thread ----
    std::atomic<bool> started{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> peerAddressChanged{false};
    std::atomic<bool> peerClosed{false};
    std::atomic<bool> transportClosed{false};
    std::atomic<bool> isShutdown{false};
    std::atomic<uint32_t> datagramsSent{0}, datagramsCanceled{0}, datagramsSuspectLost{0}, datagramsLost{0},
        datagramsAcknowledged{0};
    std::atomic<uint32_t> peerStreamsRefused{0};
    std::atomic<uint32_t> datagramsAckedSpurious{0};  // acknowledged after being suspected lost  // peer streams closed for want of a hook
    WendrelEvent connectionComplete;
    WendrelEvent shutdownCompleteEvent;
    bool waitConnectionComplete(uint32_t ms);
    bool waitShutdownComplete(uint32_t ms);

    // ---- operations from any thread ----
    // Queued. NONE: CONNECTION_CLOSE with the application error code, then a closing period
    // of three PTOs; SILENT: completes at once.
    void shutdown(QUIC_CONNECTION_SHUTDOWN_FLAGS flags, uint64_t errorCode);
    // Opens a local stream (waits for the worker). Over the peer's limit the stream waits
    // for credit (its sends are held). Null once the connection is shutting down.
    // onShutdown is bound on the worker before the stream can see any event (the owner's
    // stream-shutdown handler).
    // onOpened runs on the worker once the stream exists, before any of its events (the
    // owner attaches its channel there).
    std::shared_ptr<WendrelStream> openStream(QUIC_STREAM_OPEN_FLAGS flags,
                                              std::function<void(WendrelStream *)> onShutdown = nullptr,
                                              std::function<void(WendrelStream *)> onOpened = nullptr);

    // Copies the buffers into one DATAGRAM frame and queues it (empty entries add nothing;
    // no bytes at all make a frame without data). 0; -8 a null record; -13 the
    // peer did not enable datagrams, the datagram exceeds its limit or it is larger than
    // pathDatagramRoom(); -11 no transport. Datagrams queued before the handshake are checked
    // against the peer's limits when it completes, and every queued one against the path
    // before it is written: one that no longer fits is counted as canceled and dropped.
    int sendDatagram(const QUIC_BUFFER *buffers, uint32_t count);
    // Client side, before the start: the ticket of an earlier connection (see
    // WendrelConnChannel::SetResumptionTicket). 0, -15.
    int setResumptionTicket(const uint8_t *ticket, uint32_t length);
    // Client side: called with each ticket blob the server's NewSessionTicket yields.
    std::function<void(const uint8_t *, uint32_t)> onTicket;

    // Queries (0/false/-4 once released): see WendrelConnChannel.
    uint32_t quicVersion();
    int localAddress(QUIC_ADDR &out);   // 0, -1 no address, -4 released
    int remoteAddress(QUIC_ADDR &out);
    bool localStreamsLeft(uint64_t &bidi, uint64_t &uni);
    bool settings(QUIC_SETTINGS &out);
    bool applySettings(const QUIC_SETTINGS &in);
    bool statistics(QUIC_STATISTICS_V2 &out);
    bool schedulingScheme(QUIC_STREAM_SCHEDULING_SCHEME &out);
    bool setSchedulingScheme(QUIC_STREAM_SCHEDULING_SCHEME scheme);

    // ---- used by WendrelStream (any thread) ----
    bool post(std::function<void()> task);
    void streamChanged();                                  // worker: something to write
    void shutdownStream(const std::shared_ptr<WendrelStream> &s, QUIC_STREAM_SHUTDOWN_FLAGS flags);  // worker
    bool handshakeDone() const { return handshakeDone_; }  // worker

    // WendrelWorker::Client
    void onReadable(int fd) override;
    uint64_t deadlineNs() override;
    void onDeadline(uint64_t nowNs) override;
    void flush() override;
    void abandon() override;

private:
    explicit WendrelConnection(Side side, std::shared_ptr<WendrelWorker> worker);

    struct Event {
        enum Kind : int;
        explicit Event(Kind k) : kind(k) {}
        enum Kind : int {
            Connected,
            PeerAddressChanged,
            PeerStreamStarted,
            Receive,
            Acked,
            PeerSendShutdown,
            PeerSendAborted,
            SendShutdownComplete,
            StreamClosed,
            Datagram,
            LocalStreamsCredit,
            Ticket,         // data: the blob for the application
            EarlyRejected,  // the server refused our 0-RTT data
        } kind;
        int64_t streamId = -1;
        uint64_t value = 0;
        bool flag = false;
        std::vector<uint8_t> data;
    };

    template <class R, class F> R runOnWorker(F fn, R failure);
    // One of the two socket addresses, copied out on the worker.
    int copyAddress(bool remote, QUIC_ADDR &out);

public:
    // Client side, on the worker: the start after the name was resolved off the caller's
    // thread (remoteLen 0: resolution failed, the transport shuts the connection down).
    void finishResolvedStart(const ClientStart &start, const sockaddr_storage &remote, socklen_t remoteLen);

private:

    // worker only
    int setupClient(const ClientStart &start, const sockaddr_storage &remote, socklen_t remoteLen);
    // setupClient's work without the not-yet-started check (a start by name is counted as
    // started while its name is looked up). Worker thread.
    int startClient(const ClientStart &start, const sockaddr_storage &remote, socklen_t remoteLen);
    bool makeConn(bool server, const ngtcp2_cid &dcid, const ngtcp2_cid &scid, const ngtcp2_pkt_hd *hd);
    void readSocket();
    bool feed(const uint8_t *data, size_t length, const sockaddr *remote, socklen_t remoteLen, uint64_t now);
    void dispatchEvents();
    void handleEvent(Event &ev);
    void writePackets();
    bool sendBatch(const uint8_t *data, size_t length, size_t segment, const ngtcp2_path &path);
    void closeWith(int liberr);                // transport error from ngtcp2: CONNECTION_CLOSE, closing
    void startClosing(const ngtcp2_connection_close_error &ccerr);
    void startDraining();
    void finishShutdown();
    void releaseTransport();
    void openPendingStreams();
    void closeStream(const std::shared_ptr<WendrelStream> &s);
    std::shared_ptr<WendrelStream> streamById(int64_t id) const;
    std::shared_ptr<WendrelStream> peerStream(int64_t id);  // creates on first sight
    void applyLive(const QUIC_SETTINGS &s, bool initial);

    static int cbHandshakeCompleted(ngtcp2_conn *, void *);
    static int cbRecvStreamData(ngtcp2_conn *, uint32_t, int64_t, uint64_t, const uint8_t *, size_t, void *, void *);
    static int cbAckedStreamDataOffset(ngtcp2_conn *, int64_t, uint64_t, uint64_t, void *, void *);
    static int cbStreamOpen(ngtcp2_conn *, int64_t, void *);
    static int cbStreamClose(ngtcp2_conn *, uint32_t, int64_t, uint64_t, void *, void *);
    static int cbStreamReset(ngtcp2_conn *, int64_t, uint64_t, uint64_t, void *, void *);
    static int cbStreamStopSending(ngtcp2_conn *, int64_t, uint64_t, void *, void *);
    static void cbRand(uint8_t *, size_t, const ngtcp2_rand_ctx *);
    static int cbNewConnectionId(ngtcp2_conn *, ngtcp2_cid *, uint8_t *, size_t, void *);
    static int cbRemoveConnectionId(ngtcp2_conn *, const ngtcp2_cid *, void *);
    static int cbUpdateKey(ngtcp2_conn *, uint8_t *, uint8_t *, ngtcp2_crypto_aead_ctx *, uint8_t *,
                           ngtcp2_crypto_aead_ctx *, uint8_t *, const uint8_t *, const uint8_t *, size_t, void *);
    static int cbPathValidation(ngtcp2_conn *, uint32_t, const ngtcp2_path *, ngtcp2_path_validation_result, void *);
    static int cbExtendMaxLocalStreams(ngtcp2_conn *, uint64_t, void *);
    static int cbRecvDatagram(ngtcp2_conn *, uint32_t, const uint8_t *, size_t, void *);
    static int cbAckDatagram(ngtcp2_conn *, uint64_t, void *);
    static int cbLostDatagram(ngtcp2_conn *, uint64_t, void *);
    static int cbEarlyDataRejected(ngtcp2_conn *, void *);
    static int cbRecvStatelessReset(ngtcp2_conn *, const ngtcp2_pkt_stateless_reset *, void *);
    static ngtcp2_conn *getConn(ngtcp2_crypto_conn_ref *ref);

    const Side side_;
    const std::shared_ptr<WendrelWorker> worker_;
    const uint64_t correlationId_;

    // ---- worker only ----
    ngtcp2_conn *conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    std::string tlsHost_;  // the name the client session verifies against (GnuTLS keeps a pointer)
    gnutls_certificate_credentials_t ownCredentials_ = nullptr;  // client side
    ngtcp2_crypto_conn_ref connRef_{};
    int fd_ = -1;  // own socket (client); the router's (server)
    std::shared_ptr<WendrelRouter> router_;
    std::vector<ngtcp2_cid> routedCids_;
    sockaddr_storage localAddr_{};
    socklen_t localLen_ = 0;
    sockaddr_storage remoteAddr_{};
    socklen_t remoteLen_ = 0;
    QUIC_SETTINGS settings_{};
    QUIC_STREAM_SCHEDULING_SCHEME scheme_ = QUIC_STREAM_SCHEDULING_SCHEME_FIFO;
    std::deque<Event> events_;
    bool dispatching_ = false;
    bool detached_ = false;  // detachApplication has run
    std::map<int64_t, std::shared_ptr<WendrelStream>> streams_;
    std::deque<std::shared_ptr<WendrelStream>> pendingOpen_;  // local streams waiting for credit
    std::vector<std::shared_ptr<WendrelStream>> order_;      // send scheduling order
    size_t roundRobin_ = 0;
    bool handshakeDone_ = false;
    bool needWrite_ = false;
    enum class Phase { Idle, Open, Closing, Draining, Done } phase_ = Phase::Idle;
    uint64_t closeDeadline_ = UINT64_MAX;
    std::vector<uint8_t> closePacket_;
    uint64_t lastRecvNs_ = 0;
    // When data last went in flight while none was, after the peer had answered the flight
    // before: with lastRecvNs_ the start of the peer's silence that DisconnectTimeoutMs
    // bounds (an idle spell is no silence).
    uint64_t flightStartNs_ = 0;
    // When DisconnectTimeoutMs gives up on a silent peer; UINT64_MAX while nothing is in
    // flight or the time-out is off.
    uint64_t disconnectDeadline() const;
    uint64_t bytesInFlight() const;  // ngtcp2's count; needs the transport
    // Probes of a flight that ngtcp2 (0.12) leaves unprobed: packets that carry only
    // DATAGRAM frames or a keep-alive PING are ack-eliciting and count in flight, but arm no
    // PTO. Without an acknowledgement after them nothing ever declares them lost: the
    // datagrams keep the congestion window, the ones queued behind never go, and the
    // disconnect time-out takes a live peer for gone. While such a flight is all that is
    // out, a PING goes PTO * 2^n after the last ack-eliciting packet (n: probes so far
    // without an acknowledgement, capped, and never more than an eighth of the disconnect
    // time-out), as RFC 9002 probes; the peer's acknowledgement of it declares the packets
    // before it lost by ngtcp2's time threshold. writeDatagrams keeps the congestion window
    // from closing over such a flight, so the probe finds room.
    uint64_t probeDeadline() const;  // UINT64_MAX when none is due to be sent
    void writeProbe(ngtcp2_path_storage &ps, size_t maxPkt, uint64_t now);
    // One packet of what ngtcp2 has to send but stream data and datagrams (ACKs, control
    // frames, a PING when its keep-alive has run out), sent; false when it wrote nothing
    // (or the connection closed: see phase_).
    bool writeFrames(ngtcp2_path_storage &ps, size_t maxPkt, uint64_t now);
    bool probeDue_ = false;     // onDeadline found the probe due; the next write sends it
    uint32_t probeCount_ = 0;   // probes since the last acknowledgement
    uint64_t lastProbeNs_ = 0;  // when the last probe was due (sent, or found no room)
    uint64_t bytesUnderKey_ = 0;
    std::unique_ptr<uint8_t[]> txBuf_;
    std::unique_ptr<uint8_t[]> rxBuf_;

    // statistics (worker only; copied out on the worker)
    uint64_t sendPackets_ = 0, sendBytes_ = 0, sendStreamBytes_ = 0;
    uint64_t recvPackets_ = 0, recvBytes_ = 0, recvStreamBytes_ = 0;
    uint32_t keyUpdates_ = 0;
    uint64_t maxRttNs_ = 0;
    uint32_t finalVersion_ = 0;
    bool gsoBroken_ = false;
    bool recvdFirst_ = false;  // ngtcp2 has taken a datagram

    // datagrams (worker only)
    struct OutDatagram {
        uint64_t id;
        std::vector<uint8_t> data;
    };
    std::deque<OutDatagram> dgramQueue_;
    struct SentDatagram {
        uint64_t suspectedNs = 0;  // 0 (sent) or the time it was suspected lost
        uint64_t packet = 0;       // its packet's bytes while ngtcp2 counts them in flight, else 0
    };
    std::map<uint64_t, SentDatagram> dgramInFlight_;  // by id (the order they are sent in)
    // The part of the flight that ngtcp2 leaves unprobed (see writeDatagrams): the packets
    // of datagrams sent after the last packet of stream data, from id dgramTailFrom_ on,
    // while ngtcp2 counts them in flight.
    uint64_t dgramTailBytes_ = 0;
    uint64_t dgramTailFrom_ = 0;
    // The bytes of the other packets without stream data sent since then (PINGs, ACKs,
    // frames ngtcp2 resends, path-MTU probes): some of them count in flight unprobed too, and
    // since nothing tells when they leave the flight, they count while the flight holds more
    // than the datagrams of the tail.
    uint64_t otherTailBytes_ = 0;
    uint64_t unprobedFlight(uint64_t bytesInFlight) const;
    void streamPacketSent();  // the datagrams sent so far are followed by a packet ngtcp2 probes
    void leaveFlight(uint64_t id, SentDatagram &d);  // its packet is no longer in ngtcp2's flight
    uint64_t nextDgramId_ = 1;
    // The largest datagram payload that an otherwise empty packet of the current path
    // carries (when other frames leave too little room, ngtcp2 sends them alone and the
    // datagram in the next packet); 0 without a transport.
    size_t pathDatagramRoom() const;
    // Fits the path's packets and, once known, the peer's max_datagram_frame_size.
    bool datagramFits(size_t length) const;
    // Writes what the window takes of the queue; true when the next waits for a packet of
    // stream data to follow the datagrams in flight (the window has room for it).
    bool writeDatagrams(const ngtcp2_path_storage &ps, size_t maxPkt, uint64_t now);
    uint64_t suspectDeadline() const;
    void discardSuspects(uint64_t now);
    void suspectUnsettled();  // datagrams ngtcp2 has settled without a word: suspected lost
    std::atomic<bool> startClaimed_{false};

    // resumption (worker only)
    std::shared_ptr<class WendrelTickets> tickets_;  // server side
    std::string resumeData_;                         // client: GnuTLS session data
    std::vector<uint8_t> resumeParams_;              // client: the server's transport parameters
    std::string resumeAlpn_;
    bool attemptedEarly_ = false;
    bool resumed_ = false;
    static int cbTlsHook(gnutls_session_t, unsigned, unsigned, unsigned, const gnutls_datum_t *);
    void rewindEarlyStreams();
    void applyResumption(const std::string &alpn);  // client, after the TLS session is made
};

}  // namespace wendrel
