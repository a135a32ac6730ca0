/*
 * Provides the password ciphers and their Base64 coding. The local AES class serves the
 * login-password encoding, OpenSSL's EVP interface serves AES-128-CBC for stored passwords, and a
 * hand-written Base64 turns both into text. Keys come from System's configuration; storeCipherKey
 * falls back to a key file in the data folder, which it creates under a mutex on first use. Every
 * function returns an empty string on failure.
 */
#include "halvex/core/Ciphers.h"

#include "halvex/core/AES.h"
#include "halvex/core/AppPaths.h"
#include "halvex/core/System.h"
#include "halvex/core/os/PrivateFile.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kBlock = 16;

// The reverse of kAlphabet; "=" and every other character give -1, which base64Decode treats as
// the end of input.
int alphabetIndex(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Accepts exactly the form written below: 32 lower-case hex digits. Upper-case digits fail.
bool isStoreKeyText(const QByteArray &text)
{
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
} // namespace

std::string loginCipherKey()
{
    return System::instance().loginCipherKey().toStdString();
}

std::string storeCipherKey()
{
    const QString configured = System::instance().storeCipherKey();
    if (!configured.isEmpty())
        return configured.toStdString();

    // Two threads asking at the first start must not both create the file.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    const QString path = appDataPath() + QStringLiteral("store.key");
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        // Trimmed, so a trailing newline in the file is accepted.
        const QByteArray text = file.readAll().trimmed();
        if (isStoreKeyText(text))
            return text.toStdString();
        return std::string();  // a damaged key is kept for inspection, never replaced
    }
    unsigned char raw[16];
    // The file is only written after a successful random draw.
    if (RAND_bytes(raw, sizeof(raw)) != 1)
        return std::string();
    // 16 bytes become 32 hex characters, the form isStoreKeyText checks.
    const QByteArray text = QByteArray(reinterpret_cast<const char *>(raw), sizeof(raw)).toHex();
    // The key is returned only when the file was created, so it matches what later calls will
    // read.
    if (!os::createPrivateFile(path, text))
        return std::string();
    return text.toStdString();
}

std::string encryptLoginPassword(const std::string &password, const char *key, const char *chain)
{
    if (!key)
        return std::string();
    // PKCS#7 always adds 1 to 16 bytes. Example: 5 bytes pad to 16 with eleven 0x0b bytes; 16
    // bytes pad to 32 with sixteen 0x10 bytes.
    const size_t padded = (password.size() / kBlock + 1) * kBlock;
    const char pad = static_cast<char>(padded - password.size());
    std::string plain = password;
    plain.append(padded - password.size(), pad);
    std::string cipher(padded, '\0');
    AES aes;
    // A 16-byte key and block make this AES-128; key must point to at least 16 bytes.
    aes.makeKey(key, chain, 16, 16);
    aes.encrypt(plain.data(), &cipher[0], padded, AES::ECB);
    return base64Encode(reinterpret_cast<const unsigned char *>(cipher.data()), cipher.size());
}

std::string aesCbcEncrypt(const std::string &plain, const std::string &key, const std::string &iv)
{
    if (key.size() < kBlock || iv.size() != kBlock)
        return std::string();
    // The unique_ptr frees the context on every return path.
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // AES-128 reads only the first 16 bytes of key, so longer keys are accepted.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                   reinterpret_cast<const unsigned char *>(key.data()),
                                   reinterpret_cast<const unsigned char *>(iv.data())) != 1)
        return std::string();
    // Leaves room for one full padding block, the most the final call adds.
    std::string out(plain.size() + kBlock, '\0');
    int n = 0;
    int tail = 0;
    auto *dst = reinterpret_cast<unsigned char *>(&out[0]);
    if (EVP_EncryptUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char *>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), dst + n, &tail) != 1)
        return std::string();
    // Example: 20 plaintext bytes give 16 + 16 = 32 ciphertext bytes.
    out.resize(static_cast<size_t>(n + tail));
    return base64Encode(reinterpret_cast<const unsigned char *>(out.data()), out.size());
}

std::string aesCbcDecrypt(const std::string &text, const std::string &key, const std::string &iv)
{
    if (key.size() < kBlock || iv.size() != kBlock)
        return std::string();
    const std::string cipher = base64Decode(text);
    // Ciphertext must be whole blocks; text that decodes to nothing fails here.
    if (cipher.empty() || cipher.size() % kBlock != 0)
        return std::string();
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                   reinterpret_cast<const unsigned char *>(key.data()),
                                   reinterpret_cast<const unsigned char *>(iv.data())) != 1)
        return std::string();
    std::string out(cipher.size() + kBlock, '\0');
    int n = 0;
    int tail = 0;
    auto *dst = reinterpret_cast<unsigned char *>(&out[0]);
    if (EVP_DecryptUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char *>(cipher.data()),
                          static_cast<int>(cipher.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), dst + n, &tail) != 1)
        return std::string();
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

std::string base64Encode(const unsigned char *bytes, size_t length)
{
    std::string out;
    // Four characters per started group of 3 bytes; 5 bytes give 8.
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and "=="; two give three characters and "=". Example:
    // "M" (0x4d) gives indices 19 and 16, that is "TQ==".
    const size_t rest = length - i;
    if (rest > 0) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (rest == 2)
            v |= uint32_t(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64Decode(const std::string &text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    // Bits enter six at a time, and a byte is emitted whenever eight are ready; fewer than eight
    // left at the end are dropped, so "TQ" gives "M". Older bits shift out of acc, but only the
    // newest bits + 8 are read.
    for (char c : text) {
        const int v = alphabetIndex(c);
        if (v < 0)
            break;  // "=" or a foreign character ends the input
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}
