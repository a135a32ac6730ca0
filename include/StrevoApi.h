// Strevo: the media library (libstrevo.so). 33 plain exports; every one but
// Strevo_VersionStr returns an SdkErrorCode (0 = success) and returns 1 before
// Strevo_Init or after Strevo_UnInit.
//
// Handles: a login handle is the device SDK's login handle; a media handle is the device
// stream handle of the open that created the channel and stays the caller's name for the
// channel for its whole life (also after a reconnect gave the stream a new device handle).
//
// Ownership and threads, for every function below:
// - Any thread may call any export, also concurrently; records passed in are read during
//   the call only.
// - Callbacks run on the library's threads ("sv-dec-<h>", "sv-rnd-<h>", "sv-adec-<h>",
//   "sv-aud-<h>", the toolkit work pool) or on the device SDK's threads, never with a
//   library lock held. A callback must return quickly and must not close its own stream:
//   closing joins the stream's threads.
// - After Strevo_CloseVideo (or the logout of its session) returns, no callback of that
//   channel runs or starts.
#pragma once

#include "include/StrevoDefine.h"

extern "C" {

// --- Lifecycle -------------------------------------------------------------------------

// First call initialises the device SDK, the codec library and its image utilities; later
// calls do nothing. 0.
STREVO_API int Strevo_Init(void);
// Logs out every session (joining every stream's threads), then releases the libraries
// and the toolkit pools. 0. Not from a library callback.
STREVO_API int Strevo_UnInit(void);
// "8.2.0.yyyyMMddHHmm" of the build; static text, valid for the life of the process,
// callable before Strevo_Init.
STREVO_API const char *Strevo_VersionStr(void);

// --- Device sessions --------------------------------------------------------------------

// Logs in with the device SDK's V2 block. On 0 *loginHandle is the new login. 7 null
// params or an empty URL, 10 null loginHandle, 3 when *loginHandle already names a login,
// 9 no memory, else the device SDK's code. callbacks->status runs on a device SDK thread.
STREVO_API int Strevo_LoginV2(const LoginParamsV2 *params, unsigned *loginHandle,
                              const LoginCallbacks *callbacks, void *user);
// As Strevo_LoginV2 with the 528-byte block (copied into the session).
STREVO_API int Strevo_Login(const LoginParams *params, unsigned *loginHandle,
                            const LoginCallbacks *callbacks, void *user);
// Closes every channel of the login (joining their threads), then logs out. 4 unknown
// login; else the device SDK's code. Not from a callback of that login's channels.
STREVO_API int Strevo_Logout(unsigned loginHandle);
// 0 when registered, 7 otherwise.
STREVO_API int Strevo_CheckLoginHandle(unsigned loginHandle);
// 0 when the media handle is registered and its session lives, 7 otherwise.
STREVO_API int Strevo_CheckStrevoHandle(unsigned mediaHandle);
// A/V sync for channels opened afterwards. 4 unknown login.
STREVO_API int Strevo_EnableAVSync(unsigned loginHandle, bool on);
// One JPEG or PNG image of the channel's next key frame, through `callback` exactly once
// per accepted request (on the toolkit work pool). 4, 7 negative channel, 19 pending.
STREVO_API int Strevo_LocalStreamingScreenshot(unsigned loginHandle, int channel, int streamType,
                                               AVImageFmtType format, int timeoutSec,
                                               StreamingScreenshotCallback callback, void *user);

// --- Channels ---------------------------------------------------------------------------

// Opens live video. On 0 *mediaHandle names the channel; state 0 is reported on the
// calling thread before this returns. 7 null params, 10 null mediaHandle, 4 unknown
// login, 19 when *mediaHandle already names a channel of the login, else the device
// SDK's code. The callback table and user pointer are copied.
STREVO_API int Strevo_OpenVideo(unsigned loginHandle, const PreviewVideoParams *params,
                                unsigned *mediaHandle, const StrevoPlayerCallbacks *callbacks,
                                void *user);
// Opens playback of a recording (codes as Strevo_OpenVideo, plus 9).
STREVO_API int Strevo_OpenPlayback(unsigned loginHandle, const PlaybackParams *params,
                                   unsigned *mediaHandle, const StrevoPlayerCallbacks *callbacks,
                                   void *user);
// Forgets the handle and closes the live channel; state 4 arrives before this returns.
// 10 unknown handle, 7 when the handle names a playback channel (the handle is forgotten
// either way). Not from a callback of the same channel.
STREVO_API int Strevo_CloseVideo(unsigned mediaHandle);
// The playback counterpart of Strevo_CloseVideo (7 for a live handle).
STREVO_API int Strevo_ClosePlayback(unsigned mediaHandle);
// Live: opens the channel's sound (PCM through the frame callback); 0 when already open.
// Playback: un-mutes. Device SDK's or codec library's code on failure.
STREVO_API int Strevo_OpenAudio(unsigned mediaHandle, unsigned audioArg);
// Live: 10 when no sound is open, else closes it. Playback: mutes. 0 also without channel.
STREVO_API int Strevo_CloseAudio(unsigned mediaHandle);
STREVO_API int Strevo_OpenTalk(unsigned mediaHandle, const TalkParams *params);
STREVO_API int Strevo_CloseTalk(unsigned mediaHandle);
STREVO_API int Strevo_SendTalk(unsigned mediaHandle, const unsigned char *pcm, int length);

// --- Controls of an open channel --------------------------------------------------------

// Live: asks the device for a key frame; the device SDK's code.
STREVO_API int Strevo_ForceKeyFrame(unsigned mediaHandle);
// Re-creates the video decoder with another hardware type at the next key frame.
STREVO_API int Strevo_ForceResetVideoDecoder(unsigned mediaHandle, int hwDecodeType);
// Low latency on or off; waits for the next key frame.
STREVO_API int Strevo_LowLatencyPlay(unsigned mediaHandle, bool on);
// Playback: the device SDK's code of the speed change; live: 0, nothing changes.
STREVO_API int Strevo_Speed(unsigned mediaHandle, float speed);
// Playback: the device SDK's code; on 0 the player pauses or resumes (state 3 or 2).
STREVO_API int Strevo_Pause(unsigned mediaHandle, bool pause);
// Playback: 0 drops P-frames at speed 4 and above, other values keep them.
STREVO_API int Strevo_SetSpeedFrameType(unsigned mediaHandle, int frameType);
STREVO_API int Strevo_LocalScreenshot(unsigned mediaHandle);
// Local recording of the stream into an MP4 file (created or truncated). A write that
// fails while recording (disk full) stops the recording at once: the file, which would
// lack its index, is deleted and callback slot 3 reports SDK_ERR_MP4_WRITE.
STREVO_API int Strevo_LocalRecordStart(unsigned mediaHandle, const char *mp4Path);
// 0, or SDK_ERR_MP4_WRITE when the end of the file could not be written (the file is
// deleted then too).
STREVO_API int Strevo_LocalRecordStop(unsigned mediaHandle);
// Copies both pointers and the user pointer.
STREVO_API int Strevo_SetPlayerPrivateCallbacks(unsigned mediaHandle, const PlayerPrivateCallbacks *callbacks,
                                                void *user);
// Copies the channel's 528-byte KPI record. 7 when out is null.
STREVO_API int Strevo_GetKpi(unsigned mediaHandle, MediaKpiRecord *out);
STREVO_API int Strevo_EnableAVStatistics(unsigned mediaHandle, bool on);
STREVO_API int Strevo_DumpAVPacketInfoOpen(unsigned mediaHandle, const char *path, int mode);
STREVO_API int Strevo_DumpAVPacketInfoClose(unsigned mediaHandle);

}  // extern "C"
