// The licence document: the build puts it beside the executable, and the tool that
// makes it groups identical texts and refuses a package without a copyright file.
#include "halvex/windows/SettingWnd.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int pageCount(const QByteArray &pdf)
{
    // Counts page objects by the exact "/Type /Page\n" text, so a "/Type /Pages" entry is not
    // counted, because the byte after "Page" must be a newline.
    return pdf.count("/Type /Page\n");
}

class LicensePdfToolTest : public ::testing::Test {
protected:
    // Every test writes its package tree and its output PDFs inside this temporary directory,
    // which is removed with the fixture.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    void addPackage(const QString &name, const QByteArray &text)
    {
        ASSERT_TRUE(QDir().mkpath(dir_.filePath(QStringLiteral("doc/") + name)));
        QFile file(dir_.filePath(QStringLiteral("doc/") + name + QStringLiteral("/copyright")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    // Runs the tool; returns its exit code (-1 when it did not finish in 30 s).
    int run(const QString &out, const QStringList &packages)
    {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The offscreen platform lets the tool run without a display, and detect_leaks=0 keeps
        // sanitizer leak reports from altering the exit code being checked.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        tool.setProcessEnvironment(env);
        tool.start(QStringLiteral(HALVEX_LICENSE_PDF_TOOL),
                   QStringList{out, QStringLiteral("--doc-root"), dir_.filePath(QStringLiteral("doc"))} + packages);
        if (!tool.waitForFinished(30000)) {
            tool.kill();
            tool.waitForFinished(5000);
            return -1;
        }
        // A crash is reported as -1, like a timeout, so it can never match the 0, 1 or 2 the tests
        // expect.
        return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    }

    QTemporaryDir dir_;
};

TEST(LicensePdfTest, ShippedBesideTheExecutable)
{
    const QByteArray pdf = readAll(SettingWnd::licenseFilePath());
    // On failure the message shows the path that was looked up.
    ASSERT_FALSE(pdf.isEmpty()) << SettingWnd::licenseFilePath().toStdString();
    EXPECT_TRUE(pdf.startsWith("%PDF-"));
    EXPECT_GT(pageCount(pdf), 1);
}

TEST_F(LicensePdfToolTest, OneSectionPerDistinctText)
{
    // The first run lists two packages with identical text, which gives one section and two pages;
    // the second run has two distinct texts, which gives three pages.
    const QByteArray shared = QByteArray("Copyright: Example Project\nLicense: MIT\n").repeated(3);
    addPackage(QStringLiteral("libexample1"), shared);
    addPackage(QStringLiteral("libexample-dev"), shared);
    addPackage(QStringLiteral("libother1"), "Copyright: Other\nLicense: BSD-3-clause\n");
    const QString together = dir_.filePath(QStringLiteral("together.pdf"));
    const QString apart = dir_.filePath(QStringLiteral("apart.pdf"));
    ASSERT_EQ(run(together, {QStringLiteral("libexample1"), QStringLiteral("libexample-dev")}), 0);
    ASSERT_EQ(run(apart, {QStringLiteral("libexample1"), QStringLiteral("libother1")}), 0);
    const QByteArray a = readAll(together);
    const QByteArray b = readAll(apart);
    EXPECT_TRUE(a.startsWith("%PDF-"));
    // A title page, then a page per section.
    EXPECT_EQ(pageCount(a), 2);
    EXPECT_EQ(pageCount(b), 3);
}

TEST_F(LicensePdfToolTest, MissingCopyrightFileFails)
{
    addPackage(QStringLiteral("libexample1"), "Copyright: Example\n");
    const QString out = dir_.filePath(QStringLiteral("out.pdf"));
    EXPECT_EQ(run(out, {QStringLiteral("libexample1"), QStringLiteral("libmissing1")}), 1);
    EXPECT_FALSE(QFile::exists(out));
    EXPECT_EQ(run(out, {}), 2);
}

} // namespace
