// Pinyin search and sort keys of names, from the table "translation.bin" in the
// executable's folder (built from the Unihan readings; see tools/TranslationTableGen.cpp).
//
// Table, little-endian: count (u32), blobSize (u32), count offsets (u32) into the
// spelling area, then blobSize bytes of NUL-ended ASCII spellings. Entry i spells
// U+4E00 + i. Every index and offset is checked against the table before use.
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

// Thread rules: the table is loaded by the constructor and read-only afterwards, so any
// number of threads may convert at once; instance() is created once, thread-safely.
class PinyinConverter
{
public:
    static PinyinConverter &instance();

    // Loads the table at path; a missing, truncated or inconsistent file leaves the
    // converter unloaded (every key is then empty). Tests build their own converters.
    explicit PinyinConverter(const QString &path);

    PinyinConverter(const PinyinConverter &) = delete;
    PinyinConverter &operator=(const PinyinConverter &) = delete;

    bool loaded() const { return !offsets_.empty(); }

    // Full spelling: each character of U+4E00..U+9FA5 becomes its spelling; every other
    // character (ASCII, other scripts, characters whose entry lies outside the table) is
    // kept as it is. Empty for an empty text or an unloaded table.
    QString fullSpelling(const std::wstring &text) const;
    // Initials: as fullSpelling, but a table character gives only the first letter of its
    // spelling (nothing when it has none).
    QString initials(const std::wstring &text) const;

    // Both keys of a name, as the directory stores them.
    void keys(const QString &name, QString *full, QString *initials) const;

private:
    QString convert(const std::wstring &text, bool initialsOnly) const;
    // The spelling of a table character, or nullptr when its entry is outside the table.
    const char *spelling(uint32_t codePoint, size_t *length) const;

    // Set by the constructor only.
    std::vector<uint32_t> offsets_;
    std::vector<char> blob_;
};
