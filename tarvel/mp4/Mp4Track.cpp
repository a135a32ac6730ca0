/*
 * Turns a video track's in-band parameter sets, or an AAC track's rate and channel count, into the
 * codec parameters libavformat needs for a stream. VideoTrack keeps the latest VPS, SPS and PPS
 * and the first slice it sees. Once the track is ready, fillParameters stores the parameter sets
 * as Annex-B extradata and runs FFmpeg's parser over them plus that slice to learn the picture
 * size. AacTrack uses a two-byte AAC-LC AudioSpecificConfig as its extradata.
 */
#include "tarvel/mp4/Mp4Track.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace codec {

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};

void appendAnnexB(std::vector<uint8_t> &out, const std::vector<uint8_t> &nal)
{
    if (!nal.empty()) {
        out.insert(out.end(), kStartCode, kStartCode + 4);
        out.insert(out.end(), nal.begin(), nal.end());
    }
}

bool setExtradata(AVCodecParameters *par, const uint8_t *data, size_t size)
{
    // Any earlier extradata is replaced; if allocation fails, extradata is left null with size 0.
    av_freep(&par->extradata);
    par->extradata_size = 0;
    // libavcodec expects zeroed padding after extradata: av_mallocz provides it, and
    // extradata_size leaves it out.
    par->extradata = static_cast<uint8_t *>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) {
        return false;
    }
    std::memcpy(par->extradata, data, size);
    par->extradata_size = static_cast<int>(size);
    return true;
}

// Runs FFmpeg's parser over the parameter sets and a slice; the slice header is what
// sets the picture size. 0 x 0 when it cannot tell.
void probePictureSize(AVCodecID id, const std::vector<uint8_t> &annexB, int &width, int &height)
{
    width = height = 0;
    AVCodecParserContext *parser = av_parser_init(id);
    const AVCodec *dec = avcodec_find_decoder(id);
    AVCodecContext *ctx = dec ? avcodec_alloc_context3(dec) : nullptr;
    // The parser may read past the end of its input, so it gets a zero-padded copy while the
    // length passed excludes the padding.
    std::vector<uint8_t> padded(annexB);
    padded.resize(annexB.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    if (parser && ctx) {
        // With complete frames set, the buffer is parsed as one whole frame in this single call,
        // rather than the parser waiting for a following start code.
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        uint8_t *out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser, ctx, &out, &outSize, padded.data(), static_cast<int>(annexB.size()), AV_NOPTS_VALUE,
                         AV_NOPTS_VALUE, 0);
        width = parser->width;
        height = parser->height;
    }
    avcodec_free_context(&ctx);
    if (parser) {
        av_parser_close(parser);
    }
}

} // namespace

bool VideoTrack::ready() const
{
    // H.265 also needs a VPS; H.264 needs only SPS and PPS.
    return !sps_.empty() && !pps_.empty() && (codec_ == Mp4Codec::H264 || !vps_.empty());
}

void VideoTrack::inputNal(const uint8_t *nal, size_t size)
{
    if (!nal || size == 0) {
        return;
    }
    std::vector<uint8_t> *slot = nullptr;
    bool slice = false;
    if (codec_ == Mp4Codec::H264) {
        const int type = nal[0] & 0x1f;
        // In H.264, types 7 and 8 are SPS and PPS, and types 1 and 5 are non-IDR and IDR slices.
        slot = type == 7 ? &sps_ : type == 8 ? &pps_ : nullptr;
        slice = type == 1 || type == 5;
    } else {
        const int type = (nal[0] >> 1) & 0x3f;
        // In H.265, types 32, 33 and 34 are VPS, SPS and PPS, and any type up to 21 counts as a
        // slice.
        slot = type == 32 ? &vps_ : type == 33 ? &sps_ : type == 34 ? &pps_ : nullptr;
        slice = type <= 21;
    }
    if (slot) {
        // A new parameter set replaces the stored one, so the latest wins. Only the first slice is
        // kept, for the size probe.
        slot->assign(nal, nal + size);
    } else if (slice && slice_.empty()) {
        slice_.assign(nal, nal + size);
    }
}

std::vector<uint8_t> VideoTrack::annexBParameters() const
{
    std::vector<uint8_t> out;
    appendAnnexB(out, vps_);
    appendAnnexB(out, sps_);
    appendAnnexB(out, pps_);
    return out;
}

bool VideoTrack::fillParameters(AVCodecParameters *par) const
{
    if (!ready()) {
        return false;
    }
    const std::vector<uint8_t> extradata = annexBParameters();
    const AVCodecID id = codec_ == Mp4Codec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = id;
    // hvc1: parameter sets live in the sample entry only (the writer leaves them out of
    // the samples), which is what players that insist on hvc1 expect.
    par->codec_tag = codec_ == Mp4Codec::H265 ? MKTAG('h', 'v', 'c', '1') : 0;
    // Only the probe gets the slice; the extradata stays parameter sets alone.
    std::vector<uint8_t> probe = extradata;
    appendAnnexB(probe, slice_);
    probePictureSize(id, probe, par->width, par->height);
    return setExtradata(par, extradata.data(), extradata.size());
}

int aacFrequencyIndex(int sampleRate)
{
    // This is the AAC sampling frequency index table: 44100 maps to 4, 8000 to 11, and any rate
    // not listed to -1.
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (int i = 0; i < static_cast<int>(sizeof(kRates) / sizeof(kRates[0])); ++i) {
        if (kRates[i] == sampleRate) {
            return i;
        }
    }
    return -1;
}

AacTrack::AacTrack(int sampleRate, int channels)
    : sampleRate_(sampleRate), channels_(channels), frequencyIndex_(aacFrequencyIndex(sampleRate))
{
}

bool AacTrack::fillParameters(AVCodecParameters *par) const
{
    if (!ready()) {
        return false;
    }
    // AudioSpecificConfig: object type 2 (LC, 5 bits), frequency index (4), channel
    // configuration (4), then three zero flag bits.
    const uint16_t asc = static_cast<uint16_t>((2 << 11) | (frequencyIndex_ << 7) | (channels_ << 3));
    const uint8_t config[2] = {static_cast<uint8_t>(asc >> 8), static_cast<uint8_t>(asc & 0xff)};
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->profile = FF_PROFILE_AAC_LOW;
    par->sample_rate = sampleRate_;
    // The existing layout is uninitialised before the default is set, so a layout already on the
    // parameters is released.
    av_channel_layout_uninit(&par->ch_layout);
    av_channel_layout_default(&par->ch_layout, channels_);
    // Each AAC-LC frame carries 1024 samples.
    par->frame_size = 1024;
    return setExtradata(par, config, sizeof(config));
}

} // namespace codec
