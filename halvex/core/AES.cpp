/*
 * Implements the encryption direction of Rijndael. makeKey expands a 16-, 24- or 32-byte key into
 * round-key words and stores the starting chain block. encryptBlock runs the rounds over a 4-row,
 * column-major state, and encrypt walks a buffer block by block in ECB, CBC or CFB mode. makeKey
 * must succeed first: until then keyReady_ stays false and both encrypt methods return without
 * writing. chain_ is shared state that CBC and CFB update, so consecutive encrypt calls continue
 * one chained stream.
 */
#include "halvex/core/AES.h"

#include <algorithm>
#include <cstring>

namespace {

// The S-box of FIPS-197, figure 7.
const unsigned char kSBox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Round constants x^(i-1) in GF(2^8), enough for the longest schedule (16-byte keys and
// 32-byte blocks: 120 words, 29 constants).
const unsigned char kRcon[30] = {
    0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36, 0x6c, 0xd8, 0xab, 0x4d, 0x9a,
    0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4, 0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91,
};

// Multiplies by x in GF(2^8): shift left, and when the top bit falls out, reduce with 0x1b.
// Example: 0x57 gives 0xae; 0x80 gives 0x00 ^ 0x1b = 0x1b.
inline unsigned char xtime(unsigned char b)
{
    return static_cast<unsigned char>((b << 1) ^ ((b & 0x80) ? 0x1b : 0x00));
}

// Substitutes each of the word's four bytes through the S-box on its own, keeping byte positions.
inline uint32_t subWord(uint32_t w)
{
    return (uint32_t(kSBox[(w >> 24) & 0xff]) << 24) | (uint32_t(kSBox[(w >> 16) & 0xff]) << 16) |
           (uint32_t(kSBox[(w >> 8) & 0xff]) << 8) | uint32_t(kSBox[w & 0xff]);
}

inline bool validLength(int n)
{
    return n == 16 || n == 24 || n == 32;
}

// Left shift of row r for a block of nb columns (Rijndael's ShiftRows offsets).
inline int shiftOf(int row, int nb)
{
    // Only 8-column (32-byte) blocks use the offsets 1, 3 and 4; blocks of 4 or 6 columns shift
    // row r by r.
    if (nb == 8)
        return row == 1 ? 1 : (row == 2 ? 3 : 4);
    return row;
}

} // namespace

AES::~AES() = default;

void AES::makeKey(const char *key, const char *chain, int keyLength, int blockLength)
{
    // Rejected input leaves every member untouched, including a key set by an earlier call.
    if (!key || !validLength(keyLength) || !validLength(blockLength))
        return;
    keyLength_ = keyLength;
    blockLength_ = blockLength;
    const int nk = keyLength / 4;
    const int nb = blockLength / 4;
    // Example: a 16-byte key and block give 4 + 6 = 10 rounds; a 32-byte key or block gives 14,
    // which is kMaxRounds.
    rounds_ = std::max(nk, nb) + 6;
    // One nb-word key per round plus the initial whitening key; 16-byte blocks with 10 rounds give
    // 44 words, and the maximum 8 * 15 = 120 is the size of roundKeys_.
    const int words = nb * (rounds_ + 1);
    const auto *k = reinterpret_cast<const unsigned char *>(key);
    // Key bytes are packed big-endian, byte 0 in the top byte, which is the order encryptBlock
    // unpacks columns in.
    for (int i = 0; i < nk; ++i)
        roundKeys_[i] = (uint32_t(k[4 * i]) << 24) | (uint32_t(k[4 * i + 1]) << 16) |
                        (uint32_t(k[4 * i + 2]) << 8) | uint32_t(k[4 * i + 3]);
    for (int i = nk; i < words; ++i) {
        uint32_t temp = roundKeys_[i - 1];
        // Every nk-th word is rotated one byte left, substituted, and gets the round constant in
        // its top byte; i / nk - 1 indexes kRcon from 0. For nk = 8, the mid-key word (i % nk ==
        // 4) is only substituted.
        if (i % nk == 0)
            temp = subWord((temp << 8) | (temp >> 24)) ^ (uint32_t(kRcon[i / nk - 1]) << 24);
        else if (nk > 6 && i % nk == 4)
            temp = subWord(temp);
        roundKeys_[i] = roundKeys_[i - nk] ^ temp;
    }
    // Cleared first so that a null chain, or a block shorter than 32 bytes, leaves zeros behind
    // the copied bytes.
    std::memset(chain_, 0, sizeof(chain_));
    if (chain)
        std::memcpy(chain_, chain, static_cast<size_t>(blockLength));
    keyReady_ = true;
}

void AES::encryptBlock(const char *in, char *result)
{
    if (!keyReady_)
        return;
    const int nb = blockLength_ / 4;
    // s[row][column]: input byte 4c + r goes to row r of column c.
    unsigned char s[4][kMaxBlockWords];
    const auto *src = reinterpret_cast<const unsigned char *>(in);
    // The first AddRoundKey is fused with loading: row r takes byte r of word c.
    for (int c = 0; c < nb; ++c) {
        const uint32_t w = roundKeys_[c];
        for (int r = 0; r < 4; ++r)
            s[r][c] = static_cast<unsigned char>(src[4 * c + r] ^ (w >> (24 - 8 * r)));
    }
    for (int round = 1; round <= rounds_; ++round) {
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < nb; ++c)
                s[r][c] = kSBox[s[r][c]];
        // Row 0 never moves; the other rows rotate left through a copy, because writing s[r] in
        // place would overwrite bytes still to be read. Example: nb = 4, r = 1: the new column 0
        // takes the old column 1.
        for (int r = 1; r < 4; ++r) {
            unsigned char row[kMaxBlockWords];
            const int shift = shiftOf(r, nb);
            for (int c = 0; c < nb; ++c)
                row[c] = s[r][(c + shift) % nb];
            std::memcpy(s[r], row, static_cast<size_t>(nb));
        }
        // MixColumns is skipped in the last round. a0 ^ all ^ xtime(a0 ^ a1) expands to 2a0 ^ 3a1
        // ^ a2 ^ a3, the first row of the MixColumns matrix.
        if (round != rounds_) {
            for (int c = 0; c < nb; ++c) {
                const unsigned char a0 = s[0][c], a1 = s[1][c], a2 = s[2][c], a3 = s[3][c];
                const unsigned char all = a0 ^ a1 ^ a2 ^ a3;
                s[0][c] = a0 ^ all ^ xtime(a0 ^ a1);
                s[1][c] = a1 ^ all ^ xtime(a1 ^ a2);
                s[2][c] = a2 ^ all ^ xtime(a2 ^ a3);
                s[3][c] = a3 ^ all ^ xtime(a3 ^ a0);
            }
        }
        // AddRoundKey with words round*nb through round*nb + nb - 1.
        for (int c = 0; c < nb; ++c) {
            const uint32_t w = roundKeys_[round * nb + c];
            for (int r = 0; r < 4; ++r)
                s[r][c] ^= static_cast<unsigned char>(w >> (24 - 8 * r));
        }
    }
    // All of in was read into s before this first write, so in and result may be the same buffer.
    auto *dst = reinterpret_cast<unsigned char *>(result);
    for (int c = 0; c < nb; ++c)
        for (int r = 0; r < 4; ++r)
            dst[4 * c + r] = s[r][c];
}

void AES::xorBlock(char *block, const char *other) const
{
    // Before makeKey, blockLength_ is 0 and nothing changes.
    for (int i = 0; i < blockLength_; ++i)
        block[i] = static_cast<char>(block[i] ^ other[i]);
}

void AES::encrypt(const char *in, char *result, size_t n, int mode)
{
    // A partial block rejects the whole call; no byte of result is written.
    if (!keyReady_ || n == 0 || n % static_cast<size_t>(blockLength_) != 0)
        return;
    const size_t block = static_cast<size_t>(blockLength_);
    // 32 bytes is the largest block length.
    char buffer[32];
    char *chain = reinterpret_cast<char *>(chain_);
    for (size_t off = 0; off < n; off += block) {
        switch (mode) {
        // CBC XORs the chain into a copy of the plaintext, leaving in unchanged, and the
        // ciphertext becomes the next chain.
        case CBC:
            std::memcpy(buffer, in + off, block);
            xorBlock(buffer, chain);
            encryptBlock(buffer, result + off);
            std::memcpy(chain, result + off, block);
            break;
        // CFB encrypts the chain, then XORs in the plaintext; the ciphertext again becomes the
        // chain, so each block depends on all earlier ones.
        case CFB:
            encryptBlock(chain, buffer);
            xorBlock(buffer, in + off);
            std::memcpy(result + off, buffer, block);
            std::memcpy(chain, buffer, block);
            break;
        // ECB and any unknown mode value encrypt each block on its own and neither read nor change
        // the chain.
        default:
            encryptBlock(in + off, result + off);
            break;
        }
    }
}
