/*
 * Decodes Base32 secrets and computes and checks time-step codes. totpCheck calls totpCode for the
 * step before, the step at and the step after the given time, and totpCode turns the step into a
 * counter, an HMAC-SHA1 digest and a truncated decimal code.
 */
#include "sim/Totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace sim {

std::string base32Decode(const std::string &text)
{
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a';
        else if (c >= '2' && c <= '7')
            v = c - '2' + 26;
        else if (c == '=' || c == ' ' || c == '-')
            continue;
        else
            return std::string();
        // Bits are shifted in five at a time, and each full byte is taken from the top. Leftover
        // bits under 8 are dropped: two characters (10 bits) give one byte.
        acc = (acc << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

std::string totpCode(const std::string &key, int64_t unixSeconds, int digits, int stepSeconds)
{
    // Step number as an 8-byte big-endian counter; with 30 s steps, time 59 is step 1.
    uint64_t counter = static_cast<uint64_t>(unixSeconds / stepSeconds);
    unsigned char message[8];
    for (int i = 7; i >= 0; --i) {
        message[i] = static_cast<unsigned char>(counter & 0xff);
        counter >>= 8;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message, sizeof(message), digest, &length))
        return std::string();
    // Dynamic truncation: the low 4 bits of the last digest byte pick four bytes, and clearing the
    // top bit leaves a 31-bit number.
    const int offset = digest[length - 1] & 0x0f;
    const uint32_t binary = (uint32_t(digest[offset] & 0x7f) << 24) | (uint32_t(digest[offset + 1]) << 16) |
                            (uint32_t(digest[offset + 2]) << 8) | uint32_t(digest[offset + 3]);
    uint32_t modulo = 1;
    for (int i = 0; i < digits; ++i)
        modulo *= 10;
    std::string code = std::to_string(binary % modulo);
    // Zero-filled on the left: with 6 digits, 1234 becomes "001234".
    return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

bool totpCheck(const std::string &key, const std::string &code, int64_t unixSeconds)
{
    if (key.empty() || code.empty())
        return false;
    // Accepts the previous, current and next 30 s step; the length of the given code sets the
    // number of digits.
    for (int step = -1; step <= 1; ++step)
        if (totpCode(key, unixSeconds + step * 30, static_cast<int>(code.size())) == code)
            return true;
    return false;
}

} // namespace sim
