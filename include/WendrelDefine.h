// Records and numbers of the QUIC transport library Wendrel.
//
// The library keeps the msquic (API version 2) names and layouts for the types its classes
// expose, so programs written against those names build unchanged; the transport itself is
// ngtcp2 0.12.1 with GnuTLS, behind the library's own sockets and worker threads. Layouts
// follow the Linux build of msquic 2 (address families are the Linux AF_* values); the sizes
// are pinned by static_asserts below.
//
// QUIC_SETTINGS on ngtcp2 (the library never reports a setting in effect that is not):
//   applied directly:
//     HandshakeIdleTimeoutMs  -> ngtcp2 settings.handshake_timeout
//     IdleTimeoutMs           -> transport parameter max_idle_timeout
//     InitialRttMs            -> settings.initial_rtt
//     MaxAckDelayMs           -> transport parameter max_ack_delay
//     ConnFlowControlWindow   -> transport parameter initial_max_data
//     PeerBidiStreamCount, PeerUnidiStreamCount
//                             -> initial_max_streams_bidi/_uni; Wendrel re-extends the
//                                limit by one for every peer stream that closes, so the
//                                count is the number of peer streams open at once
//     KeepAliveIntervalMs     -> ngtcp2_conn_set_keep_alive_timeout (0: off)
//     MaximumMtu              -> settings.max_tx_udp_payload_size, less the IP and UDP
//                                headers of the path's family. Both MTU fields are bounded
//                                to 1248..1500 (a packet is built in a 1,500-byte buffer):
//                                a value outside is refused like any inconsistent setting
//                                (SetGlobal, Connect and Start -9, SetSettings false), never
//                                clamped. MinimumMtu == MaximumMtu
//                                turns path MTU discovery off (settings.no_pmtud) and
//                                sends at that size from the start
//                                (no_tx_udp_payload_size_shaping); SendPathMtu reports the
//                                path's size (ngtcp2_conn_get_path_max_tx_udp_payload_size)
//     MigrationEnabled        -> transport parameter disable_active_migration (inverted)
//     DatagramReceiveEnabled  -> transport parameter max_datagram_frame_size (65535)
//   carried out by Wendrel itself:
//     MaxBytesPerKey          -> bytes sent under one 1-RTT key are counted and a key update
//                                is initiated when the count reaches the value
//     DisconnectTimeoutMs     -> with bytes in flight and nothing received for that long,
//                                counted from the later of the last packet received and
//                                the moment data went in flight while none was (an idle
//                                spell does not count), the transport shuts the
//                                connection down
//     PacingEnabled           -> batches are sized by ngtcp2_conn_get_send_quantum and the
//                                next send time is taken from ngtcp2 (update_pkt_tx_time);
//                                off: everything the congestion window allows goes at once
//     QUIC_PARAM_CONN_STREAM_SCHEDULING_SCHEME: FIFO (one stream until it has nothing to
//                                send) or round robin (one packet per stream in turn)
//   stored and reported only (ngtcp2 0.12.1 has no such knob):
//     MinimumMtu (except as above), MtuDiscoverySearchCompleteTimeoutUs,
//     MtuDiscoveryMissingProbeCount, SendBufferingEnabled (a send completes when the peer
//     has acknowledged it: ngtcp2 reads the caller's bytes until then)
//   ServerResumptionLevel (a server's; 3 is refused by WendrelServer::Start with -9):
//     0  no session tickets
//     1  one GnuTLS session ticket (gnutls_session_ticket_send) once the handshake is done;
//        the ticket key is the server's own (gnutls_session_ticket_key_generate); no early
//        data (the session is made without GNUTLS_ENABLE_EARLY_DATA)
//     2  as 1, and 0-RTT: gnutls_record_set_max_early_data_size, with GnuTLS anti-replay
//        on (a ClientHello seen before within the window gets no early data)
//   Every other QUIC_SETTINGS field is ignored and never reported as set.
//
// Datagrams (WendrelClient::DatagramSend; the sessions' and clients' datagram hooks):
//   DatagramReceiveEnabled advertises max_datagram_frame_size 65535. A datagram is never
//   split: it goes in one packet. A datagram of 0 bytes is a DATAGRAM frame without data,
//   sent and received like the others. A send is copied and refused with -13 when it is
//   larger than the path's current datagram size (the largest payload one packet of the path
//   carries now: the path's UDP payload size less the 1-RTT header with the longest packet
//   number, the AEAD tag and the frame's type and length; Wendrel to Wendrel over IPv4
//   with the default MTU settings 1,158 bytes in 1,200-byte packets before path MTU
//   discovery has raised the path, 1,402 once it has reached its last step, 1,444),
//   or when the peer's max_datagram_frame_size is 0 or too small for it (checked at once
//   when the peer's transport parameters are known, else at the end of the handshake, where
//   a refused one counts as canceled). A queued datagram that no longer fits the path when
//   its turn comes (the path's size went down) is canceled too, and the ones behind it go
//   on. Send states, as the connection channel's counters:
//     SENT                  written into a packet (ngtcp2_conn_writev_datagram accepted it)
//     ACKNOWLEDGED          ngtcp2's ack_datagram
//     LOST_SUSPECT          ngtcp2's lost_datagram (may be spurious)
//     ACKNOWLEDGED_SPURIOUS an ack_datagram after lost_datagram (counted as acknowledged;
//                           ngtcp2 0.12 does not report a late acknowledgement of a packet
//                           it has declared lost, so a suspect normally ends discarded)
//     LOST_DISCARDED        still suspect three PTOs after lost_datagram, or sent and
//                           neither acknowledged nor discarded when the connection shuts
//                           down (GetDatagramsLost)
//     CANCELED              still queued when the connection shuts down, or dropped from
//                           the queue as above (final: never sent)
//   After the shutdown every datagram sent has ended acknowledged or lost, exactly once.
//
// Resumption tickets: a client's ticket hook gets a versioned blob (GnuTLS session data,
// the server's transport parameters as ngtcp2 encodes them, the ALPN); a later client's
// WendrelConnChannel::SetResumptionTicket takes it before Connect (parsed with bounds:
// malformed or late -> -15). With it the client resumes (gnutls_session_set_data) and, when
// the ALPN matches, sets the remembered transport parameters
// (ngtcp2_conn_set_early_remote_transport_params): streams opened and sends flagged
// QUIC_SEND_FLAG_ALLOW_0_RTT before the handshake then travel in 0-RTT. When the server
// refuses early data, ngtcp2 0.12 drops those streams (ngtcp2_conn_early_data_rejected):
// Wendrel opens them again after the handshake and sends their data anew in 1-RTT, and
// their used-0-RTT flag reads false.
//
// Servers: one UDP socket on the wildcard address of the bind family (UNSPEC: a dual-stack
// [::] socket); datagrams are routed by destination connection ID to their connection, all
// on the server's worker; only a first Initial that ngtcp2_accept takes and the connection
// can read makes a session; an unknown version gets Version Negotiation; a refused
// connection gets CONNECTION_CLOSE(CONNECTION_REFUSED) in an Initial packet.
// Once a connection has started, transport-parameter and creation-time fields cannot change
// (a settings change naming one of them fails as a whole); the live ones (MaxBytesPerKey,
// DisconnectTimeoutMs, KeepAliveIntervalMs, PacingEnabled, the stream counts, upward only,
// and the stored-only fields) apply at once.
//
// QUIC_STATISTICS_V2 on ngtcp2: Rtt, MinRtt, MaxRtt (largest latest RTT seen), SendPathMtu
// and SendCongestionWindow come from ngtcp2_conn_get_conn_stat; SendTotalPackets,
// SendTotalBytes, SendTotalStreamBytes, RecvTotalPackets, RecvTotalBytes,
// RecvTotalStreamBytes and KeyUpdateCount are counted by Wendrel; ResumptionAttempted (a
// ticket was given to the client) and ResumptionSucceeded (gnutls_session_is_resumed) are
// set by the client. What ngtcp2 does not expose stays 0: suspect and spurious losses,
// congestion events, reordered, dropped and duplicate packets, decryption failures, valid
// ACK frames, the handshake timings and flight sizes, and the version-negotiation/retry
// bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#if defined(_WIN32)
#  if defined(WENDREL_BUILDING)
#    define WENDREL_API __declspec(dllexport)
#  else
#    define WENDREL_API __declspec(dllimport)
#  endif
#else
#  define WENDREL_API __attribute__((visibility("default")))
#endif

// Opaque handle, as in msquic; Wendrel's own objects are never handed out through it.
typedef struct QUIC_HANDLE *HQUIC;

// msquic's status on Linux: 0 is success, failures are positive errno values.
typedef unsigned int QUIC_STATUS;
#define QUIC_STATUS_SUCCESS ((QUIC_STATUS)0)
#define QUIC_STATUS_INVALID_PARAMETER ((QUIC_STATUS)22)   // EINVAL
#define QUIC_STATUS_INVALID_STATE ((QUIC_STATUS)1)        // EPERM
#define QUIC_STATUS_NOT_SUPPORTED ((QUIC_STATUS)95)       // EOPNOTSUPP
#define QUIC_STATUS_OUT_OF_MEMORY ((QUIC_STATUS)12)       // ENOMEM
#define QUIC_FAILED(X) ((int)(X) > 0)
#define QUIC_SUCCEEDED(X) ((int)(X) <= 0)

typedef uint16_t QUIC_ADDRESS_FAMILY;
#define QUIC_ADDRESS_FAMILY_UNSPEC ((QUIC_ADDRESS_FAMILY)0)
#define QUIC_ADDRESS_FAMILY_INET ((QUIC_ADDRESS_FAMILY)2)
#define QUIC_ADDRESS_FAMILY_INET6 ((QUIC_ADDRESS_FAMILY)10)

// The socket address union of msquic's Linux build.
typedef union QUIC_ADDR {
    struct sockaddr Ip;
    struct sockaddr_in Ipv4;
    struct sockaddr_in6 Ipv6;
} QUIC_ADDR;

// One scatter entry: Length bytes at Buffer.
typedef struct QUIC_BUFFER {
    uint32_t Length;
    uint8_t *Buffer;
} QUIC_BUFFER;

enum QUIC_CREDENTIAL_TYPE : int32_t {
    QUIC_CREDENTIAL_TYPE_NONE = 0,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_HASH = 1,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_HASH_STORE = 2,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_CONTEXT = 3,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE = 4,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE_PROTECTED = 5,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_PKCS12 = 6,
};

enum QUIC_CREDENTIAL_FLAGS : uint32_t {
    QUIC_CREDENTIAL_FLAG_NONE = 0x00000000,
    QUIC_CREDENTIAL_FLAG_CLIENT = 0x00000001,
    QUIC_CREDENTIAL_FLAG_LOAD_ASYNCHRONOUS = 0x00000002,
    QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION = 0x00000004,
    QUIC_CREDENTIAL_FLAG_ENABLE_OCSP = 0x00000008,
    QUIC_CREDENTIAL_FLAG_INDICATE_CERTIFICATE_RECEIVED = 0x00000010,
    QUIC_CREDENTIAL_FLAG_DEFER_CERTIFICATE_VALIDATION = 0x00000020,
    QUIC_CREDENTIAL_FLAG_REQUIRE_CLIENT_AUTHENTICATION = 0x00000040,
    QUIC_CREDENTIAL_FLAG_USE_TLS_BUILTIN_CERTIFICATE_VALIDATION = 0x00000080,
    QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_END_CERT = 0x00000100,
    QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_CHAIN = 0x00000200,
    QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x00000400,
    QUIC_CREDENTIAL_FLAG_IGNORE_NO_REVOCATION_CHECK = 0x00000800,
    QUIC_CREDENTIAL_FLAG_IGNORE_REVOCATION_OFFLINE = 0x00001000,
    QUIC_CREDENTIAL_FLAG_SET_ALLOWED_CIPHER_SUITES = 0x00002000,
    QUIC_CREDENTIAL_FLAG_USE_PORTABLE_CERTIFICATES = 0x00004000,
};

// Stream send flags. Wendrel acts on ALLOW_0_RTT (data may travel before the handshake
// completes) and FIN (the send ends our direction: NGTCP2_WRITE_STREAM_FLAG_FIN on its last
// byte); START, DGRAM_PRIORITY and DELAY_SEND are accepted and ignored.
enum QUIC_SEND_FLAGS : uint32_t {
    QUIC_SEND_FLAG_NONE = 0x0000,
    QUIC_SEND_FLAG_ALLOW_0_RTT = 0x0001,
    QUIC_SEND_FLAG_START = 0x0002,
    QUIC_SEND_FLAG_FIN = 0x0004,
    QUIC_SEND_FLAG_DGRAM_PRIORITY = 0x0008,
    QUIC_SEND_FLAG_DELAY_SEND = 0x0010,
};

// UNIDIRECTIONAL opens a unidirectional stream (ngtcp2_conn_open_uni_stream); 0_RTT is
// accepted and ignored (ALLOW_0_RTT on the sends decides).
enum QUIC_STREAM_OPEN_FLAGS : uint32_t {
    QUIC_STREAM_OPEN_FLAG_NONE = 0x0000,
    QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL = 0x0001,
    QUIC_STREAM_OPEN_FLAG_0_RTT = 0x0002,
};

// GRACEFUL ends our direction with FIN; ABORT_SEND resets it
// (ngtcp2_conn_shutdown_stream_write); ABORT_RECEIVE asks the peer to stop
// (ngtcp2_conn_shutdown_stream_read). IMMEDIATE is accepted and ignored.
enum QUIC_STREAM_SHUTDOWN_FLAGS : uint32_t {
    QUIC_STREAM_SHUTDOWN_FLAG_NONE = 0x0000,
    QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL = 0x0001,
    QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND = 0x0002,
    QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE = 0x0004,
    QUIC_STREAM_SHUTDOWN_FLAG_ABORT = 0x0006,
    QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE = 0x0008,
};

// NONE closes with CONNECTION_CLOSE and a closing period of three PTOs; SILENT completes at
// once without telling the peer.
enum QUIC_CONNECTION_SHUTDOWN_FLAGS : uint32_t {
    QUIC_CONNECTION_SHUTDOWN_FLAG_NONE = 0x0000,
    QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT = 0x0001,
};

enum QUIC_SERVER_RESUMPTION_LEVEL : uint32_t {
    QUIC_SERVER_NO_RESUME = 0,
    QUIC_SERVER_RESUME_ONLY = 1,
    QUIC_SERVER_RESUME_AND_ZERORTT = 2,
};

enum QUIC_STREAM_SCHEDULING_SCHEME : uint32_t {
    QUIC_STREAM_SCHEDULING_SCHEME_FIFO = 0x0000,
    QUIC_STREAM_SCHEDULING_SCHEME_ROUND_ROBIN = 0x0001,
    QUIC_STREAM_SCHEDULING_SCHEME_COUNT,
};

enum QUIC_DATAGRAM_SEND_STATE : uint32_t {
    QUIC_DATAGRAM_SEND_UNKNOWN,
    QUIC_DATAGRAM_SEND_SENT,
    QUIC_DATAGRAM_SEND_LOST_SUSPECT,
    QUIC_DATAGRAM_SEND_LOST_DISCARDED,
    QUIC_DATAGRAM_SEND_ACKNOWLEDGED,
    QUIC_DATAGRAM_SEND_ACKNOWLEDGED_SPURIOUS,
    QUIC_DATAGRAM_SEND_CANCELED,
};

enum QUIC_RECEIVE_FLAGS : uint32_t {
    QUIC_RECEIVE_FLAG_NONE = 0x0000,
    QUIC_RECEIVE_FLAG_0_RTT = 0x0001,
    QUIC_RECEIVE_FLAG_FIN = 0x0002,
};

// The settings block. A value field means something only while its IsSet bit is on.
typedef struct QUIC_SETTINGS {
    union {
        uint64_t IsSetFlags;
        struct {
            uint64_t MaxBytesPerKey : 1;                       // bit 0
            uint64_t HandshakeIdleTimeoutMs : 1;
            uint64_t IdleTimeoutMs : 1;
            uint64_t MtuDiscoverySearchCompleteTimeoutUs : 1;
            uint64_t TlsClientMaxSendBuffer : 1;
            uint64_t TlsServerMaxSendBuffer : 1;
            uint64_t StreamRecvWindowDefault : 1;
            uint64_t StreamRecvBufferDefault : 1;
            uint64_t ConnFlowControlWindow : 1;                // bit 8
            uint64_t MaxWorkerQueueDelayUs : 1;
            uint64_t MaxStatelessOperations : 1;
            uint64_t InitialWindowPackets : 1;
            uint64_t SendIdleTimeoutMs : 1;
            uint64_t InitialRttMs : 1;                         // bit 13
            uint64_t MaxAckDelayMs : 1;
            uint64_t DisconnectTimeoutMs : 1;
            uint64_t KeepAliveIntervalMs : 1;                  // bit 16
            uint64_t CongestionControlAlgorithm : 1;
            uint64_t PeerBidiStreamCount : 1;                  // bit 18
            uint64_t PeerUnidiStreamCount : 1;
            uint64_t MaxBindingStatelessOperations : 1;
            uint64_t StatelessOperationExpirationMs : 1;
            uint64_t MinimumMtu : 1;                           // bit 22
            uint64_t MaximumMtu : 1;
            uint64_t SendBufferingEnabled : 1;                 // bit 24
            uint64_t PacingEnabled : 1;
            uint64_t MigrationEnabled : 1;
            uint64_t DatagramReceiveEnabled : 1;
            uint64_t ServerResumptionLevel : 1;                // bit 28
            uint64_t MaxOperationsPerDrain : 1;
            uint64_t MtuDiscoveryMissingProbeCount : 1;        // bit 30
            uint64_t RESERVED : 33;
        } IsSet;
    };
    uint64_t MaxBytesPerKey;
    uint64_t HandshakeIdleTimeoutMs;
    uint64_t IdleTimeoutMs;
    uint64_t MtuDiscoverySearchCompleteTimeoutUs;
    uint32_t TlsClientMaxSendBuffer;
    uint32_t TlsServerMaxSendBuffer;
    uint32_t StreamRecvWindowDefault;
    uint32_t StreamRecvBufferDefault;
    uint32_t ConnFlowControlWindow;
    uint32_t MaxWorkerQueueDelayUs;
    uint32_t MaxStatelessOperations;
    uint32_t InitialWindowPackets;
    uint32_t SendIdleTimeoutMs;
    uint32_t InitialRttMs;
    uint32_t MaxAckDelayMs;
    uint32_t DisconnectTimeoutMs;
    uint32_t KeepAliveIntervalMs;
    uint16_t CongestionControlAlgorithm;
    uint16_t PeerBidiStreamCount;
    uint16_t PeerUnidiStreamCount;
    uint16_t MaxBindingStatelessOperations;
    uint16_t StatelessOperationExpirationMs;
    uint16_t MinimumMtu;
    uint16_t MaximumMtu;
    uint8_t SendBufferingEnabled : 1;
    uint8_t PacingEnabled : 1;
    uint8_t MigrationEnabled : 1;
    uint8_t DatagramReceiveEnabled : 1;
    uint8_t ServerResumptionLevel : 2;  // QUIC_SERVER_RESUMPTION_LEVEL
    uint8_t RESERVED : 2;
    uint8_t MaxOperationsPerDrain;
    uint8_t MtuDiscoveryMissingProbeCount;
} QUIC_SETTINGS;

// Connection statistics (times in microseconds). See the top of this file for what Wendrel
// fills.
typedef struct QUIC_STATISTICS_V2 {
    uint64_t CorrelationId;
    uint32_t VersionNegotiation : 1;
    uint32_t StatelessRetry : 1;
    uint32_t ResumptionAttempted : 1;
    uint32_t ResumptionSucceeded : 1;
    uint32_t RESERVED : 28;
    uint32_t Rtt;
    uint32_t MinRtt;
    uint32_t MaxRtt;
    uint64_t TimingStart;
    uint64_t TimingInitialFlightEnd;
    uint64_t TimingHandshakeFlightEnd;
    uint32_t HandshakeClientFlight1Bytes;
    uint32_t HandshakeServerFlight1Bytes;
    uint32_t HandshakeClientFlight2Bytes;
    uint16_t SendPathMtu;
    uint64_t SendTotalPackets;
    uint64_t SendRetransmittablePackets;
    uint64_t SendSuspectedLostPackets;
    uint64_t SendSpuriousLostPackets;
    uint64_t SendTotalBytes;
    uint64_t SendTotalStreamBytes;
    uint32_t SendCongestionCount;
    uint32_t SendPersistentCongestionCount;
    uint64_t RecvTotalPackets;
    uint64_t RecvReorderedPackets;
    uint64_t RecvDroppedPackets;
    uint64_t RecvDuplicatePackets;
    uint64_t RecvTotalBytes;
    uint64_t RecvTotalStreamBytes;
    uint64_t RecvDecryptionFailures;
    uint64_t RecvValidAckFrames;
    uint32_t KeyUpdateCount;
    uint32_t SendCongestionWindow;
} QUIC_STATISTICS_V2;

static_assert(sizeof(QUIC_SETTINGS) == 112, "QUIC_SETTINGS is 112 bytes in msquic 2");
static_assert(offsetof(QUIC_SETTINGS, MaxBytesPerKey) == 8, "QUIC_SETTINGS layout");
static_assert(offsetof(QUIC_SETTINGS, ConnFlowControlWindow) == 56, "QUIC_SETTINGS layout");
static_assert(offsetof(QUIC_SETTINGS, KeepAliveIntervalMs) == 88, "QUIC_SETTINGS layout");
static_assert(offsetof(QUIC_SETTINGS, PeerBidiStreamCount) == 94, "QUIC_SETTINGS layout");
static_assert(offsetof(QUIC_SETTINGS, MaximumMtu) == 104, "QUIC_SETTINGS layout");
static_assert(offsetof(QUIC_SETTINGS, MtuDiscoveryMissingProbeCount) == 108, "QUIC_SETTINGS layout");
static_assert(sizeof(QUIC_STATISTICS_V2) == 192, "QUIC_STATISTICS_V2 is 192 bytes in msquic 2");
static_assert(offsetof(QUIC_STATISTICS_V2, SendTotalPackets) == 64, "QUIC_STATISTICS_V2 layout");
static_assert(offsetof(QUIC_STATISTICS_V2, RecvTotalPackets) == 120, "QUIC_STATISTICS_V2 layout");
static_assert(offsetof(QUIC_STATISTICS_V2, KeyUpdateCount) == 184, "QUIC_STATISTICS_V2 layout");
static_assert(sizeof(QUIC_BUFFER) == 16, "QUIC_BUFFER layout");
static_assert(sizeof(QUIC_ADDR) == 28, "QUIC_ADDR is the sockaddr_in/in6 union");
static_assert(sizeof(QUIC_STREAM_SCHEDULING_SCHEME) == 4, "scheduling scheme is 4 bytes");

// Result codes of every Wendrel operation with an integer result.
enum WendrelResult : int {
    WENDREL_OK = 0,
    WENDREL_FAILED = -1,              // general failure; an address query failed
    WENDREL_NO_REGISTRATION = -2,     // the connection or listener cannot start from here
    WENDREL_MISSING = -4,             // the library or a needed object is missing/released
    WENDREL_NO_MEMORY = -5,           // a send could not allocate its copy
    WENDREL_CREDENTIAL = -7,          // certificate hash or credential failure
    WENDREL_INVALID_ARGUMENT = -8,    // null or empty data, null or malformed send record
    WENDREL_CONFIGURATION = -9,       // the configuration (settings, ALPN) was refused
    WENDREL_LISTENER = -10,           // the listener could not start
    WENDREL_START = -11,              // the connection could not start / has no transport
    WENDREL_STREAM_SEND = -12,        // the stream refused the send
    WENDREL_DATAGRAM_SEND = -13,      // the datagram was refused
    WENDREL_TOO_MANY_BUFFERS = -14,   // a send record holds more than 1024 buffers
    WENDREL_TICKET = -15,             // the resumption ticket was refused
};

// Server address for a client, bind address for a server, and the output of the address
// queries. family: QUIC_ADDRESS_FAMILY_* (its low 16 bits count). host: NUL-terminated text
// (the library writes the numeric address there). port: host byte order.
struct WendrelAddr {
    int32_t family;
    char host[256];
    uint16_t port;
};

// Certificate and validation choices (type: QUIC_CREDENTIAL_TYPE, flags:
// QUIC_CREDENTIAL_FLAGS). The strings are borrowed for the duration of the call only.
struct WendrelCredentialConfig {
    int32_t type;
    uint32_t flags;
    const char *certificate;
    const char *private_key_file;
    const char *private_key_password;
    int32_t skip_validation;
};

// A scatter list for one stream send: count entries (at most 1024) at buffers.
struct WendrelSendBuffer {
    uint32_t count;
    QUIC_BUFFER *buffers;
};
