/*
 * Turns the platform's authorities text into one word of feature bits. The name at index i of
 * kNames sets bit i when it is found in the text, and the finished word replaces the stored set in
 * one release store, so readers see either the old set or the new one.
 */
#include "halvex/platform/PermissionManager.h"

#include <spdlog/spdlog.h>

#include <memory>

namespace {
// In bit order.
const char *const kNames[] = {
    "real_time_video",       "audio_control",      "videotape_manager",
    "video_download",        "yuntai_operation",   "yuntai_preset_position",
    "video_recording",       "voice_intercom",     "video_carousel_operation_pc",
};
} // namespace

PermissionManager *PermissionManager::instance()
{
    static std::shared_ptr<PermissionManager> manager = std::make_shared<PermissionManager>();
    return manager.get();
}

void PermissionManager::parse(const QString &navigationStatus, const QString &authorities)
{
    if (authorities.isEmpty()) {
        spdlog::warn("Permission str is empty");
        return;
    }
    // Only exactly "NEW" selects the "_v2" names. Because the search is by substring, a plain name
    // also matches inside its "_v2" form.
    const bool v2 = navigationStatus == QLatin1String("NEW");
    uint32_t bits = 0;
    for (uint32_t bit = 0; bit < sizeof(kNames) / sizeof(kNames[0]); ++bit) {
        QString name = QString::fromLatin1(kNames[bit]);
        if (v2)
            name += QLatin1String("_v2");
        if (authorities.contains(name, Qt::CaseSensitive))
            bits |= 1u << bit;
        else
            spdlog::warn("Permission {} not found", name.toStdString());
    }
    // The word is built in a local first, so no reader ever sees a half-filled set.
    bits_.store(bits, std::memory_order_release);
}
