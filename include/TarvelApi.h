// The codec library's exported functions: audio and video codecs behind 32-bit handles
// (TARVEL_*) and stateless picture utilities (CODEC_UTIL_*).
//
// Results are SdkErrorCode values (0 = success). Handles of every kind come from one
// counter that starts at 10000000; 0 is never a handle. Unless a function says otherwise:
// - every pointer argument is borrowed for the duration of the call only;
// - any thread may call any function; calls on one handle are serialised by the library
//   (they may come from different threads), calls on different handles run in parallel;
// - every TARVEL_* function other than Init, UnInit and GetVersion returns 1 while the
//   library is not initialised, and every CODEC_UTIL_* function returns 1 before
//   CODEC_UTIL_Init.
//
// An I420 picture of w x h is one buffer: Y (w x h, stride w), then U, then V, each
// cw x ch with cw = (w + 1) / 2 and ch = (h + 1) / 2 (the decoders' own packing; for even
// sizes this is w / 2 and h / 2, and the buffer holds w x h x 3 / 2 bytes).
#pragma once

#include "include/TarvelDefine.h"
#include "include/TarvelMp4Api.h"

extern "C" {

// Sets the initialised flag; a second call does nothing. Returns 0.
TARVEL_API int TARVEL_Init();
// Clears the flag. Handles stay alive and work again after the next TARVEL_Init; only
// their Release destroys them. Returns 0.
TARVEL_API int TARVEL_UnInit();
// "3.0.0.<yyyyMMddHHmm of the build>". Static text owned by the library; callable without
// TARVEL_Init.
TARVEL_API const char *TARVEL_GetVersion();

// Creates an audio decoder (isDecoder: PCM 7, Speex 9, anything else through FFmpeg) or
// the Speex encoder (codecType 9 only; other types: 8). On success writes a new handle;
// on failure writes nothing and consumes no handle. 7 for null pointers.
TARVEL_API int TARVEL_CreateAudio(const AudioCodecParams *params, unsigned *handle, bool isDecoder);
// Creates a video decoder. hwDecodeType 2 (CUDA), 4 or 7 (the platform's video
// acceleration device; VAAPI on Linux) gives a hardware decoder, any other value a
// software one. No fallback: a hardware decoder that cannot be created fails with its code
// (203, 205, 206, 211). 7 for null pointers.
TARVEL_API int TARVEL_CreateVideo(const VideoCodecParams *params, unsigned *handle, int hwDecodeType);

// Decodes one packet into one block of PCM, then applies the handle's audio effect in
// place. out->data belongs to the decoder until its next call or release. 7 for null
// pointers or a packet without data; 10 unknown handle; 210 when the packet produced no
// output yet.
TARVEL_API int TARVEL_DecodeAudio(unsigned handle, const AVRawPacket *in, AVRealFrame *out);
// Decodes one access unit into at most one picture (planar I420, or NV12 when the
// decoder was created with keepNv12 and the hardware gives NV12). out->data belongs to
// the decoder until its next call or release. 7 for null pointers or a packet without
// data; 10 unknown handle; 210 (software) / 217 (hardware) when no picture is ready yet.
TARVEL_API int TARVEL_DecodeVideo(unsigned handle, const AVRawPacket *in, AVRealFrame *out);
// Drains a hardware decoder (0; it is at end of stream afterwards); software decoders 8.
TARVEL_API int TARVEL_DecodeFlush(unsigned handle);
// Encodes one 20 ms PCM frame (in->size must hold 320 bytes at 8000 Hz, 640 at 16000 Hz)
// into out->data; out->size is the capacity on entry (12 and the needed size when too
// small) and the length on return. A wide-band encoder pre-processes the caller's input
// in place. A decoder handle returns 8.
TARVEL_API int TARVEL_EncodeAudio(unsigned handle, const AVRawPacket *pcm, AVRawPacket *out);
// Selects the effect applied to every later decoded block of an audio handle; sampleRate
// 0 switches effects off. Lock-free; takes effect from the next decode. 10 unknown handle.
TARVEL_API int TARVEL_SetAudioProcessingType(unsigned handle, int type, int kind, int sampleRate);
// Release a handle: waits for a call in progress on it, then frees it. Always 0, also for
// unknown or already released handles.
TARVEL_API int TARVEL_ReleaseAudio(unsigned handle);
TARVEL_API int TARVEL_ReleaseVideo(unsigned handle);

// Set or clear the utilities' flag. Returns 0.
TARVEL_API int CODEC_UTIL_Init();
TARVEL_API int CODEC_UTIL_UnInit();
// Allocates a buffer large enough for one encoded image of width x height: format 0
// (JPEG) or 1 (PNG) width x height x 4 bytes, format 2 twice that; other formats 8; 7 for
// width or height <= 0 or null outputs; 9 when allocation fails. The caller owns the
// buffer and returns it with CODEC_UTIL_ImageFreeBuffer.
TARVEL_API int CODEC_UTIL_ImageGetBuffer(int format, int width, int height, unsigned char **buf, int *size);
// Frees a buffer from CODEC_UTIL_ImageGetBuffer (null is ignored). 0.
TARVEL_API int CODEC_UTIL_ImageFreeBuffer(unsigned char *buf);
// Box-filter scaling of an I420 picture into the caller's I420 buffer of
// dstWidth x dstHeight. 7 for null pointers or non-positive sizes.
TARVEL_API int CODEC_UTIL_YUV420Scale(const unsigned char *src, int srcWidth, int srcHeight,
                                      unsigned char *dst, int dstWidth, int dstHeight);
// I420 to 32-bit ARGB (bytes B, G, R, A), stride width x 4; dst holds width x height x 4.
TARVEL_API int CODEC_UTIL_YUV420ToARGB(const unsigned char *src, unsigned char *dst, int width, int height);
// I420 to a 24-bit top-down BMP file image in out->buf. Rows are padded to 4 bytes, so
// the file holds 54 + stride x height bytes with stride = (width x 3 + 3) & ~3; a smaller
// capacity gives 12 and writes nothing. On success out->capacity is the file size.
TARVEL_API int CODEC_UTIL_YUV420ToBMP(const unsigned char *src, int width, int height, BmpBuffer *out);
// Encodes one I420 picture as PNG (codecType 4) or JPEG (5) into dst; *len is the
// capacity on entry and the image length on return (0 with 210 when it does not fit).
// Other types 211.
TARVEL_API int CODEC_UTIL_YUV420ToImage(int codecType, const unsigned char *src, int width, int height,
                                        unsigned char *dst, int *len);

} // extern "C"
