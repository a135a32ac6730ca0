// The data folder is the operator's alone: it holds the log (enterprise code, account,
// user id), the settings, the login database and crash reports with the process's memory
// map. Folders the program creates there are 0700, files 0600, and a folder an older
// version left open is tightened at the start.
#include "TestEnv.h"

#include "halvex/core/AppPaths.h"
#include "halvex/core/Setting.h"
#include "halvex/core/os/ProcessSetup.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

unsigned modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 01000;
}

void setMode(const QString &path, unsigned mode)
{
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}

// Every entry below root (links not followed) with its mode, relative names.
std::map<QString, unsigned> modesBelow(const QString &root)
{
    std::map<QString, unsigned> modes;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        modes[QDir(root).relativeFilePath(path)] = modeOf(path);
    }
    return modes;
}

class PrivateDataTest : public TempHomeTest
{
protected:
    QString data() const { return path("home/.local/share/Corvane/Halvex/"); }
};

TEST_F(PrivateDataTest, FreshFolderAndMissingParentsAreOwnerOnly)
{
    ASSERT_TRUE(secureDataFolder());
    EXPECT_EQ(modeOf(data()), 0700u);
    // Created by us, so private as the base-directory rule asks; the existing home is
    // not ours to change.
    for (const char *created : {"home/.local", "home/.local/share", "home/.local/share/Corvane"})
        EXPECT_EQ(modeOf(path(created)), 0700u) << created;
    ensureDir(data() + "Account/");
    EXPECT_EQ(modeOf(data() + "Account"), 0700u);
}

// An older version left folders 0755 and files 0644 (or worse); one start tightens all
// of it, but a link to a folder shared on purpose is neither followed nor changed.
TEST_F(PrivateDataTest, OldOpenFolderIsTightenedWithoutFollowingLinks)
{
    ASSERT_TRUE(QDir().mkpath(data() + "Log"));
    ASSERT_TRUE(QDir().mkpath(data() + "Account/acme/config"));
    ASSERT_TRUE(QDir().mkpath(path("shared/clips")));
    struct Old {
        const char *name;
        unsigned mode;
    };
    const Old files[] = {{"Log/app.log", 0644},     {"Log/app.3.log", 0666},
                         {"setting.ini", 0644},     {"2024_05_01_10_00_00.dmp", 0644},
                         {"Halvex.db", 0640},       {"Account/acme/config/videolist.json", 0604}};
    for (const Old &f : files) {
        ASSERT_TRUE(writeFile(data() + f.name, "old"));
        setMode(data() + f.name, f.mode);
    }
    for (const char *dir : {"", "Log", "Account", "Account/acme", "Account/acme/config"})
        setMode(data() + dir, 0755);
    ASSERT_TRUE(writeFile(path("shared/clips/a.mp4"), "clip"));
    setMode(path("shared"), 0755);
    setMode(path("shared/clips/a.mp4"), 0644);
    ASSERT_EQ(::symlink(QFile::encodeName(path("shared")).constData(),
                        QFile::encodeName(data() + "LocalVideo").constData()),
              0);

    ASSERT_TRUE(secureDataFolder());

    EXPECT_EQ(modeOf(data()), 0700u);
    for (const auto &entry : modesBelow(data())) {
        const QString full = data() + entry.first;
        if (QFileInfo(full).isSymLink())
            continue;
        EXPECT_EQ(entry.second, QFileInfo(full).isDir() ? 0700u : 0600u) << entry.first.toStdString();
    }
    EXPECT_EQ(modeOf(path("shared")), 0755u);
    EXPECT_EQ(modeOf(path("shared/clips/a.mp4")), 0644u);
    EXPECT_EQ(readFile(data() + "setting.ini"), QByteArray("old"));  // content untouched
}

TEST_F(PrivateDataTest, FolderThatCannotExistIsReported)
{
    ASSERT_TRUE(QDir().mkpath(path("home/.local/share")));
    ASSERT_TRUE(writeFile(path("home/.local/share/Corvane"), "a file where a folder belongs"));
    EXPECT_FALSE(secureDataFolder());
}

// setting.ini: a new file and an old open one both end owner-only, also after Qt has
// replaced the file on save.
TEST_F(PrivateDataTest, SettingsFileIsOwnerOnly)
{
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "old 0644 file" : "new file");
        const QString folder = path(existed ? "old/" : "new/");
        ASSERT_TRUE(QDir().mkpath(folder));
        if (existed) {
            ASSERT_TRUE(writeFile(folder + "setting.ini", "[setting]\nsmooth=1\n"));
            setMode(folder + "setting.ini", 0644);
        }
        Setting setting;
        setting.load(folder);
        if (existed) {
            EXPECT_EQ(modeOf(folder + "setting.ini"), 0600u);
        }
        setting.setHwDecode(true);
        setting.save();
        EXPECT_EQ(modeOf(folder + "setting.ini"), 0600u);
        EXPECT_EQ(modeOf(folder + "LocalImage"), 0700u);
        EXPECT_EQ(modeOf(folder + "LocalVideo"), 0700u);
        EXPECT_TRUE(readFile(folder + "setting.ini").contains("hwDecode=1"));
    }
}

// The process's file-creation mask for one test: the usual desktop one unless set.
class FileMask
{
public:
    explicit FileMask(mode_t mask) : saved_(::umask(mask)) {}
    ~FileMask() { ::umask(saved_); }

private:
    mode_t saved_;
};

// After the program's first call, whatever it writes is the owner's alone, however the
// file or folder is made (pictures, recordings and downloads go through all of these).
TEST_F(PrivateDataTest, WhatTheProgramCreatesAfterItsFirstCallIsOwnerOnly)
{
    const FileMask restore(022);
    os::restrictNewFilesToOwner();
    struct Case {
        const char *name;
        std::function<bool(const QString &)> create;
        unsigned mode;
    };
    const Case cases[] = {
        {"QFile", [](const QString &p) { return writeFile(p, "x"); }, 0600},
        {"QSaveFile",
         [](const QString &p) {
             QSaveFile f(p);
             return f.open(QIODevice::WriteOnly) && f.write("x") == 1 && f.commit();
         },
         0600},
        {"ofstream",
         [](const QString &p) {
             std::ofstream f(QFile::encodeName(p).constData());
             f << "x";
             return bool(f);
         },
         0600},
        {"QDir::mkpath", [](const QString &p) { return QDir().mkpath(p + "/inner"); }, 0700},
    };
    for (const Case &c : cases) {
        const QString target = path(QStringLiteral("made-by-") + c.name);
        ASSERT_TRUE(c.create(target)) << c.name;
        EXPECT_EQ(modeOf(target), c.mode) << c.name;
    }
}

// A peer that hangs up (the platform closing its TLS connection first) fails the write
// with EPIPE; the process goes on. The child starts with SIGPIPE at its default action.
TEST(ProcessSetupTest, WriteToAGonePeerFailsInsteadOfEndingTheProgram)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        os::ignoreBrokenPipes();
        int fds[2];
        if (::pipe(fds) != 0)
            ::_exit(3);
        ::close(fds[0]);
        const ssize_t n = ::write(fds[1], "x", 1);
        ::_exit(n < 0 && errno == EPIPE ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
