// Password ciphers: the login-password encoding the platform decodes, and the cipher of
// the passwords remembered in the local database. No state; any thread. Failures give
// empty texts and are not logged.
#pragma once

#include <cstddef>
#include <string>

// The deployment's key of the login-password encoding ("platform/loginCipherKey" of
// "system.ini"), also the IV of the stored-password cipher. 16 characters.
std::string loginCipherKey();
// The key of the stored-password cipher: "platform/storeCipherKey" of "system.ini" when
// set there, otherwise the per-user key in the data folder ("store.key", owner-only),
// created with 32 random lower-case hexadecimal characters on first use. Empty only when
// that file can neither be read nor created.
std::string storeCipherKey();

// Base64 (RFC 4648 alphabet, AES-128-ECB, PKCS#7) of the UTF-8 password with the 16-byte
// key; chain is the 16-byte IV argument ECB does not use. Empty when key is null.
std::string encryptLoginPassword(const std::string &password, const char *key, const char *chain);

// AES-128-CBC with PKCS#7 (key: the first 16 bytes of key; iv: 16 bytes): Base64 of the
// ciphertext, or empty on any failure (a key shorter than 16 bytes, an IV not 16 bytes).
std::string aesCbcEncrypt(const std::string &plain, const std::string &key, const std::string &iv);
// The inverse: Base64-decodes text and deciphers it; empty on any failure (bad padding,
// wrong key, empty input).
std::string aesCbcDecrypt(const std::string &text, const std::string &key, const std::string &iv);

std::string base64Encode(const unsigned char *bytes, size_t length);
// Stops at the first "=" or at the first character outside the alphabet and decodes the
// complete groups and the partial last group read so far.
std::string base64Decode(const std::string &text);
