/*
 * Defines which QUIC_SETTINGS fields Wendrel carries as IsSet bit masks, fills a block with every
 * carried field at a library default, checks set fields for range and consistency, and copies set
 * carried fields from one block into another. carried is built on merge by merging into a zeroed
 * block, so both drop bits and fields outside carriedMask the same way. valid looks only at fields
 * whose bits are on, so a block coming from carried or merge can be checked without first filling
 * its unset fields.
 */
#include "wendrel/WendrelSettingsRules.h"

#include <cstring>

namespace wendrel {

// Nineteen bits, one per SettingsBit enumerator; bits 4 to 7, 9 to 12, 17, 20, 21, 29 and 31 up
// stay clear, so merge drops those fields from any input.
uint64_t WendrelSettingsRules::carriedMask()
{
    return bit(kBitMaxBytesPerKey) | bit(kBitHandshakeIdleTimeoutMs) | bit(kBitIdleTimeoutMs) |
           bit(kBitMtuSearchCompleteTimeoutUs) | bit(kBitConnFlowControlWindow) | bit(kBitInitialRttMs) |
           bit(kBitMaxAckDelayMs) | bit(kBitDisconnectTimeoutMs) | bit(kBitKeepAliveIntervalMs) |
           bit(kBitPeerBidiStreamCount) | bit(kBitPeerUnidiStreamCount) | bit(kBitMinimumMtu) |
           bit(kBitMaximumMtu) | bit(kBitSendBufferingEnabled) | bit(kBitPacingEnabled) |
           bit(kBitMigrationEnabled) | bit(kBitDatagramReceiveEnabled) | bit(kBitServerResumptionLevel) |
           bit(kBitMtuDiscoveryMissingProbeCount);
}

// A subset of carriedMask with nine bits; the idle and handshake timeouts, flow-control window,
// initial RTT, ack delay, both MTU bounds, migration, datagram receive and resumption level are
// left out.
uint64_t WendrelSettingsRules::liveMask()
{
    return bit(kBitMaxBytesPerKey) | bit(kBitMtuSearchCompleteTimeoutUs) | bit(kBitDisconnectTimeoutMs) |
           bit(kBitKeepAliveIntervalMs) | bit(kBitPeerBidiStreamCount) | bit(kBitPeerUnidiStreamCount) |
           bit(kBitSendBufferingEnabled) | bit(kBitPacingEnabled) | bit(kBitMtuDiscoveryMissingProbeCount);
}

QUIC_SETTINGS WendrelSettingsRules::defaults()
{
    QUIC_SETTINGS s;
    // Zeroing first leaves every field and bit outside the carried set at zero.
    std::memset(&s, 0, sizeof s);
    // Every carried bit on, so merging the defaults into another block overwrites all carried
    // fields; the values below also pass valid.
    s.IsSetFlags = carriedMask();
    s.MaxBytesPerKey = uint64_t(1) << 38;
    s.HandshakeIdleTimeoutMs = 10000;
    s.IdleTimeoutMs = 30000;
    s.MtuDiscoverySearchCompleteTimeoutUs = 600000000;
    s.ConnFlowControlWindow = 16 * 1024 * 1024;
    s.InitialRttMs = 333;
    s.MaxAckDelayMs = 25;
    s.DisconnectTimeoutMs = 16000;
    s.KeepAliveIntervalMs = 0;
    s.PeerBidiStreamCount = 0;
    s.PeerUnidiStreamCount = 0;
    // The defaults span the whole range valid accepts, so MinimumMtu <= MaximumMtu holds.
    s.MinimumMtu = kMinMtu;
    s.MaximumMtu = kMaxMtu;
    s.SendBufferingEnabled = 1;
    s.PacingEnabled = 1;
    s.MigrationEnabled = 1;
    s.DatagramReceiveEnabled = 0;
    s.ServerResumptionLevel = QUIC_SERVER_NO_RESUME;
    s.MtuDiscoveryMissingProbeCount = 3;
    return s;
}

// Each check runs only when its field's bit is on, so an unset field holding any value passes; the
// first broken rule returns false without saying which.
bool WendrelSettingsRules::valid(const QUIC_SETTINGS &s)
{
    const uint64_t on = s.IsSetFlags;
    // Equals 2^62 / 1000 with integer division, 4611686018427387, so an accepted millisecond value
    // multiplied by 1000 stays within 2^62; 30000 passes.
    const uint64_t maxMs = (uint64_t(1) << 62) / 1000;
    if ((on & bit(kBitIdleTimeoutMs)) && s.IdleTimeoutMs > maxMs)
        return false;
    if ((on & bit(kBitHandshakeIdleTimeoutMs)) && s.HandshakeIdleTimeoutMs > maxMs)
        return false;
    // Accepts 0 through 16383, since 1u << 14 is 16384.
    if ((on & bit(kBitMaxAckDelayMs)) && s.MaxAckDelayMs >= (1u << 14))
        return false;
    // Zero is refused for InitialRttMs and MaxBytesPerKey; any other value passes.
    if ((on & bit(kBitInitialRttMs)) && s.InitialRttMs == 0)
        return false;
    if ((on & bit(kBitMaxBytesPerKey)) && s.MaxBytesPerKey == 0)
        return false;
    // Each bound is checked on its own: with only its bit on, MinimumMtu 1200 fails and 1400
    // passes.
    if ((on & bit(kBitMinimumMtu)) && (s.MinimumMtu < kMinMtu || s.MinimumMtu > kMaxMtu))
        return false;
    if ((on & bit(kBitMaximumMtu)) && (s.MaximumMtu < kMinMtu || s.MaximumMtu > kMaxMtu))
        return false;
    // Ordering is checked only when both bits are on: min 1400 with max 1300 fails, while min 1400
    // alone passes whatever MaximumMtu holds.
    if ((on & bit(kBitMinimumMtu)) && (on & bit(kBitMaximumMtu)) && s.MinimumMtu > s.MaximumMtu)
        return false;
    return true;
}

// Bits of from outside carriedMask are ignored, so neither their fields nor their bits reach into;
// fields of into whose bits are off in from keep their values, and into's bits only gain, so later
// merges layer over earlier ones.
void WendrelSettingsRules::merge(QUIC_SETTINGS &into, const QUIC_SETTINGS &from)
{
    const uint64_t on = from.IsSetFlags & carriedMask();
// Copies one field when its bit is on; defined just for the list below and undefined right after
// it.
#define WENDREL_TAKE(b, field)      \
    if (on & bit(b))                \
        into.field = from.field;
    WENDREL_TAKE(kBitMaxBytesPerKey, MaxBytesPerKey)
    WENDREL_TAKE(kBitHandshakeIdleTimeoutMs, HandshakeIdleTimeoutMs)
    WENDREL_TAKE(kBitIdleTimeoutMs, IdleTimeoutMs)
    WENDREL_TAKE(kBitMtuSearchCompleteTimeoutUs, MtuDiscoverySearchCompleteTimeoutUs)
    WENDREL_TAKE(kBitConnFlowControlWindow, ConnFlowControlWindow)
    WENDREL_TAKE(kBitInitialRttMs, InitialRttMs)
    WENDREL_TAKE(kBitMaxAckDelayMs, MaxAckDelayMs)
    WENDREL_TAKE(kBitDisconnectTimeoutMs, DisconnectTimeoutMs)
    WENDREL_TAKE(kBitKeepAliveIntervalMs, KeepAliveIntervalMs)
    WENDREL_TAKE(kBitPeerBidiStreamCount, PeerBidiStreamCount)
    WENDREL_TAKE(kBitPeerUnidiStreamCount, PeerUnidiStreamCount)
    WENDREL_TAKE(kBitMinimumMtu, MinimumMtu)
    WENDREL_TAKE(kBitMaximumMtu, MaximumMtu)
    WENDREL_TAKE(kBitSendBufferingEnabled, SendBufferingEnabled)
    WENDREL_TAKE(kBitPacingEnabled, PacingEnabled)
    WENDREL_TAKE(kBitMigrationEnabled, MigrationEnabled)
    WENDREL_TAKE(kBitDatagramReceiveEnabled, DatagramReceiveEnabled)
    WENDREL_TAKE(kBitServerResumptionLevel, ServerResumptionLevel)
    WENDREL_TAKE(kBitMtuDiscoveryMissingProbeCount, MtuDiscoveryMissingProbeCount)
#undef WENDREL_TAKE
    into.IsSetFlags |= on;
}

// Leaves only the carried fields whose bits are on in s; the result can go straight to valid or
// into another merge.
QUIC_SETTINGS WendrelSettingsRules::carried(const QUIC_SETTINGS &s)
{
    QUIC_SETTINGS out;
    // Needed because merge writes only the fields it copies; every other field and bit comes out
    // zero.
    std::memset(&out, 0, sizeof out);
    merge(out, s);
    return out;
}

}  // namespace wendrel
