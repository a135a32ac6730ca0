// What Wendrel does with a QUIC_SETTINGS block: the fields it carries, their defaults, their
// consistency rules and which of them may change on a started connection.
#pragma once

#include <cstdint>

#include "include/WendrelDefine.h"

namespace wendrel {

// IsSet bits of the fields Wendrel carries.
enum SettingsBit : unsigned {
    kBitMaxBytesPerKey = 0,
    kBitHandshakeIdleTimeoutMs = 1,
    kBitIdleTimeoutMs = 2,
    kBitMtuSearchCompleteTimeoutUs = 3,
    kBitConnFlowControlWindow = 8,
    kBitInitialRttMs = 13,
    kBitMaxAckDelayMs = 14,
    kBitDisconnectTimeoutMs = 15,
    kBitKeepAliveIntervalMs = 16,
    kBitPeerBidiStreamCount = 18,
    kBitPeerUnidiStreamCount = 19,
    kBitMinimumMtu = 22,
    kBitMaximumMtu = 23,
    kBitSendBufferingEnabled = 24,
    kBitPacingEnabled = 25,
    kBitMigrationEnabled = 26,
    kBitDatagramReceiveEnabled = 27,
    kBitServerResumptionLevel = 28,
    kBitMtuDiscoveryMissingProbeCount = 30,
};

constexpr uint64_t bit(unsigned b) { return uint64_t(1) << b; }

// Bounds of MinimumMtu and MaximumMtu (IP packet bytes). The upper one is what the library
// sends: a packet is built in a buffer of WendrelConnection::kMaxPacket bytes, so a larger
// setting would be reported (SendPathMtu) without ever being carried; it is refused.
constexpr uint16_t kMinMtu = 1248;
constexpr uint16_t kMaxMtu = 1500;

class WendrelSettingsRules {
public:
    // Every field Wendrel carries.
    static uint64_t carriedMask();
    // Fields that may change on a started connection (the rest are transport parameters or
    // fixed when the connection is made).
    static uint64_t liveMask();
    // The library's defaults, every carried bit on.
    static QUIC_SETTINGS defaults();
    // Consistency of the fields whose bits are on.
    static bool valid(const QUIC_SETTINGS &s);
    // Copies into `into` every carried field whose bit is on in `from` (bits included).
    static void merge(QUIC_SETTINGS &into, const QUIC_SETTINGS &from);
    // The values of `s` for the carried fields only (other fields and bits cleared).
    static QUIC_SETTINGS carried(const QUIC_SETTINGS &s);
};

}  // namespace wendrel
