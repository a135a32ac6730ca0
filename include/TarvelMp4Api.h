// The codec library's MP4 recorder exports (see TarvelApi.h for the shared rules:
// results, handles, the initialised guard).
//
// Order: TARVEL_Mp4CreateEncoder; TARVEL_Mp4InitVideoParams and TARVEL_Mp4InitAudioParams;
// then per packet, in decode order with video and audio interleaved as they arrive,
// TARVEL_Mp4SetAVSpeed and TARVEL_Mp4Encode; TARVEL_Mp4ResetAudioParams when the device's
// audio format changes; finally TARVEL_Mp4ReleaseEncoder.
//
// The file holds one video track (H.264 avc1 or H.265 hvc1, from the stream's parameter
// sets) and one AAC-LC track (8000 or 16000 Hz), whatever audio the device sends.
// Video time stamps start at 0 and are divided by the speed; missing audio becomes
// silence.
#pragma once

#include "include/TarvelDefine.h"

extern "C" {

// Creates the file (truncating it). 7 for null pointers or an empty path, 17 when it
// cannot be created; no handle is issued then.
TARVEL_API int TARVEL_Mp4CreateEncoder(const char *path, unsigned *handle);
// Video parameters (only the first call counts; informative, the track follows the
// stream). 7 null params, 10 unknown handle, else 0.
TARVEL_API int TARVEL_Mp4InitVideoParams(unsigned handle, const VideoCodecParams *params);
// Audio format of the device (only the first call counts). Rates other than 8000 and
// 16000 become 8000, 0 channels 1. 7 null params, 10 unknown handle, else 0.
TARVEL_API int TARVEL_Mp4InitAudioParams(unsigned handle, const AudioCodecParams *params);
// A new device audio format; after a rate change the audio is resampled back to the
// initial rate. 7 null params, 10 unknown handle, else 0.
TARVEL_API int TARVEL_Mp4ResetAudioParams(unsigned handle, const AudioCodecParams *params);
// Play speed of the following packets (values <= 0 are ignored). 0, 10 unknown handle.
TARVEL_API int TARVEL_Mp4SetAVSpeed(unsigned handle, int speed);
// Copies one packet into the recorder's queue. 0; 210 before the first key frame (the
// packet is dropped); 213 for a key frame without parameter sets; 201 when the tracks
// cannot be set up (the next key frame tries again); 7 null packet; 10 unknown handle.
// Blocks while the recorder's queue is full (input faster than the disk); nothing is
// dropped. SDK_ERR_MP4_WRITE (218) once a write to the file has failed (disk full, I/O
// error): the packet is refused, so is every later one, and what was still queued is
// dropped; the caller releases the handle (which returns 218 too) and discards the file.
TARVEL_API int TARVEL_Mp4Encode(unsigned handle, const AVRawPacket *packet);
// Writes everything queued, finishes and closes the file, frees the handle. 0 when
// every write reached the file (also for an unknown or released handle);
// SDK_ERR_MP4_WRITE (218) when a sample, the trailer or the close of the file failed
// (disk full, I/O error): the file is incomplete and should be discarded. The first
// such failure is kept; the handle is freed either way.
TARVEL_API int TARVEL_Mp4ReleaseEncoder(unsigned handle);

} // extern "C"
