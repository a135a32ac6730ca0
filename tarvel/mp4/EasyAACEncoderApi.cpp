// The EasyAACEncoder kit's exports over codec::EasyAacEncoder.
#include "include/EasyAACEncoderAPI.h"

#include <new>

#include "tarvel/mp4/EasyAacEncoder.h"

extern "C" {

// A failed allocation or a failed init both yield a null handle, so any non-null handle returned
// here has been initialised.
TARVEL_API EasyAACEncoder_Handle Easy_AACEncoder_Init(InitParam initPar)
{
    auto *encoder = new (std::nothrow) codec::EasyAacEncoder();
    if (encoder && !encoder->init(initPar.ucAudioCodec, initPar.ucAudioChannel,
                                  static_cast<int>(initPar.u32AudioSamplerate), static_cast<int>(initPar.u32PCMBitSize))) {
        delete encoder;
        encoder = nullptr;
    }
    return encoder;
}

TARVEL_API int Easy_AACEncoder_Encode(EasyAACEncoder_Handle handle, unsigned char *inbuf, unsigned int inlen,
                                      unsigned char *outbuf, unsigned int *outlen)
{
    // A null handle or outlen returns -1 before any output is touched.
    if (!handle || !outlen) {
        return -1;
    }
    size_t written = 0;
    // *outlen is set even for a -1 result, to the bytes written before the failure.
    const int ret = static_cast<codec::EasyAacEncoder *>(handle)->encode(inbuf, inlen, outbuf, written);
    *outlen = static_cast<unsigned int>(written);
    return ret;
}

TARVEL_API void Easy_AACEncoder_Release(EasyAACEncoder_Handle handle)
{
    // Deleting a null handle does nothing.
    delete static_cast<codec::EasyAacEncoder *>(handle);
}

} // extern "C"
