// The ciphers against OpenSSL: the `openssl enc` command for the padded encodings and
// the EVP interface for the raw AES modes, plus the published FIPS-197 vectors.
#include "halvex/core/AES.h"
#include "halvex/core/Ciphers.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <QProcess>

#include <string>
#include <vector>

namespace {

// Lowercase, two digits per byte, high half first: byte 0x1f becomes "1f".
std::string toHex(const std::string &bytes)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Takes two digits at a time; a trailing odd digit is dropped, and a pair that is not hex makes
// stoi throw.
std::string fromHex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// `openssl enc` over input; its Base64 output on one line. Fails the test on a hang.
std::string opensslEnc(const QStringList &args, const std::string &input)
{
    QProcess process;
    // The arguments select cipher and options; the plaintext goes in on standard input.
    process.start(QStringLiteral("openssl"), QStringList{QStringLiteral("enc")} + args);
    if (!process.waitForStarted(10000)) {
        ADD_FAILURE() << "openssl did not start";
        return std::string();
    }
    process.write(input.data(), static_cast<qint64>(input.size()));
    // Closing the write channel sends end of input; without it openssl would wait and hit the
    // timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(20000)) {
        process.kill();
        // The process is killed and reaped before the failure is reported, so no child is left
        // running.
        process.waitForFinished(5000);
        ADD_FAILURE() << "openssl did not finish";
        return std::string();
    }
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    // -A writes the Base64 on one line; trimming removes the final newline. An empty return on
    // failure makes the caller's comparison fail too.
    return process.readAllStandardOutput().trimmed().toStdString();
}

const char kLoginKey[] = "8305719264018537";
const char kStoreKey[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Passwords at and around the block boundaries, and non-ASCII text.
const std::vector<std::string> kPasswords = {
    "", "a", "Passw0rd!", std::string(15, 'x'), std::string(16, 'y'), std::string(17, 'z'),
    std::string(33, 'q'), "密码123", "quote'\"\\ and spaces",
};

TEST(LoginPasswordTest, MatchesOpensslAes128EcbWithPkcs7)
{
    const char zeroChain[16] = {};
    // -K takes the key as hex, and -nosalt without a password keeps openssl from adding a salt
    // header, so its output is the bare ciphertext in Base64.
    const QStringList args{QStringLiteral("-aes-128-ecb"), QStringLiteral("-K"),
                           QString::fromStdString(toHex(kLoginKey)), QStringLiteral("-nosalt"),
                           QStringLiteral("-base64"), QStringLiteral("-A")};
    for (const std::string &password : kPasswords) {
        const std::string ours = encryptLoginPassword(password, kLoginKey, zeroChain);
        EXPECT_EQ(ours, opensslEnc(args, password)) << "password: " << password;
        // PKCS#7 always adds 1 to 16 bytes: 15 bytes pad to 16, while 16 and 17 pad to 32. Base64
        // then gives four characters per three bytes, rounded up.
        const size_t padded = (password.size() / 16 + 1) * 16;
        EXPECT_EQ(ours.size(), (padded + 2) / 3 * 4) << password;
    }
    // Worked values: 0 bytes pad to 16, which is 24 Base64 characters; 16 bytes pad to 32, which
    // is 44.
    EXPECT_EQ(encryptLoginPassword("", kLoginKey, zeroChain).size(), 24u);
    EXPECT_EQ(encryptLoginPassword(std::string(16, 'k'), kLoginKey, zeroChain).size(), 44u);
    // A null key gives empty text instead of a ciphertext.
    EXPECT_TRUE(encryptLoginPassword("x", nullptr, zeroChain).empty());
}

TEST(StoredPasswordTest, MatchesOpensslAes128CbcAndRoundTrips)
{
    const std::string key = kStoreKey;  // the first 16 characters key the cipher
    // The IV is kLoginKey's 16 characters, given to openssl as hex.
    const QStringList args{QStringLiteral("-aes-128-cbc"), QStringLiteral("-K"),
                           QString::fromStdString(toHex(key.substr(0, 16))), QStringLiteral("-iv"),
                           QString::fromStdString(toHex(kLoginKey)), QStringLiteral("-nosalt"),
                           QStringLiteral("-base64"), QStringLiteral("-A")};
    for (const std::string &password : kPasswords) {
        const std::string cipher = aesCbcEncrypt(password, key, kLoginKey);
        EXPECT_EQ(cipher, opensslEnc(args, password)) << password;
        // Decrypting with the same key and IV must give back each password, the empty and the
        // multibyte ones included.
        EXPECT_EQ(aesCbcDecrypt(cipher, key, kLoginKey), password);
    }
}

TEST(StoredPasswordTest, FailuresGiveEmptyText)
{
    const std::string cipher = aesCbcEncrypt("secret", kStoreKey, kLoginKey);
    ASSERT_FALSE(cipher.empty());
    struct Case {
        const char *what;
        std::string text, key, iv;
    } cases[] = {
        {"not base64", "!!!!", kStoreKey, kLoginKey},
        {"empty", "", kStoreKey, kLoginKey},
        {"wrong key", cipher, "ffffffffffffffffffffffffffffffff", kLoginKey},
        {"truncated", cipher.substr(0, 10), kStoreKey, kLoginKey},
        {"short key", cipher, "abc", kLoginKey},
        {"short iv", cipher, kStoreKey, "123"},
    };
    // Bad Base64, empty input, a wrong key, a cut ciphertext and a short key or IV all decrypt to
    // "".
    for (const Case &c : cases)
        EXPECT_EQ(aesCbcDecrypt(c.text, c.key, c.iv), "") << c.what;
    EXPECT_EQ(aesCbcEncrypt("x", "short", kLoginKey), "");
    EXPECT_EQ(aesCbcEncrypt("x", kStoreKey, "short"), "");
}

TEST(Base64Test, EncodesAndStopsAtPaddingOrForeignCharacter)
{
    const std::string bytes = "\x00\xff\x10 any bytes";
    EXPECT_EQ(base64Encode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()),
              opensslEnc({QStringLiteral("-base64"), QStringLiteral("-A")}, bytes));
    // One byte needs two "=" padding characters and two bytes need one.
    EXPECT_EQ(base64Encode(reinterpret_cast<const unsigned char *>("f"), 1), "Zg==");
    EXPECT_EQ(base64Encode(reinterpret_cast<const unsigned char *>("fo"), 2), "Zm8=");
    EXPECT_EQ(base64Decode("Zm9v"), "foo");
    EXPECT_EQ(base64Decode("Zm8=Zm9v"), "fo");       // data after "=" is ignored
    EXPECT_EQ(base64Decode("Zm9vYg\nZm9v"), "foob");  // a foreign character ends it
    EXPECT_EQ(base64Decode(""), "");
}

// Raw AES-128 in the three modes against EVP (no padding), several blocks.
TEST(AesTest, Aes128ModesMatchEvp)
{
    const std::string key = fromHex("000102030405060708090a0b0c0d0e0f");
    const std::string iv = fromHex("f0e0d0c0b0a090807060504030201000");
    std::string plain;
    // 64 bytes, four whole blocks, each byte i*7+3 kept modulo 256, so no padding is needed in any
    // mode.
    for (int i = 0; i < 64; ++i)
        plain += static_cast<char>(i * 7 + 3);
    struct Case {
        int mode;
        const EVP_CIPHER *cipher;
    } cases[] = {{AES::ECB, EVP_aes_128_ecb()}, {AES::CBC, EVP_aes_128_cbc()}, {AES::CFB, EVP_aes_128_cfb128()}};
    for (const Case &c : cases) {
        std::string ours(plain.size(), '\0');
        AES aes;
        // Arguments are key, IV, key length and block length; the IV is given for the chained
        // modes.
        aes.makeKey(key.data(), iv.data(), 16, 16);
        aes.encrypt(plain.data(), &ours[0], plain.size(), c.mode);

        // 16 extra bytes of room; resize below keeps only what EVP wrote.
        std::string theirs(plain.size() + 16, '\0');
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ctx, c.cipher, nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                           reinterpret_cast<const unsigned char *>(iv.data()));
        // With padding off EVP writes the same 64 bytes as our cipher, and EncryptUpdate alone
        // writes all of them since the input is whole blocks.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(&theirs[0]), &n,
                          reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size()));
        EVP_CIPHER_CTX_free(ctx);
        theirs.resize(static_cast<size_t>(n));
        EXPECT_EQ(toHex(ours), toHex(theirs)) << "mode " << c.mode;
    }
}

// FIPS-197 appendix C: one block with 128-, 192- and 256-bit keys.
TEST(AesTest, Fips197Vectors)
{
    const std::string plain = fromHex("00112233445566778899aabbccddeeff");
    struct Case {
        const char *key;
        const char *cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const Case &c : cases) {
        const std::string key = fromHex(c.key);
        AES aes;
        // No IV: a single encryptBlock call does not chain. The key length follows the vector, 16,
        // 24 or 32 bytes.
        aes.makeKey(key.data(), nullptr, static_cast<int>(key.size()), 16);
        std::string out(16, '\0');
        aes.encryptBlock(plain.data(), &out[0]);
        EXPECT_EQ(toHex(out), c.cipher) << "key bits " << key.size() * 8;
    }
}

// Wider Rijndael blocks have no OpenSSL counterpart: check they run deterministically
// and change the data; then the documented refusals.
TEST(AesTest, RijndaelWideBlocksAndRefusals)
{
    const std::string key(32, '\x01');
    // Block lengths 24 and 32 are Rijndael sizes without an OpenSSL counterpart.
    for (int blockLength : {24, 32}) {
        std::string in(static_cast<size_t>(blockLength), '\x02');
        std::string a(in.size(), '\0'), b(in.size(), '\0');
        AES first, second;
        first.makeKey(key.data(), nullptr, 32, blockLength);
        second.makeKey(key.data(), nullptr, 32, blockLength);
        first.encrypt(in.data(), &a[0], in.size(), AES::ECB);
        second.encrypt(in.data(), &b[0], in.size(), AES::ECB);
        // Two separately keyed instances must agree, so nothing but key and input affects the
        // result.
        EXPECT_EQ(a, b);
        EXPECT_NE(a, in);
    }
    // Before makeKey, for bad lengths and for partial blocks nothing is written.
    std::string out(16, 'o');
    AES fresh;
    fresh.encrypt("0123456789abcdef", &out[0], 16, AES::ECB);
    EXPECT_EQ(out, std::string(16, 'o'));
    // A 20-byte key is not a permitted length, so the following encrypt still writes nothing.
    fresh.makeKey(key.data(), nullptr, 20, 16);
    fresh.encrypt("0123456789abcdef", &out[0], 16, AES::ECB);
    EXPECT_EQ(out, std::string(16, 'o'));
    fresh.makeKey(key.data(), nullptr, 16, 16);
    // 15 bytes is not a whole 16-byte block, so nothing is written even with a valid key.
    fresh.encrypt("0123456789abcdef", &out[0], 15, AES::ECB);
    EXPECT_EQ(out, std::string(16, 'o'));
}

} // namespace
