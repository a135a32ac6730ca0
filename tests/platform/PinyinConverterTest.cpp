// Pinyin keys: the generated table beside the executable, and hand-made tables for the
// bounds of every lookup.
#include "halvex/core/AppPaths.h"
#include "halvex/platform/PinyinConverter.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::wstring w(const QString &s)
{
    return s.toStdWString();
}

void putU32(QByteArray &out, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        out.append(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// A table file from offsets and a spelling area.
QString writeTable(const QTemporaryDir &dir, const char *name, uint32_t count, const std::vector<uint32_t> &offsets,
                   const QByteArray &blob, int truncateTo = -1)
{
    QByteArray data;
    putU32(data, count);
    putU32(data, static_cast<uint32_t>(blob.size()));
    for (uint32_t offset : offsets)
        putU32(data, offset);
    data.append(blob);
    if (truncateTo >= 0)
        data.truncate(truncateTo);
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return QString();
    return path;
}

TEST(PinyinConverterTest, GeneratedTableGivesKeys)
{
    PinyinConverter &pinyin = PinyinConverter::instance();
    ASSERT_TRUE(pinyin.loaded()) << "no table at " << appDirPath().toStdString();
    struct Case {
        const char *text;
        const char *full;
        const char *initials;
    };
    const Case cases[] = {
        {"上海12", "shanghai12", "sh12"},
        {"Cam-07 front", "Cam-07 front", "Cam-07 front"},
        {"", "", ""},
        {"绿女", "lvnv", "ln"},          // u-umlaut written v
        {"长城", "zhangcheng", "zc"},    // the first reading, tone marks folded
        {"北京王府井店", "beijingwangfujingdian", "bjwfjd"},
        // Neither ASCII nor in the table: kept unchanged, not cut to their low byte.
        {"é한ｶ😀㐀", "é한ｶ😀㐀", "é한ｶ😀㐀"},
        {"店é", "diané", "dé"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(pinyin.fullSpelling(w(text)), QString::fromUtf8(c.full));
        EXPECT_EQ(pinyin.initials(w(text)), QString::fromUtf8(c.initials));
    }
}

TEST(PinyinConverterTest, UnloadedTablesGiveEmptyKeys)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::vector<uint32_t> full(20902, 0);
    struct Case {
        const char *name;
        QString path;
    };
    const Case cases[] = {
        {"missing file", dir.filePath(QStringLiteral("absent.bin"))},
        {"count 20902, ends inside the offsets", writeTable(dir, "short.bin", 20902, full, QByteArray("a\0", 2), 8 + 4 * 100)},
        {"ends inside the spelling area", writeTable(dir, "blob.bin", 20902, full, QByteArray("abc\0", 4), 8 + 4 * 20902 + 2)},
        {"header only", writeTable(dir, "header.bin", 20902, {}, QByteArray(), 8)},
        {"shorter than a header", writeTable(dir, "tiny.bin", 1, {}, QByteArray(), 5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.path.isEmpty());
        PinyinConverter pinyin(c.path);
        EXPECT_FALSE(pinyin.loaded());
        EXPECT_EQ(pinyin.fullSpelling(w(QStringLiteral("上海12"))), QString());
        EXPECT_EQ(pinyin.initials(w(QStringLiteral("abc"))), QString());
    }
}

TEST(PinyinConverterTest, LookupsStayInsideTheTable)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Entries: 一 "yi", 丁 empty, 丂 offset beyond the area, 七 a spelling cut off by the
    // end of the area (no NUL). 万 and later are beyond count.
    const QByteArray blob("\0yi\0kao", 7);
    const QString path = writeTable(dir, "small.bin", 4, {1, 0, 1000, 4}, blob);
    ASSERT_FALSE(path.isEmpty());
    PinyinConverter pinyin(path);
    ASSERT_TRUE(pinyin.loaded());
    struct Case {
        const char *text;
        const char *full;
        const char *initials;
    };
    const Case cases[] = {
        {"一", "yi", "y"},
        {"丁x", "x", "x"},          // an empty spelling adds nothing
        {"丂", "丂", "丂"},          // offset outside the area: kept as it is
        {"七", "kao", "k"},          // bounded by the end of the area
        {"万1", "万1", "万1"},       // index not below count: kept as it is
        {"龥", "龥", "龥"},          // last character of the range, beyond count
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(pinyin.fullSpelling(w(text)), QString::fromUtf8(c.full));
        EXPECT_EQ(pinyin.initials(w(text)), QString::fromUtf8(c.initials));
    }
}

} // namespace
