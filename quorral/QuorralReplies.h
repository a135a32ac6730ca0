// Decoders of the device's answers into the interface's records. Every count and length
// is checked against the bytes present; a short or inconsistent answer is refused.
#pragma once

#include "include/quorral.h"

#include <cstdint>
#include <vector>

namespace quorral_replies {

// Fills the whole block (zeroed first). false when the answer is malformed.
bool decodeDeviceInfo(const std::vector<uint8_t> &body, QuorralDeviceInfo &out);
bool decodeRecords(const std::vector<uint8_t> &body, std::vector<RecordFile> &out);
bool decodePresets(const std::vector<uint8_t> &body, std::vector<PresetInfo> &out);
bool decodeVideoResult(const std::vector<uint8_t> &body, QuorralVideoResult &out);
bool decodeAudioResult(const std::vector<uint8_t> &body, QuorralAudioResult &out);
bool decodePlaybackResult(const std::vector<uint8_t> &body, QuorralPlaybackResult &out);
bool decodeDownloadResult(const std::vector<uint8_t> &body, QuorralDownloadResult &out);

}  // namespace quorral_replies
