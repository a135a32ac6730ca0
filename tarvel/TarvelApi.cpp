// The TARVEL_* exports: guard, argument checks, handle lookup, then the wrapper's call.
#include "include/TarvelApi.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "tarvel/AudioCodec.h"
#include "tarvel/HandleTable.h"
#include "tarvel/VideoCodec.h"
#include "tarvel/mp4/Mp4Encoder.h"
#include "toolkit/Logger.h"

namespace codec {
namespace {

// Tables live for the library's lifetime: built at load, destroyed at unload.
struct LibraryContext {
    // Video decoder wrappers made by TARVEL_CreateVideo and reached by TARVEL_DecodeVideo,
    // TARVEL_DecodeFlush and TARVEL_ReleaseVideo.
    HandleTable<VideoCodec> video;
    // Encoders and decoders share this table, so an encoder handle given to TARVEL_DecodeAudio is
    // found here and the wrapper decides what to answer.
    HandleTable<AudioCodec> audio;
    // MP4 recorders, reached only through findMp4 or take.
    HandleTable<Mp4Encoder> mp4;
};

// Because nextHandle is shared, a handle from one table is never present in another, so passing it
// to the wrong kind of export answers SDK_ERR_INVALID_HANDLE.
LibraryContext g_context;
// Only Init and UnInit change this flag; UnInit leaves the tables alone, so handles made before it
// answer SDK_ERR_NOT_INIT until the next Init and then work again.
std::atomic<bool> g_initialised{false};

// Every export except TARVEL_GetVersion checks this first (TARVEL_Mp4SetAVSpeed does so inside
// findMp4).
bool initialised()
{
    return g_initialised.load(std::memory_order_acquire);
}

// Builds the version as the release number followed by the build's year, month, day, hour and
// minute taken from the compiler's date and time macros.
std::string buildVersion()
{
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char *date = __DATE__;  // "Mmm dd yyyy"
    const char *time = __TIME__;  // "hh:mm:ss"
    // The three-letter month name plus a terminator, so strstr can search for it.
    char month[4] = {date[0], date[1], date[2], 0};
    const char *pos = std::strstr(kMonths, month);
    // Each name takes three characters, so the offset divided by 3 is the month index: "Mar" is
    // found at offset 6, and 6 / 3 + 1 = 3. An unmatched name gives 0.
    const int monthNumber = pos ? static_cast<int>(pos - kMonths) / 3 + 1 : 0;
    int day = 0, year = 0, hour = 0, minute = 0;
    // The day in the date macro is space-padded below 10, which %d skips.
    std::sscanf(date + 4, "%d %d", &day, &year);
    std::sscanf(time, "%d:%d", &hour, &minute);
    char text[64];
    // Each field is zero-padded to a fixed width, so the text always has the same length and fits
    // easily in 64 bytes.
    std::snprintf(text, sizeof(text), "%s.%04d%02d%02d%02d%02d", "3.0.0", year, monthNumber, day, hour, minute);
    return text;
}

// Shared by audio and video creation; Extra is isDecoder or hwDecodeType and goes straight to the
// wrapper's create.
template <typename Wrapper, typename Params, typename Extra>
int createHandle(HandleTable<Wrapper> &table, const Params &params, Extra extra, unsigned *handle, const char *what)
{
    // nothrow new turns a failed allocation into SDK_ERR_ALLOC_FAILED instead of an exception.
    auto wrapper = std::shared_ptr<Wrapper>(new (std::nothrow) Wrapper());
    if (!wrapper) {
        return SDK_ERR_ALLOC_FAILED;
    }
    // The wrapper is set up before it is in any table, so no other thread can reach it yet and no
    // table lock is held during codec setup.
    const int ret = wrapper->create(params, extra);
    if (ret != SDK_OK) {
        WarnL << "Create " << what << " codec type " << params.codecType << " failed: " << ret;
        return ret;  // the wrapper goes away here; no handle is taken
    }
    // A handle number is used up only by a successful create.
    const uint32_t h = nextHandle();
    *handle = h;
    // Until this insert, lookups of the new handle answer SDK_ERR_INVALID_HANDLE.
    table.insert(h, std::move(wrapper));
    InfoL << "Create " << what << " handle " << h << " codec type " << params.codecType;
    return SDK_OK;
}

template <typename Wrapper>
void releaseHandle(HandleTable<Wrapper> &table, unsigned handle, const char *what)
{
    // Taking the entry first makes new lookups fail at once, while calls that already hold a copy
    // of the shared owner keep the wrapper alive until they return. An unknown or already released
    // handle does nothing.
    std::shared_ptr<Wrapper> wrapper = table.take(handle);
    if (wrapper) {
        wrapper->release();  // waits for a call in progress on this handle
        InfoL << "Release " << what << " handle " << handle;
    }
}

// Lookup for the MP4 calls: 1 before init, 10 unknown handle, else 0 with the wrapper.
int findMp4(unsigned handle, std::shared_ptr<Mp4Encoder> &wrapper)
{
    if (!initialised()) {
        return SDK_ERR_NOT_INIT;
    }
    // The copied shared owner keeps the wrapper alive even if TARVEL_Mp4ReleaseEncoder runs at the
    // same time.
    wrapper = g_context.mp4.find(handle);
    return wrapper ? SDK_OK : SDK_ERR_INVALID_HANDLE;
}

} // namespace
} // namespace codec

using codec::g_context;

extern "C" {

TARVEL_API int TARVEL_Init()
{
    // exchange returns the previous value, so only the first of repeated Init calls logs; every
    // call answers SDK_OK.
    if (!codec::g_initialised.exchange(true)) {
        InfoL << "Tarvel init, version " << TARVEL_GetVersion();
    }
    return SDK_OK;
}

TARVEL_API int TARVEL_UnInit()
{
    // Repeated UnInit calls likewise answer SDK_OK and log once.
    if (codec::g_initialised.exchange(false)) {
        InfoL << "Tarvel uninit";
    }
    return SDK_OK;
}

TARVEL_API const char *TARVEL_GetVersion()
{
    // A function-local static is built once even with concurrent first calls, and the returned
    // pointer stays valid for the library's lifetime.
    static const std::string version = codec::buildVersion();
    return version.c_str();
}

TARVEL_API int TARVEL_CreateAudio(const AudioCodecParams *params, unsigned *handle, bool isDecoder)
{
    if (!codec::initialised()) {
        return SDK_ERR_NOT_INIT;
    }
    if (!params || !handle) {
        return SDK_ERR_INVALID_PARAM;
    }
    // isDecoder chooses both the log label and, inside the wrapper, whether a decoder or an
    // encoder is made.
    return codec::createHandle(g_context.audio, *params, isDecoder, handle, isDecoder ? "audio decoder" : "audio encoder");
}

TARVEL_API int TARVEL_CreateVideo(const VideoCodecParams *params, unsigned *handle, int hwDecodeType)
{
    if (!codec::initialised()) {
        return SDK_ERR_NOT_INIT;
    }
    if (!params || !handle) {
        return SDK_ERR_INVALID_PARAM;
    }
    return codec::createHandle(g_context.video, *params, hwDecodeType, handle, "video decoder");
}

TARVEL_API int TARVEL_DecodeAudio(unsigned handle, const AVRawPacket *in, AVRealFrame *out)
{
    if (!codec::initialised()) {
        return SDK_ERR_NOT_INIT;
    }
    if (!in || !out) {
        return SDK_ERR_INVALID_PARAM;
    }
    // The copy of the shared owner lets this decode finish even if TARVEL_ReleaseAudio takes the
    // handle meanwhile; the wrapper's own lock orders the two calls.
    auto wrapper = g_context.audio.find(handle);
    return wrapper ? wrapper->decode(*in, *out) : SDK_ERR_INVALID_HANDLE;
}

TARVEL_API int TARVEL_DecodeVideo(unsigned handle, const AVRawPacket *in, AVRealFrame *out)
{
    if (!codec::initialised()) {
        return SDK_ERR_NOT_INIT;
    }
    if (!in || !out) {
        return SDK_ERR_INVALID_PARAM;
    }
    auto wrapper = g_context.video.find(handle);
    return wrapper ? wrapper->decode(*in, *out) : SDK_ERR_INVALID_HANDLE;
}

TARVEL_API int TARVEL_DecodeFlush(unsigned handle)
{
    // No pointer arguments, so the only checks are init and the handle.
    if (!codec::initialised()) {
        return SDK_ERR_NOT_INIT;
    }
    auto wrapper = g_context.video.find(handle);
    return wrapper ? wrapper->flush() : SDK_ERR_INVALID_HANDLE;
}

TARVEL_API int TARVEL_EncodeAudio(unsigned handle, const AVRawPacket *pcm, AVRawPacket *out)
{
    if (!codec::initialised()) {
        return SDK_ERR_NOT_INIT;
    }
    if (!pcm || !out) {
        return SDK_ERR_INVALID_PARAM;
    }
    auto wrapper = g_context.audio.find(handle);
    return wrapper ? wrapper->encode(*pcm, *out) : SDK_ERR_INVALID_HANDLE;
}

TARVEL_API int TARVEL_SetAudioProcessingType(unsigned handle, int type, int kind, int sampleRate)
{
    if (!codec::initialised()) {
        return SDK_ERR_NOT_INIT;
    }
    auto wrapper = g_context.audio.find(handle);
    if (!wrapper) {
        return SDK_ERR_INVALID_HANDLE;
    }
    // Answers SDK_OK whenever the handle exists; nothing from setProcessing reaches the caller.
    wrapper->setProcessing(type, kind, sampleRate);
    return SDK_OK;
}

TARVEL_API int TARVEL_ReleaseAudio(unsigned handle)
{
    if (!codec::initialised()) {
        return SDK_ERR_NOT_INIT;
    }
    // Releasing an unknown or already released handle still answers SDK_OK, so a double release is
    // harmless.
    codec::releaseHandle(g_context.audio, handle, "audio");
    return SDK_OK;
}

TARVEL_API int TARVEL_ReleaseVideo(unsigned handle)
{
    if (!codec::initialised()) {
        return SDK_ERR_NOT_INIT;
    }
    codec::releaseHandle(g_context.video, handle, "video");
    return SDK_OK;
}

// ---- MP4 recorder ----

TARVEL_API int TARVEL_Mp4CreateEncoder(const char *path, unsigned *handle)
{
    if (!codec::initialised()) {
        return SDK_ERR_NOT_INIT;
    }
    // An empty path is rejected along with null pointers.
    if (!path || !handle || !*path) {
        return SDK_ERR_INVALID_PARAM;
    }
    // This repeats createHandle inline because the recorder is created from a path rather than
    // from codec parameters.
    auto wrapper = std::shared_ptr<codec::Mp4Encoder>(new (std::nothrow) codec::Mp4Encoder());
    if (!wrapper) {
        return SDK_ERR_ALLOC_FAILED;
    }
    const int ret = wrapper->create(path);
    if (ret != SDK_OK) {
        WarnL << "Create mp4 file " << path << " failed: " << ret;
        return ret;  // the wrapper goes away here; no handle is taken
    }
    const uint32_t h = codec::nextHandle();
    *handle = h;
    g_context.mp4.insert(h, std::move(wrapper));
    InfoL << "Create mp4 handle " << h << " file " << path;
    return SDK_OK;
}

TARVEL_API int TARVEL_Mp4InitVideoParams(unsigned handle, const VideoCodecParams *params)
{
    if (!codec::initialised()) {
        return SDK_ERR_NOT_INIT;
    }
    if (!params) {
        return SDK_ERR_INVALID_PARAM;
    }
    std::shared_ptr<codec::Mp4Encoder> wrapper;
    const int ret = codec::findMp4(handle, wrapper);
    if (ret == SDK_OK) {
        wrapper->initVideo(*params);  // the recorder's own outcome is not reported
    }
    return ret;
}

TARVEL_API int TARVEL_Mp4InitAudioParams(unsigned handle, const AudioCodecParams *params)
{
    if (!codec::initialised()) {
        return SDK_ERR_NOT_INIT;
    }
    if (!params) {
        return SDK_ERR_INVALID_PARAM;
    }
    std::shared_ptr<codec::Mp4Encoder> wrapper;
    const int ret = codec::findMp4(handle, wrapper);
    if (ret == SDK_OK) {
        // As with the video parameters, the recorder's own outcome is dropped and only the lookup
        // result is returned.
        wrapper->initAudio(*params);
    }
    return ret;
}

TARVEL_API int TARVEL_Mp4ResetAudioParams(unsigned handle, const AudioCodecParams *params)
{
    if (!codec::initialised()) {
        return SDK_ERR_NOT_INIT;
    }
    if (!params) {
        return SDK_ERR_INVALID_PARAM;
    }
    std::shared_ptr<codec::Mp4Encoder> wrapper;
    const int ret = codec::findMp4(handle, wrapper);
    if (ret == SDK_OK) {
        // Only the lookup result is returned.
        wrapper->resetAudio(*params);
    }
    return ret;
}

TARVEL_API int TARVEL_Mp4SetAVSpeed(unsigned handle, int speed)
{
    std::shared_ptr<codec::Mp4Encoder> wrapper;
    // This export has no explicit init check; findMp4 performs it, so the answers match the other
    // MP4 calls.
    const int ret = codec::findMp4(handle, wrapper);
    return ret == SDK_OK ? wrapper->setSpeed(speed) : ret;
}

TARVEL_API int TARVEL_Mp4Encode(unsigned handle, const AVRawPacket *packet)
{
    if (!codec::initialised()) {
        return SDK_ERR_NOT_INIT;
    }
    if (!packet) {
        return SDK_ERR_INVALID_PARAM;
    }
    std::shared_ptr<codec::Mp4Encoder> wrapper;
    const int ret = codec::findMp4(handle, wrapper);
    // The recorder's encode result is passed through unchanged.
    return ret == SDK_OK ? wrapper->encode(*packet) : ret;
}

TARVEL_API int TARVEL_Mp4ReleaseEncoder(unsigned handle)
{
    if (!codec::initialised()) {
        return SDK_ERR_NOT_INIT;
    }
    std::shared_ptr<codec::Mp4Encoder> wrapper = g_context.mp4.take(handle);
    // An unknown handle counts as already released.
    if (!wrapper) {
        return SDK_OK;
    }
    // Unlike video and audio release, the recorder's result is returned; anything other than
    // SDK_OK means the file was not completed.
    const int ret = wrapper->release();  // waits for a call in progress on this handle
    InfoL << "Release mp4 handle " << handle << (ret == SDK_OK ? "" : ", the file is incomplete");
    return ret;
}

} // extern "C"
