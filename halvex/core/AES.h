// Table-driven Rijndael encryptor: keys and blocks of 16, 24 or 32 bytes; with 16-byte
// blocks it is AES (FIPS-197). Encryption only: the login-password encoding needs no
// decryption on this side.
#pragma once

#include <cstddef>
#include <cstdint>

class AES
{
public:
    enum Mode { ECB = 0, CBC = 1, CFB = 2 };

    AES() = default;
    virtual ~AES();

    // Sets up the round keys from key (keyLength bytes) and copies chain (blockLength
    // bytes; may be null for all zeros) as the initial chain. Does nothing when key is
    // null or a length is not 16, 24 or 32.
    void makeKey(const char *key, const char *chain, int keyLength = 16, int blockLength = 16);

    // Encrypts n bytes from in to result in the given mode (ECB, CBC or CFB); in and
    // result may be the same buffer. Does nothing before makeKey, for n == 0 or for an n
    // that is not a multiple of the block length. CBC and CFB advance the chain.
    void encrypt(const char *in, char *result, size_t n, int mode = ECB);

    // One block of blockLength bytes.
    void encryptBlock(const char *in, char *result);
    // block ^= other over one block.
    void xorBlock(char *block, const char *other) const;

    int blockLength() const { return blockLength_; }

private:
    static constexpr int kMaxRounds = 14;
    static constexpr int kMaxBlockWords = 8;

    bool keyReady_ = false;
    // Round keys, one 32-bit word per column (byte 0 of the column in the top byte).
    uint32_t roundKeys_[(kMaxRounds + 1) * kMaxBlockWords] = {};
    int keyLength_ = 0;
    int blockLength_ = 0;
    int rounds_ = 0;
    unsigned char chain_[32] = {};
};
