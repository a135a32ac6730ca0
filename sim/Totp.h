// Time-based one-time passwords (RFC 6238 over RFC 4226: HMAC-SHA1, 30 s steps).
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// RFC 4648 Base32 (upper or lower case, "=" and blanks ignored); empty on a bad character.
std::string base32Decode(const std::string &text);

// The code of the step containing unixSeconds, zero-filled to digits.
std::string totpCode(const std::string &key, int64_t unixSeconds, int digits = 6, int stepSeconds = 30);

// Whether code matches the step of unixSeconds or one step either side.
bool totpCheck(const std::string &key, const std::string &code, int64_t unixSeconds);

} // namespace sim
