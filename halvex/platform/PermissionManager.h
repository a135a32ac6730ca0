// What the signed-in operator may do: nine feature bits taken from the "authorities" text
// of the platform's login and refresh replies.
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>

// Written on "global.serial.queue" and the token-refresh thread, read anywhere: the set
// is one atomic word, replaced whole.
class PermissionManager
{
public:
    enum Bit : uint32_t {
        RealVideo = 1u << 0,
        Audio = 1u << 1,
        Playback = 1u << 2,
        Download = 1u << 3,
        Ptz = 1u << 4,
        PtzPreset = 1u << 5,
        Record = 1u << 6,
        Talk = 1u << 7,
        LoopVideo = 1u << 8,
    };

    static PermissionManager *instance();

    PermissionManager() = default;

    // Empty authorities: warns "Permission str is empty" and keeps the set. Otherwise the
    // set becomes exactly the permissions named in the text (plain substring search, the
    // "_v2" names when navigationStatus is exactly "NEW"), so a right revoked on the
    // platform goes with the next reply; each absent name warns "Permission {} not found".
    void parse(const QString &navigationStatus, const QString &authorities);
    // No permission at all: the state a login starts from.
    void clear() { bits_.store(0, std::memory_order_release); }

    bool hasRealVideo() const { return has(RealVideo); }
    bool hasAudio() const { return has(Audio); }
    bool hasPlayback() const { return has(Playback); }
    bool hasDownload() const { return has(Download); }
    bool hasPtz() const { return has(Ptz); }
    bool hasPtzPreset() const { return has(PtzPreset); }
    bool hasRecord() const { return has(Record); }
    bool hasTalk() const { return has(Talk); }
    bool hasLoopVideo() const { return has(LoopVideo); }

    uint32_t bits() const { return bits_.load(std::memory_order_acquire); }

private:
    bool has(uint32_t bit) const { return (bits() & bit) != 0; }

    std::atomic<uint32_t> bits_{0};
};
