// The EasyAACEncoder kit's entry points, exported by the codec library as the kit
// defines them: G.711 (A-law, mu-law) or 16-bit PCM in, AAC-LC frames with ADTS headers
// out. The MP4 recorder uses the same encoder inside the library; no deliverable of the
// system calls these.
#pragma once

#include "include/TarvelDefine.h"

typedef void *EasyAACEncoder_Handle;

// Input formats (InitParam::ucAudioCodec).
enum Law {
    Law_ULaw = 0,   // G.711 mu-law, one byte per sample
    Law_ALaw = 1,   // G.711 A-law, one byte per sample
    Law_PCM16 = 2,  // signed 16-bit little-endian PCM, interleaved
    Law_G726 = 3,   // G.726: not supported here (Init returns null)
};

// G.726 bit rates of the kit's interface (unused: G.726 is not supported).
enum Rate {
    Rate16kBits = 2,
    Rate24kBits = 3,
    Rate32kBits = 4,
    Rate40kBits = 5,
};

typedef struct _g711param {
    unsigned char reserved;
} G711Param;

typedef struct _g726param {
    unsigned char ucRateBits;  // Rate
} G726Param;

typedef struct _initParam {
    unsigned char ucAudioCodec;      // Law
    unsigned char ucAudioChannel;    // 1..7
    unsigned int u32AudioSamplerate; // Hz, a rate of the MPEG-4 table (8000, 16000, ...)
    unsigned int u32PCMBitSize;      // 16
    union {
        G711Param g711param;
        G726Param g726param;
    };
} InitParam;

extern "C" {

// A new encoder, or null for an unsupported format.
TARVEL_API EasyAACEncoder_Handle Easy_AACEncoder_Init(InitParam initPar);
// Takes `inlen` bytes of input (partial frames are kept for the next call) and writes
// every AAC frame they complete, each with its ADTS header, back to back into `outbuf`;
// *outlen is the number of bytes written. `outbuf` must hold 775 x channels bytes per
// 1024 samples per channel of input (plus one frame). Returns 1 when *outlen > 0, 0 when
// no frame was completed (the encoder also holds back its first frame), -1 on bad
// arguments or an encoder failure.
TARVEL_API int Easy_AACEncoder_Encode(EasyAACEncoder_Handle handle, unsigned char *inbuf, unsigned int inlen,
                                      unsigned char *outbuf, unsigned int *outlen);
// Frees the encoder (null is ignored).
TARVEL_API void Easy_AACEncoder_Release(EasyAACEncoder_Handle handle);

} // extern "C"
