// Enterprise codes and accounts become folder names: hostile texts must stay one folder
// inside their parent, and different texts must never share a folder.
#include "halvex/core/AppPaths.h"
#include "halvex/core/PathNames.h"
#include "halvex/platform/User.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <gtest/gtest.h>

namespace {

struct NameCase {
    QString text;
    QString expected;
};

// Each row pairs an input with the exact folder name expected. Unsafe characters become '%' plus
// two uppercase hex digits, so "a/b" gives "a%2Fb". A literal '%' is escaped too, so "a%2Fb" gives
// "a%252Fb" and cannot meet the escaped slash. An empty text gives "%". The first letter of "con",
// "NUL.txt" and "com1" is escaped, while "COM0" and "console" pass unchanged. A trailing dot or
// space is escaped, a leading space is not, and "..." keeps all but its last dot.
const NameCase kNames[] = {
    {QStringLiteral("demo"), QStringLiteral("demo")},
    {QStringLiteral("演示企业"), QStringLiteral("演示企业")},
    {QString(), QStringLiteral("%")},
    {QStringLiteral("."), QStringLiteral("%2E")},
    {QStringLiteral(".."), QStringLiteral("%2E%2E")},
    {QStringLiteral("../../etc"), QStringLiteral("..%2F..%2Fetc")},
    {QStringLiteral("a/b"), QStringLiteral("a%2Fb")},
    {QStringLiteral("a\\b"), QStringLiteral("a%5Cb")},
    {QStringLiteral("a%2Fb"), QStringLiteral("a%252Fb")},
    {QStringLiteral("x:y*?\"<>|"), QStringLiteral("x%3Ay%2A%3F%22%3C%3E%7C")},
    {QStringLiteral("tab\there\n"), QStringLiteral("tab%09here%0A")},
    {QString::fromUtf8("nul\x01\x7f", 5), QStringLiteral("nul%01%7F")},
    {QStringLiteral("con"), QStringLiteral("%63on")},
    {QStringLiteral("NUL.txt"), QStringLiteral("%4EUL.txt")},
    {QStringLiteral("com1"), QStringLiteral("%63om1")},
    {QStringLiteral("COM0"), QStringLiteral("COM0")},
    {QStringLiteral("console"), QStringLiteral("console")},
    {QStringLiteral("dot."), QStringLiteral("dot%2E")},
    {QStringLiteral("blank "), QStringLiteral("blank%20")},
    {QStringLiteral(" lead"), QStringLiteral(" lead")},
    {QStringLiteral("..."), QStringLiteral("..%2E")},
};

// Besides matching each row, the set catches any two rows that give the same name, so the escaping
// must map distinct inputs to distinct folders.
TEST(FolderNames, HostileTextsAreEscaped)
{
    QSet<QString> seen;
    for (const NameCase &c : kNames) {
        const QString got = safePathComponent(c.text);
        EXPECT_EQ(got, c.expected) << c.text.toStdString();
        EXPECT_FALSE(seen.contains(got)) << got.toStdString();
        seen.insert(got);
    }
}

TEST(FolderNames, LongTextsAreCutButStayDistinct)
{
    // a and b share their first 299 characters and differ only in the last one, which lies beyond
    // any cut. Different results therefore show that the cut name still depends on the dropped
    // part.
    const QString a = QString(300, QLatin1Char('a'));
    const QString b = QString(299, QLatin1Char('a')) + QLatin1Char('b');
    // 150 three-byte characters are 450 bytes plus the slash. A cut that split a character would
    // decode to U+FFFD, so the checks below prove the cut falls between whole characters.
    const QString wide = QString(150, QChar(0x4E2D)) + QStringLiteral("/");  // 3 bytes each
    for (const QString &text : {a, b, wide}) {
        const QString got = safePathComponent(text);
        EXPECT_LE(got.toUtf8().size(), 200);
        EXPECT_TRUE(got.contains(QStringLiteral("%~"))) << got.toStdString();
        EXPECT_FALSE(got.contains(QChar(0xFFFD)));  // no split UTF-8 sequence
        EXPECT_FALSE(got.contains(QLatin1Char('/')));
    }
    EXPECT_NE(safePathComponent(a), safePathComponent(b));
    // The same text must always give the same name, or an account's folder could not be found
    // again.
    EXPECT_EQ(safePathComponent(a), safePathComponent(a));
}

TEST(FolderNames, AccountFoldersStayInsideTheirEnterprise)
{
    // canonicalFilePath gives an empty string for a path that does not exist, so the root is
    // created first.
    QDir().mkpath(accountRootPath());
    const QString root = QFileInfo(accountRootPath()).canonicalFilePath() + QLatin1Char('/');
    const std::pair<QString, QString> accounts[] = {
        {QStringLiteral("demo"), QStringLiteral("admin")},
        {QStringLiteral(".."), QStringLiteral("..")},
        {QStringLiteral("a/b"), QStringLiteral("c")},
        {QStringLiteral("a"), QStringLiteral("b/c")},
        {QStringLiteral("a"), QStringLiteral("b%2Fc")},
        {QStringLiteral("../../outside"), QStringLiteral("x")},
        {QStringLiteral("e"), QStringLiteral("/abs")},
        {QStringLiteral("CON"), QStringLiteral("aux.json")},
    };
    QSet<QString> folders;
    for (const auto &entry : accounts) {
        SCOPED_TRACE(entry.first.toStdString() + " / " + entry.second.toStdString());
        User::instance()->setAccount(entry.first, entry.second);
        const QString dir = User::instance()->rootDir();
        ASSERT_TRUE(QDir(dir).exists());
        // Canonical paths resolve ".." and links. A name that escaped its folder would therefore
        // fail the prefix check or the count of '/' below.
        const QString canonical = QFileInfo(dir).canonicalFilePath();
        EXPECT_TRUE(canonical.startsWith(root)) << canonical.toStdString();
        // Exactly two levels below "Account/": the enterprise and the account.
        EXPECT_EQ(canonical.mid(root.size()).count(QLatin1Char('/')), 1) << canonical.toStdString();
        // The download, config and dump folders must lie under the account folder and exist once
        // asked for.
        for (const QString &sub : {User::instance()->downloadDir(), User::instance()->configDir(),
                                   User::instance()->dumpDir()}) {
            EXPECT_TRUE(sub.startsWith(dir));
            EXPECT_TRUE(QDir(sub).exists()) << sub.toStdString();
        }
        // Each pair must reach its own folder. For example, ("a","b/c") and ("a","b%2Fc") must
        // differ, and so must ("a/b","c").
        EXPECT_FALSE(folders.contains(canonical));
        folders.insert(canonical);
    }
}

} // namespace
