// Build-time generator of "translation.bin", the pinyin table PinyinConverter reads.
//
// Input: Unihan_Readings.txt (decompressed), lines "U+XXXX<TAB>kMandarin<TAB>reading ...".
// Output, little-endian: count (u32), blobSize (u32), count offsets (u32 each) into the
// spelling area, then the spelling area of NUL-ended ASCII spellings. One entry per code
// point U+4E00..U+9FA5; the first kMandarin reading counts, tone marks are folded to plain
// ASCII letters and u-umlaut is written "v". Code points without a reading share one empty
// spelling at offset 0.
//
// Usage: TranslationTableGen <Unihan_Readings.txt> <translation.bin>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kFirst = 0x4E00;
constexpr uint32_t kLast = 0x9FA5;

// Decodes one UTF-8 sequence at s[i]; advances i. Returns 0xFFFD on malformed input.
uint32_t nextCodePoint(const std::string &s, size_t &i)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
        ++i;
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    ++i;
    for (int k = 0; k < extra; ++k, ++i) {
        if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80)
            return 0xFFFD;
        cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    }
    return cp;
}

// The ASCII letter a toned or umlauted pinyin letter stands for; 0 when unknown.
char foldLetter(uint32_t cp)
{
    if (cp < 0x80)
        return (cp >= 'a' && cp <= 'z') ? static_cast<char>(cp) : (cp >= 'A' && cp <= 'Z') ? static_cast<char>(cp + 32) : 0;
    static const std::map<uint32_t, char> folds = {
        {0x00E0, 'a'}, {0x00E1, 'a'}, {0x0101, 'a'}, {0x01CE, 'a'},
        {0x00E8, 'e'}, {0x00E9, 'e'}, {0x0113, 'e'}, {0x011B, 'e'}, {0x00EA, 'e'},
        {0x1EBF, 'e'}, {0x1EC1, 'e'},
        {0x00EC, 'i'}, {0x00ED, 'i'}, {0x012B, 'i'}, {0x01D0, 'i'},
        {0x00F2, 'o'}, {0x00F3, 'o'}, {0x014D, 'o'}, {0x01D2, 'o'},
        {0x00F9, 'u'}, {0x00FA, 'u'}, {0x016B, 'u'}, {0x01D4, 'u'},
        {0x00FC, 'v'}, {0x01D6, 'v'}, {0x01D8, 'v'}, {0x01DA, 'v'}, {0x01DC, 'v'},
        {0x0144, 'n'}, {0x0148, 'n'}, {0x01F9, 'n'},
        {0x1E3F, 'm'},
    };
    const auto it = folds.find(cp);
    return it == folds.end() ? 0 : it->second;
}

std::string foldReading(const std::string &reading)
{
    std::string out;
    for (size_t i = 0; i < reading.size();) {
        const char c = foldLetter(nextCodePoint(reading, i));
        if (c != 0)
            out.push_back(c);
    }
    return out;
}

void putU32(std::vector<char> &out, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <Unihan_Readings.txt> <translation.bin>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const uint32_t count = kLast - kFirst + 1;
    std::vector<std::string> spellings(count);
    std::string line;
    size_t readings = 0;
    while (std::getline(in, line)) {
        if (line.compare(0, 2, "U+") != 0)
            continue;
        const size_t tab1 = line.find('\t');
        if (tab1 == std::string::npos)
            continue;
        const size_t tab2 = line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos || line.compare(tab1 + 1, tab2 - tab1 - 1, "kMandarin") != 0)
            continue;
        const uint32_t cp = static_cast<uint32_t>(std::strtoul(line.c_str() + 2, nullptr, 16));
        if (cp < kFirst || cp > kLast)
            continue;
        std::string value = line.substr(tab2 + 1);
        const size_t space = value.find_first_of(" \r");
        if (space != std::string::npos)
            value.resize(space);
        spellings[cp - kFirst] = foldReading(value);
        ++readings;
    }

    // Identical spellings share one place in the spelling area; offset 0 is the empty one.
    std::vector<char> blob(1, '\0');
    std::map<std::string, uint32_t> placed{{std::string(), 0}};
    std::vector<uint32_t> offsets(count);
    for (uint32_t i = 0; i < count; ++i) {
        const auto it = placed.find(spellings[i]);
        if (it != placed.end()) {
            offsets[i] = it->second;
            continue;
        }
        const uint32_t offset = static_cast<uint32_t>(blob.size());
        blob.insert(blob.end(), spellings[i].begin(), spellings[i].end());
        blob.push_back('\0');
        placed.emplace(spellings[i], offset);
        offsets[i] = offset;
    }

    std::vector<char> out;
    out.reserve(8 + 4 * count + blob.size());
    putU32(out, count);
    putU32(out, static_cast<uint32_t>(blob.size()));
    for (uint32_t offset : offsets)
        putU32(out, offset);
    out.insert(out.end(), blob.begin(), blob.end());

    const std::string tmp = std::string(argv[2]) + ".tmp";
    {
        std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
        if (!file.write(out.data(), static_cast<std::streamsize>(out.size()))) {
            std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0) {
        std::fprintf(stderr, "cannot rename %s\n", tmp.c_str());
        return 1;
    }
    std::printf("translation table: %u entries, %zu readings, %zu bytes of spellings\n", count, readings,
                blob.size());
    return readings == 0 ? 1 : 0;
}
