// libFuzzer target: bytes as a device might send them, through the client's frame
// splitter and every decoder of device answers. Must never crash, hang or read out of
// bounds; malformed input only ends in an error result.
#include "quorral/QuorralReplies.h"
#include "quorral/QuorralWire.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quorral_wire::FrameParser parser(1u << 16);
    // Feed in two pieces to exercise the partial-header path.
    const size_t half = size / 2;
    parser.feed(data, half);
    quorral_wire::FrameHeader h;
    std::vector<uint8_t> payload;
    auto info = std::make_unique<QuorralDeviceInfo>();
    for (int round = 0; round < 2; ++round) {
        for (int n = 0; n < 1000; ++n) {
            const int r = parser.next(h, payload);
            if (r <= 0)
                break;
            std::vector<RecordFile> files;
            std::vector<PresetInfo> presets;
            QuorralVideoResult v;
            QuorralAudioResult a;
            QuorralPlaybackResult p;
            QuorralDownloadResult d;
            quorral_replies::decodeRecords(payload, files);
            quorral_replies::decodePresets(payload, presets);
            quorral_replies::decodeDeviceInfo(payload, *info);
            quorral_replies::decodeVideoResult(payload, v);
            quorral_replies::decodeAudioResult(payload, a);
            quorral_replies::decodePlaybackResult(payload, p);
            quorral_replies::decodeDownloadResult(payload, d);
            quorral_wire::Reader rd(payload.data(), payload.size());
            rd.u32();
            rd.u32();
            rd.u32();
            rd.u64();
            rd.u64();
            size_t rest = 0;
            rd.rest(&rest);
        }
        if (round == 0)
            parser.feed(data + half, size - half);
    }
    quorral_wire::PlayUrl url;
    quorral_wire::parsePlayUrl(std::string(reinterpret_cast<const char *>(data), size), url);
    return 0;
}
