// The library functions the gateway calls, as one table of function pointers. The program
// uses the real exports (MediaApi::real()); gateway tests install fakes that craft
// replies, hold a call on a latch or count calls.
#pragma once

#include "include/StrevoApi.h"
#include "include/quorral.h"

struct MediaApi {
    int (*init)();
    int (*uninit)();
    const char *(*versionStr)();
    int (*loginV2)(const LoginParamsV2 *, unsigned *, const LoginCallbacks *, void *);
    int (*logout)(unsigned);
    int (*openVideo)(unsigned, const PreviewVideoParams *, unsigned *, const StrevoPlayerCallbacks *, void *);
    int (*openPlayback)(unsigned, const PlaybackParams *, unsigned *, const StrevoPlayerCallbacks *, void *);
    int (*closeVideo)(unsigned);
    int (*closePlayback)(unsigned);
    int (*openAudio)(unsigned, unsigned);
    int (*closeAudio)(unsigned);
    int (*openTalk)(unsigned, const TalkParams *);
    int (*closeTalk)(unsigned);
    int (*sendTalk)(unsigned, const unsigned char *, int);
    int (*pause)(unsigned, bool);
    int (*speed)(unsigned, float);
    int (*localScreenshot)(unsigned);
    int (*localRecordStart)(unsigned, const char *);
    int (*localRecordStop)(unsigned);
    int (*lowLatencyPlay)(unsigned, bool);
    int (*resetVideoDecoder)(unsigned, int);
    int (*enableAVStatistics)(unsigned, bool);
    int (*setPlayerPrivateCallbacks)(unsigned, const PlayerPrivateCallbacks *, void *);
    int (*ptzCtrl)(unsigned, int, int, int, const char *, int);
    int (*locate3D)(unsigned, const QuorralLocate3D *, int, int);
    int (*getPtzPreset)(unsigned, int, int, QuorralPresetCallback, void *);
    int (*queryRecord)(unsigned, const QuorralRecordQuery *, int, QuorralRecordCallback, void *);
    int (*getDeviceInfo)(unsigned, QuorralDeviceInfo *, int);

    // The media library's and the device SDK's own exports.
    static MediaApi real();
};
