// In-process behaviour: runtime flags, whole-file read and write, fonts, the message box
// and the dump names.
#include "halvex/core/QtEnvironment.h"
#include "halvex/core/Runtime.h"
#include "halvex/core/SingleInstance.h"
#include "halvex/core/os/CrashHandler.h"
#include "halvex/core/os/OsPaths.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <ostream>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- runtime flags ----

TEST(RuntimeFlagTest, AbsentKeyIsEmptyAndSetReplaces)
{
    // Runtime flags live for the whole process, so this test relies on "Restart" not having been
    // set earlier in it; an absent key reads as an empty string.
    EXPECT_TRUE(getRuntimeFlag(QStringLiteral("Restart")).isEmpty());
    setRuntimeFlag(QStringLiteral("Restart"), QStringLiteral("true"));
    setRuntimeFlag(QStringLiteral("Other"), QStringLiteral("x"));
    EXPECT_EQ(getRuntimeFlag(QStringLiteral("Restart")), QStringLiteral("true"));
    // Setting a key to an empty string makes it read as absent again, and the check on "Other"
    // below shows that clearing one key leaves the others untouched.
    setRuntimeFlag(QStringLiteral("Restart"), QString());
    EXPECT_TRUE(getRuntimeFlag(QStringLiteral("Restart")).isEmpty());
    EXPECT_EQ(getRuntimeFlag(QStringLiteral("Other")), QStringLiteral("x"));
}

// ---- files ----

// Collects Qt's warning messages while alive.
class WarningCapture
{
public:
    // Keeps the handler that was installed before so the destructor can put it back once the
    // capture ends.
    WarningCapture() { previous_ = qInstallMessageHandler(&WarningCapture::handle); }
    ~WarningCapture() { qInstallMessageHandler(previous_); }

    // Swaps the shared list for an empty one under the lock, so each message is handed out once
    // and a later call sees only warnings raised after this one.
    static QStringList take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        QStringList out;
        out.swap(messages_);
        return out;
    }
    // Drains every collected warning even when the first one matches, so a second call for the
    // same warning finds nothing.
    static bool contains(const QString &text)
    {
        for (const QString &message : take())
            if (message.contains(text))
                return true;
        return false;
    }

private:
    // Messages of other types are dropped without reaching the previous handler, so other output
    // is silent while a capture is alive.
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (type != QtWarningMsg)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.append(text);
    }

    QtMessageHandler previous_ = nullptr;
    // The list is static because a Qt message handler is a plain function pointer with no object
    // to hold state; the mutex covers warnings raised on other threads.
    static std::mutex mutex_;
    static QStringList messages_; // guarded by mutex_
};
std::mutex WarningCapture::mutex_;
QStringList WarningCapture::messages_;

class FileTest : public ::testing::Test
{
protected:
    // Stops the test if the temporary folder could not be made, since every path below is built
    // inside it.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString path(const QString &name) const { return dir_.path() + QLatin1Char('/') + name; }
    // Entries of the folder, so left-over temporary files show up.
    QStringList entries() const
    {
        // Includes hidden entries and sorts by name, so a temporary file left next to the target
        // shows up in the exact-list comparisons.
        return QDir(dir_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }
    static QByteArray contentOf(const QString &file)
    {
        QFile f(file);
        // An unreadable file yields a placeholder that no test writes, so a failed open can never
        // pass as matching content.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }

    QTemporaryDir dir_;
    // As a member, the capture is installed for each FileTest fixture and removed when the fixture
    // is destroyed.
    WarningCapture warnings_;
};

TEST_F(FileTest, EmptyWriteLeavesEmptyFile)
{
    EXPECT_TRUE(writeFile(path("empty.json"), QByteArray()));
    ASSERT_TRUE(QFileInfo::exists(path("empty.json")));
    EXPECT_EQ(QFileInfo(path("empty.json")).size(), 0);
    EXPECT_EQ(entries(), QStringList{"empty.json"});
}

TEST_F(FileTest, WriteReplacesAndReadReturnsEverything)
{
    // 300 KiB with a zero byte at index 12345 checks that reading neither stops at a null byte nor
    // cuts the data at some buffer size.
    QByteArray big(300 * 1024, 'x');
    big[12345] = '\0';
    ASSERT_TRUE(writeFile(path("a.json"), QByteArray("a much longer first content")));
    ASSERT_TRUE(writeFile(path("a.json"), big));
    EXPECT_EQ(readFile(path("a.json")), big);
    EXPECT_EQ(entries(), QStringList{"a.json"});
}

TEST_F(FileTest, AppendAddsToTheEnd)
{
    ASSERT_TRUE(writeFile(path("log.txt"), QByteArray("one\n")));
    // The second call passes a bare Append on a file that does not exist yet, so it shows that
    // Append alone also creates the file.
    EXPECT_TRUE(writeFile(path("log.txt"), QByteArray("two\n"), QIODevice::WriteOnly | QIODevice::Append));
    EXPECT_TRUE(writeFile(path("new.txt"), QByteArray("first\n"), QIODevice::Append));
    EXPECT_EQ(contentOf(path("log.txt")), QByteArray("one\ntwo\n"));
    EXPECT_EQ(contentOf(path("new.txt")), QByteArray("first\n"));
}

// Files the program creates hold account data: owner-only, through either write path. A
// file that already exists keeps the mode its owner gave it.
TEST_F(FileTest, CreatedFilesAreOwnerOnlyExistingKeepTheirMode)
{
    const auto modeOf = [](const QString &file) {
        struct stat st {};
        // Keeps the permission, setuid, setgid and sticky bits; a failed stat returns 01000, which
        // can equal neither 0600 nor 0644.
        return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_mode & 07777 : 01000;
    };
    const QIODevice::OpenMode append = QIODevice::WriteOnly | QIODevice::Append;
    ASSERT_TRUE(writeFile(path("replaced.json"), QByteArray("{}")));
    ASSERT_TRUE(writeFile(path("appended.txt"), QByteArray("one\n"), append));
    EXPECT_EQ(modeOf(path("replaced.json")), 0600u);
    EXPECT_EQ(modeOf(path("appended.txt")), 0600u);

    for (const QString &name : {QStringLiteral("shared.json"), QStringLiteral("shared.txt")}) {
        // Each file is created empty and then widened to 0644, so the writes below meet an
        // existing file whose mode differs from the owner-only default.
        ASSERT_TRUE(QFile(path(name)).open(QIODevice::WriteOnly));
        ASSERT_EQ(::chmod(QFile::encodeName(path(name)).constData(), 0644), 0);
    }
    ASSERT_TRUE(writeFile(path("shared.json"), QByteArray("{\"a\":1}")));
    ASSERT_TRUE(writeFile(path("shared.txt"), QByteArray("two\n"), append));
    EXPECT_EQ(modeOf(path("shared.json")), 0644u);
    EXPECT_EQ(modeOf(path("shared.txt")), 0644u);
}

TEST_F(FileTest, UnopenableTargetsFailWithWarning)
{
    ASSERT_TRUE(QDir().mkpath(path("folder")));
    // One target lies in a folder that does not exist and the other is a folder itself; neither
    // can be opened as a file.
    const QString targets[] = {path("missing/a.json"), path("folder")};
    for (const QString &target : targets) {
        SCOPED_TRACE(target.toStdString());
        for (QIODevice::OpenMode mode : {QIODevice::OpenMode(QIODevice::WriteOnly), QIODevice::OpenMode(QIODevice::Append)}) {
            EXPECT_FALSE(writeFile(target, QByteArray("data"), mode));
            // contains drains the capture, so each pass checks for a warning raised by that very
            // write.
            EXPECT_TRUE(WarningCapture::contains(QStringLiteral("Failed to open file for writing:")));
        }
    }
    // A failed write must not create the missing parent folder along the way.
    EXPECT_FALSE(QFileInfo::exists(path("missing")));
    EXPECT_TRUE(QFileInfo(path("folder")).isDir());
    EXPECT_EQ(entries(), QStringList{"folder"});
}

TEST_F(FileTest, ReadOfMissingFileIsEmptyWithWarning)
{
    EXPECT_TRUE(readFile(path("absent.json")).isEmpty());
    EXPECT_TRUE(WarningCapture::contains(QStringLiteral("Failed to open file for reading:")));
}

// A write that cannot complete leaves the previous content in place. The file-size limit
// makes the disk "full" even for root (folder permissions do not stop root); a write of
// 8 KiB fails only when the buffered data is committed, a larger one already in write().
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // Saves the limits for the destructor and lowers only the soft limit, keeping the hard
        // one, which a process may do without privileges.
        getrlimit(RLIMIT_FSIZE, &saved_);
        // Going past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN); // EFBIG instead of the signal
        rlimit limit{bytes, saved_.rlim_max};
        ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = SIG_DFL;
    bool ok_ = false;
};

TEST_F(FileTest, FailedWriteKeepsPreviousContent)
{
    const QByteArray old("previous content");
    ASSERT_TRUE(writeFile(path("keep.json"), old));
    // Both sizes are larger than the 4096-byte limit; each one reaches a different one of the two
    // failure points described above.
    for (int size : {8 * 1024, 1024 * 1024}) {
        SCOPED_TRACE(size);
        bool written = true;
        {
            FileSizeLimit limit(4096);
            ASSERT_TRUE(limit.ok());
            written = writeFile(path("keep.json"), QByteArray(size, 'n'));
        }
        EXPECT_FALSE(written);
        EXPECT_EQ(contentOf(path("keep.json")), old);
        EXPECT_EQ(entries(), QStringList{"keep.json"});
        // take also empties the capture, so the next pass sees only its own warnings.
        EXPECT_FALSE(WarningCapture::take().isEmpty());
    }
}

// ---- fonts ----

const char kDebianFont[] = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
const char kFamily[] = "WenQuanYi Micro Hei";

struct FontCase {
    const char *name;
    const char *path;
    const char *requested;
    const char *expectedFamily; // nullptr: a default QFont
};

// gtest finds this by argument-dependent lookup and prints the case name instead of the struct's
// raw bytes.
void PrintTo(const FontCase &c, std::ostream *out)
{
    *out << c.name;
}

class LoadFontTest : public ::testing::TestWithParam<FontCase>
{
};

TEST_P(LoadFontTest, ReturnsFamilyOrDefault)
{
    const FontCase &c = GetParam();
    // Compares pointers, not text: only cases built from kDebianFont itself are skipped when the
    // font is missing, while the missing-file and not-a-font cases still run.
    if (c.path == kDebianFont && !QFileInfo::exists(QString::fromLatin1(kDebianFont)))
        GTEST_SKIP() << "fonts-wqy-microhei is not installed";
    const QFont font = loadFont(QString::fromLatin1(c.path), QString::fromLatin1(c.requested));
    // A null expected family means loadFont must give back a default QFont, compared whole rather
    // than by family.
    if (c.expectedFamily)
        EXPECT_EQ(font.family(), QString::fromLatin1(c.expectedFamily));
    else
        EXPECT_EQ(font, QFont());
}

// The name generator uses each case's name field as the test name, so names must be unique and
// valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Fonts, LoadFontTest,
    ::testing::Values(FontCase{"InstalledFamily", kDebianFont, kFamily, kFamily},
                      // Not among the installed families: the file is registered and its
                      // first family wins over the requested name.
                      FontCase{"FamilyFromFile", kDebianFont, "Requested Family Nobody Has", kFamily},
                      FontCase{"MissingFile", "/nonexistent/font.ttc", "Requested Family Nobody Has", nullptr},
                      FontCase{"NotAFont", "/etc/hostname", "Requested Family Nobody Has", nullptr}),
    [](const ::testing::TestParamInfo<FontCase> &info) { return std::string(info.param.name); });

TEST(ApplicationFontTest, SetsEmbeddedFamilyAtPixelSize)
{
    // The application font is restored right after it is read, so later tests see the old font
    // even if an expectation below fails.
    const QFont saved = QApplication::font();
    setApplicationFont(14);
    const QFont font = QApplication::font();
    QApplication::setFont(saved);
    // The family is checked only when the font file is installed; size, antialiasing and hinting
    // are checked in every case.
    if (QFileInfo::exists(QString::fromLatin1(kDebianFont))) {
        EXPECT_EQ(font.family(), QString::fromLatin1(kFamily));
    }
    EXPECT_EQ(font.pixelSize(), 14);
    // Masked because the strategy may combine other flags with PreferAntialias.
    EXPECT_EQ(font.styleStrategy() & QFont::PreferAntialias, QFont::PreferAntialias);
    EXPECT_EQ(font.hintingPreference(), QFont::PreferDefaultHinting);
}

// ---- message box ----

// What the box showed, read once it is up.
struct BoxSeen {
    bool found = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
};

// Polls every 50 ms on the event loop that runs while showMessageBox blocks, for up to 400 retries
// (about 20 seconds), since the box cannot be inspected from the test after it closes.
void watchBox(BoxSeen *seen, int triesLeft = 400)
{
    QTimer::singleShot(50, qApp, [seen, triesLeft] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            if (triesLeft > 0)
                watchBox(seen, triesLeft - 1); // not shown yet
            return;
        }
        // Every field is copied while the box is still up, because the pointer is not kept past
        // this callback.
        seen->found = true;
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->icon = box->icon();
        for (QAbstractButton *button : box->buttons())
            seen->buttons << button->text();
    });
}

TEST(MessageBoxTest, ClosesItselfAfterTimeout)
{
    BoxSeen seen;
    watchBox(&seen);
    QElapsedTimer elapsed;
    elapsed.start();
    showMessageBox(QStringLiteral("程序已运行, 软件将自动关闭!"), 1);
    // With a timeout of 1 the box must stay up at least 900 ms, leaving 100 ms of slack, and close
    // on its own well before 30 s.
    EXPECT_GE(elapsed.elapsed(), 900);
    EXPECT_LT(elapsed.elapsed(), 30000);
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.title, QStringLiteral("错误"));
    EXPECT_EQ(seen.text, QStringLiteral("程序已运行, 软件将自动关闭!"));
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttons, QStringList{QStringLiteral("确 定")});
}

// ---- dump names ----

// ---- the single-instance guard's key, per user ----

TEST(SingleInstanceKeyTest, OneKeyPerUserAndProgram)
{
    struct Start {
        const char *exe;
        const char *userId;
    };
    struct Case {
        const char *name;
        Start a;
        Start b;
        bool same;
    } const cases[] = {
        {"same user, same program", {"Halvex", "1000"}, {"Halvex", "1000"}, true},
        {"two users", {"Halvex", "1000"}, {"Halvex", "1001"}, false},
        {"root and a user", {"Halvex", "0"}, {"Halvex", "1000"}, false},
        {"ids that are prefixes of each other", {"Halvex", "100"}, {"Halvex", "1000"}, false},
        {"another program", {"Halvex", "1000"}, {"runtime_probe", "1000"}, false},
    };
    auto key = [](const Start &s) { return singleInstanceKey(QLatin1String(s.exe), QLatin1String(s.userId)); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both keys are printed on failure so a clash or an unexpected difference can be read from
        // the output.
        EXPECT_EQ(key(c.a) == key(c.b), c.same) << key(c.a).toStdString() << " / " << key(c.b).toStdString();
    }
    // userId must give the real user id in decimal, the same form as the ids in the cases above.
    EXPECT_EQ(os::userId(), QString::number(::getuid()));
}

struct DumpNameCase {
    int64_t unixSecs;
    // Offset from UTC in seconds; in the cases, a positive offset moves the printed time later.
    int64_t offsetSecs;
    const char *expected;
};

TEST(DumpNameTest, LocalDateAndTimeDigits)
{
    const DumpNameCase cases[] = {
        {0, 0, "1970_01_01_00_00_00.dmp"},
        {1772345109, 8 * 3600, "2026_03_01_14_05_09.dmp"},  // 06:05:09 UTC seen in UTC+8
        {1709251199, 0, "2024_02_29_23_59_59.dmp"},         // leap day
        {1704065400, 3600, "2024_01_01_00_30_00.dmp"},      // offset crosses the year
        {1709258400, -5 * 3600, "2024_02_29_21_00_00.dmp"}, // negative offset, back to the leap day
        {951825600, 0, "2000_02_29_12_00_00.dmp"},          // leap century
        {4107538800, 2 * 3600, "2100_03_01_01_00_00.dmp"},  // 2100 has no 29 February
        {-3600, 0, "1969_12_31_23_00_00.dmp"},
    };
    for (const DumpNameCase &c : cases) {
        // Each expected name is 23 characters, so the buffer sized by kDumpFileNameSize must also
        // hold the terminating null that EXPECT_STREQ needs.
        char name[os::kDumpFileNameSize];
        // Time and offset are passed as plain integers, so the cases run without touching the
        // process time zone.
        os::formatDumpFileName(c.unixSecs, c.offsetSecs, name);
        EXPECT_STREQ(name, c.expected) << c.unixSecs << " " << c.offsetSecs;
    }
}

} // namespace
