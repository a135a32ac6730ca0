/*
 * Maps the ideographs U+4E00..U+9FA5 to ASCII spellings from a binary table that the constructor
 * loads once into offsets_ and blob_. convert walks a wide string one code point at a time and
 * looks each ideograph up through spelling. It then appends the whole spelling, only its first
 * letter, or the character itself. keys runs both passes over one name.
 */
#include "halvex/platform/PinyinConverter.h"

#include "halvex/core/AppPaths.h"

#include <QFile>

#include <cstring>

namespace {

constexpr uint32_t kFirst = 0x4E00;
constexpr uint32_t kLast = 0x9FA5;

// Little-endian whatever the host: the bytes 01 02 00 00 give 0x0201.
uint32_t readU32(const char *p)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

// Code points beyond the BMP become a surrogate pair. Values past U+10FFFF, which a 32-bit wchar_t
// can carry, become U+FFFD.
void appendCodePoint(QString &out, uint32_t cp)
{
    if (cp <= 0xFFFF) {
        out.append(QChar(static_cast<ushort>(cp)));
    } else if (cp <= 0x10FFFF) {
        out.append(QChar(QChar::highSurrogate(cp)));
        out.append(QChar(QChar::lowSurrogate(cp)));
    } else {
        out.append(QChar(QChar::ReplacementCharacter));
    }
}

} // namespace

PinyinConverter &PinyinConverter::instance()
{
    static PinyinConverter converter(appDirPath() + QStringLiteral("translation.bin"));
    return converter;
}

PinyinConverter::PinyinConverter(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // The whole file is read and checked before anything is kept: a short file, or a
    // header that promises more than the file holds, leaves the converter unloaded.
    const QByteArray data = file.readAll();
    if (data.size() < 8)
        return;
    const uint32_t count = readU32(data.constData());
    const uint32_t blobSize = readU32(data.constData() + 4);
    // The sum is 64-bit so a huge count cannot wrap. Count 2 with blobSize 10 needs 8 + 8 + 10 =
    // 26 bytes.
    const uint64_t need = 8 + 4 * static_cast<uint64_t>(count) + blobSize;
    if (count == 0 || static_cast<uint64_t>(data.size()) < need)
        return;
    std::vector<uint32_t> offsets(count);
    const char *p = data.constData() + 8;
    for (uint32_t i = 0; i < count; ++i, p += 4)
        offsets[i] = readU32(p);
    blob_.assign(p, p + blobSize);
    offsets_ = std::move(offsets);
}

const char *PinyinConverter::spelling(uint32_t codePoint, size_t *length) const
{
    // Callers pass only table characters, so the index is at most 0x51A5. A table with fewer
    // entries gives nullptr for the characters past its end.
    const uint64_t index = codePoint - kFirst;
    if (index >= offsets_.size())
        return nullptr;
    const uint32_t offset = offsets_[index];
    // An offset at or past the end of the spelling area counts as no entry.
    if (offset >= blob_.size())
        return nullptr;
    const char *begin = blob_.data() + offset;
    const size_t room = blob_.size() - offset;
    // A spelling missing its NUL ends with the spelling area.
    const void *nul = std::memchr(begin, '\0', room);
    *length = nul ? static_cast<size_t>(static_cast<const char *>(nul) - begin) : room;
    return begin;
}

QString PinyinConverter::convert(const std::wstring &text, bool initialsOnly) const
{
    QString out;
    if (text.empty() || !loaded())
        return out;
    // A rough guess of four letters per character for full spellings and one for initials.
    out.reserve(static_cast<int>(text.size() * (initialsOnly ? 1 : 4)));
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = static_cast<uint32_t>(text[i]);
        // A 16-bit wchar_t carries characters beyond the BMP as surrogate pairs.
        if (sizeof(wchar_t) == 2 && QChar::isHighSurrogate(cp) && i + 1 < text.size() &&
            QChar::isLowSurrogate(static_cast<uint32_t>(text[i + 1]))) {
            cp = QChar::surrogateToUcs4(static_cast<ushort>(cp), static_cast<ushort>(text[i + 1]));
            ++i;
        }
        size_t length = 0;
        const char *s = (cp >= kFirst && cp <= kLast) ? spelling(cp, &length) : nullptr;
        if (!s) {
            appendCodePoint(out, cp);
            continue;
        }
        if (initialsOnly)
            length = length > 0 ? 1 : 0;
        out.append(QLatin1String(s, static_cast<int>(length)));
    }
    // Kept for the node's lifetime, tens of thousands of them: no room beyond the text.
    if (out.capacity() > out.size())
        out.squeeze();
    return out;
}

QString PinyinConverter::fullSpelling(const std::wstring &text) const
{
    return convert(text, false);
}

QString PinyinConverter::initials(const std::wstring &text) const
{
    return convert(text, true);
}

// The name is converted to std::wstring once and used for both keys. A null pointer skips that
// key.
void PinyinConverter::keys(const QString &name, QString *full, QString *initials) const
{
    const std::wstring text = name.toStdWString();
    if (full)
        *full = convert(text, false);
    if (initials)
        *initials = convert(text, true);
}
