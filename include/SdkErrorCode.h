// SdkErrorCode: the integer result of every library export (0 = success).
//
// The values are shared by the codec library, the media library and the device SDK and
// are part of the binary interface: never renumber them. The user-facing texts live in
// the program; this header only names the numbers.
#pragma once

enum SdkErrorCode : int {
    SDK_OK = 0,

    // General
    SDK_ERR_NOT_INIT = 1,            // library not initialised
    SDK_ERR_UNINIT_FAILED = 2,
    SDK_ERR_ALREADY_LOGGED_IN = 3,
    SDK_ERR_NOT_LOGGED_IN = 4,
    SDK_ERR_INTERNAL = 5,
    SDK_ERR_TIMEOUT = 6,
    SDK_ERR_INVALID_PARAM = 7,       // null pointer, empty data, bad size, wrong codec type
    SDK_ERR_UNSUPPORTED = 8,
    SDK_ERR_ALLOC_FAILED = 9,
    SDK_ERR_INVALID_HANDLE = 10,
    SDK_ERR_VALUE_TOO_LARGE = 11,
    SDK_ERR_VALUE_TOO_SMALL = 12,    // caller's output capacity below what is needed
    SDK_ERR_URL_EXPIRED = 13,
    SDK_ERR_URL_INVALID = 14,
    SDK_ERR_ACCESS_KEY_INVALID = 15,
    SDK_ERR_NOT_ALLOWED = 16,
    SDK_ERR_FILE_FAILED = 17,
    SDK_ERR_XML_PARSE = 18,
    SDK_ERR_REPEATED = 19,
    SDK_ERR_SCREENSHOT_FAILED = 20,

    // Network
    SDK_ERR_NET_CONNECT = 100,
    SDK_ERR_NET_DISCONNECTED = 101,
    SDK_ERR_NET_OTHER = 102,
    SDK_ERR_NET_RECONNECT = 103,

    // Codec engine
    SDK_ERR_CODEC = 200,                 // data rejected as invalid
    SDK_ERR_CODEC_EXCEPTION = 201,
    SDK_ERR_CODEC_INTERNAL = 202,        // resampler allocation
    SDK_ERR_CODEC_NOT_FOUND = 203,
    SDK_ERR_CODEC_CONTEXT = 204,
    SDK_ERR_DEVICE_CONTEXT = 205,        // hardware device context
    SDK_ERR_CODEC_OPEN = 206,
    SDK_ERR_CODEC_RESOURCE = 207,        // frames, packets, buffers, picture copies
    SDK_ERR_DECODE = 208,
    SDK_ERR_ENCODE = 209,
    SDK_ERR_FRAME_DATA = 210,            // no picture yet (more data needed), output too small
    SDK_ERR_CODEC_UNSUPPORTED = 211,
    SDK_ERR_TRANSFER = 212,              // hardware picture to system memory
    SDK_ERR_TRACK_INIT = 213,
    SDK_ERR_PIXEL_FORMAT = 214,
    SDK_ERR_COLOR_CONVERT = 215,
    SDK_ERR_RESAMPLE = 216,
    SDK_ERR_TRY_AGAIN = 217,             // hardware decoder needs more data
    SDK_ERR_MP4_WRITE = 218,             // MP4 recorder: a write, the trailer or the close of the file failed

    // Media library
    SDK_ERR_AUDIO_DECODER_RECREATE = 401,  // the audio decoder could not be re-created
    SDK_ERR_STREAM_REOPEN = 402,           // a stream reopen after a reconnect failed
};
