/*
 * Wraps one QUIC_SETTINGS: each setter stores a value and turns on that field's bit in IsSetFlags,
 * so a merge over the global settings takes only the fields set here. Copies and moves are byte
 * copies of the whole struct. GetGlobal and SetGlobal exchange it with the library's global
 * settings.
 */
#include "include/WendrelApi.h"

#include <cstring>

#include "wendrel/WendrelRuntime.h"
#include "wendrel/WendrelSettingsRules.h"

namespace wendrel {

// The object holds nothing but settings_, so copying sizeof settings_ bytes copies all of it.
static_assert(sizeof(WendrelSettings) == sizeof(QUIC_SETTINGS), "WendrelSettings is one QUIC_SETTINGS");

WendrelSettings::WendrelSettings()
{
    // Every bit off; the values are zeroed too so that copies never read indeterminate bytes.
    std::memset(&settings_, 0, sizeof settings_);
}

WendrelSettings::WendrelSettings(const WendrelSettings &other) { std::memcpy(&settings_, &other.settings_, sizeof settings_); }

WendrelSettings &WendrelSettings::operator=(const WendrelSettings &other)
{
    if (this != &other)
        std::memcpy(&settings_, &other.settings_, sizeof settings_);
    return *this;
}

// A move is the same byte copy; the source keeps its values and bits.
WendrelSettings &WendrelSettings::operator=(WendrelSettings &&other) noexcept
{
    if (this != &other)
        std::memcpy(&settings_, &other.settings_, sizeof settings_);
    return *this;
}

// The bit is set even for zero, so an explicit 0 still overrides the global value; each setter
// returns *this, allowing chained calls.
#define WENDREL_SETTER(name, type, field, b)             \
    WendrelSettings &WendrelSettings::name(type value)   \
    {                                                    \
        settings_.field = value;                         \
        settings_.IsSetFlags |= bit(b);                  \
        return *this;                                    \
    }

// The value converts to the field's type; SetKeepAlive writes KeepAliveIntervalMs.
WENDREL_SETTER(SetMaxBytesPerKey, uint64_t, MaxBytesPerKey, kBitMaxBytesPerKey)
WENDREL_SETTER(SetHandshakeIdleTimeoutMs, uint64_t, HandshakeIdleTimeoutMs, kBitHandshakeIdleTimeoutMs)
WENDREL_SETTER(SetIdleTimeoutMs, uint64_t, IdleTimeoutMs, kBitIdleTimeoutMs)
WENDREL_SETTER(SetMtuDiscoverySearchCompleteTimeoutUs, uint64_t, MtuDiscoverySearchCompleteTimeoutUs,
               kBitMtuSearchCompleteTimeoutUs)
WENDREL_SETTER(SetConnFlowControlWindow, uint32_t, ConnFlowControlWindow, kBitConnFlowControlWindow)
WENDREL_SETTER(SetInitialRttMs, uint32_t, InitialRttMs, kBitInitialRttMs)
WENDREL_SETTER(SetMaxAckDelayMs, uint32_t, MaxAckDelayMs, kBitMaxAckDelayMs)
WENDREL_SETTER(SetDisconnectTimeoutMs, uint32_t, DisconnectTimeoutMs, kBitDisconnectTimeoutMs)
WENDREL_SETTER(SetKeepAlive, uint32_t, KeepAliveIntervalMs, kBitKeepAliveIntervalMs)
WENDREL_SETTER(SetPeerBidiStreamCount, uint16_t, PeerBidiStreamCount, kBitPeerBidiStreamCount)
WENDREL_SETTER(SetPeerUnidiStreamCount, uint16_t, PeerUnidiStreamCount, kBitPeerUnidiStreamCount)
WENDREL_SETTER(SetMinimumMtu, uint16_t, MinimumMtu, kBitMinimumMtu)
WENDREL_SETTER(SetMaximumMtu, uint16_t, MaximumMtu, kBitMaximumMtu)
WENDREL_SETTER(SetMtuDiscoveryMissingProbeCount, uint8_t, MtuDiscoveryMissingProbeCount,
               kBitMtuDiscoveryMissingProbeCount)
#undef WENDREL_SETTER

#define WENDREL_FLAG_SETTER(name, field, b)              \
    WendrelSettings &WendrelSettings::name(bool value)   \
    {                                                    \
        settings_.field = value ? 1 : 0;                 \
        settings_.IsSetFlags |= bit(b);                  \
        return *this;                                    \
    }

WENDREL_FLAG_SETTER(SetSendBufferingEnabled, SendBufferingEnabled, kBitSendBufferingEnabled)
WENDREL_FLAG_SETTER(SetPacingEnabled, PacingEnabled, kBitPacingEnabled)
WENDREL_FLAG_SETTER(SetMigrationEnabled, MigrationEnabled, kBitMigrationEnabled)
WENDREL_FLAG_SETTER(SetDatagramReceiveEnabled, DatagramReceiveEnabled, kBitDatagramReceiveEnabled)
#undef WENDREL_FLAG_SETTER

WendrelSettings &WendrelSettings::SetServerResumptionLevel(QUIC_SERVER_RESUMPTION_LEVEL value)
{
    // Only the two low bits are kept: 2 stays 2, 5 becomes 1.
    settings_.ServerResumptionLevel = uint8_t(uint32_t(value) & 3u);
    settings_.IsSetFlags |= bit(kBitServerResumptionLevel);
    return *this;
}

// Overwrites every field and bit of this object with the global settings; returns the runtime's
// QUIC_STATUS as a long.
long WendrelSettings::GetGlobal() { return long(WendrelRuntime::getGlobal(settings_)); }

long WendrelSettings::SetGlobal() const { return long(WendrelRuntime::setGlobal(settings_)); }

}  // namespace wendrel
