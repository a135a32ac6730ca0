#include "halvex/core/PathNames.h"

#include <QCryptographicHash>
#include <QStringList>

namespace {
// ext4 and NTFS allow 255 bytes (NTFS: UTF-16 units) per name; leave room for suffixes
// such as ".json" or ".tmp" that callers add to file names.
constexpr int kMaxBytes = 200;

bool mustEscape(unsigned char c)
{
    if (c < 0x20 || c == 0x7F)
        return true;
    switch (c) {
    case '/': case '\\': case '%': case '<': case '>': case ':': case '"': case '|': case '?': case '*':
        return true;
    default:
        return false;
    }
}

void appendEscaped(QByteArray &out, unsigned char c)
{
    static const char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

// "CON", "PRN", "AUX", "NUL", "COM1".."COM9", "LPT1".."LPT9", alone or before a dot,
// in any case.
bool isWindowsDeviceName(const QByteArray &utf8)
{
    const int dot = utf8.indexOf('.');
    const QByteArray stem = (dot < 0 ? utf8 : utf8.left(dot)).toUpper().trimmed();
    static const QList<QByteArray> kNames = {"CON", "PRN", "AUX", "NUL"};
    if (kNames.contains(stem))
        return true;
    return stem.size() == 4 && (stem.startsWith("COM") || stem.startsWith("LPT")) && stem[3] >= '1' &&
           stem[3] <= '9';
}

// Longest prefix of at most max bytes that does not split a UTF-8 sequence or an escape.
int cutPoint(const QByteArray &text, int max)
{
    int cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    // An escape is "%XY": never keep only part of one.
    for (int back = 1; back <= 2 && cut - back >= 0; ++back)
        if (text[cut - back] == '%')
            return cut - back;
    return cut;
}
} // namespace

QString safePathComponent(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    if (utf8.isEmpty())
        return QStringLiteral("%");
    if (utf8 == "." || utf8 == "..")
        return utf8 == "." ? QStringLiteral("%2E") : QStringLiteral("%2E%2E");

    const bool device = isWindowsDeviceName(utf8);
    QByteArray out;
    out.reserve(utf8.size() + 8);
    for (int i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const bool last = i == utf8.size() - 1;
        if (mustEscape(c) || (device && i == 0) || (last && (c == ' ' || c == '.')))
            appendEscaped(out, c);
        else
            out += static_cast<char>(c);
    }
    if (out.size() > kMaxBytes) {
        // The digest is of the whole escaped name, so cut names stay distinct.
        const QByteArray digest = QCryptographicHash::hash(out, QCryptographicHash::Sha256).toHex().left(16);
        out = out.left(cutPoint(out, kMaxBytes - 18)) + "%~" + digest;
    }
    return QString::fromUtf8(out);
}
