/*
 * Creates and tightens owner-only files and folders with POSIX calls on each path's native
 * file-name encoding. Files are opened with the owner-only mode and then fchmod-ed, because an
 * existing file keeps its mode on open. makePrivatePath makes folders one level at a time through
 * makePrivateDir. tightenTree opens the top folder and hands its descriptor to tightenAt, which
 * walks by descriptors relative to each parent, stays on the top folder's device and stops at
 * kMaxDepth.
 */
#include "halvex/core/os/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

namespace {

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;
// tightenAt runs with depths 0 to 31; folders at the last level are still tightened, but their
// entries are not read.
constexpr int kMaxDepth = 32;

// Removes the group and other bits of one entry of dirFd; dirs recurse. Entries are
// opened with O_NOFOLLOW, so a link swapped in for a folder is never followed.
void tightenAt(int dirFd, dev_t device, int depth)
{
    // fdopendir takes over dirFd only on success; on failure the descriptor is still open and is
    // closed here.
    DIR *dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    while (dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW reports links as links, so they match neither branch below and stay
        // unchanged; entries on another device, such as mount points, are skipped.
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != device)
            continue;
        if (S_ISREG(st.st_mode)) {
            // Only files with a group or other bit are changed; the owner bits stay, e.g. 0644
            // becomes 0600 and 0755 becomes 0700.
            if (st.st_mode & 077)
                ::fchmodat(::dirfd(dir), name, st.st_mode & 0700, 0);
        } else if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail when the name was replaced by a link after fstatat;
            // O_DIRECTORY makes it fail when it is no longer a folder.
            const int fd = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                continue;
            if (st.st_mode & 077)
                ::fchmod(fd, kPrivateDir);
            // The recursive call takes over fd and its closedir closes it; at the depth cap it is
            // closed here instead.
            if (depth + 1 < kMaxDepth)
                tightenAt(fd, device, depth + 1);
            else
                ::close(fd);
        }
    }
    ::closedir(dir);  // closes dirFd as well
}

} // namespace

bool ensurePrivateFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // Without O_TRUNC an existing file keeps its contents; the mode argument applies only on
    // creation, so fchmod sets the mode of an existing file.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, kPrivateFile);
    if (fd < 0)
        return false;
    const bool ok = ::fchmod(fd, kPrivateFile) == 0;
    ::close(fd);
    return ok;
}

bool createPrivateFile(const QString &path, const QByteArray &data)
{
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL fails when the path already exists, so the unlink below only ever removes a file this
    // call created.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFile);
    if (fd < 0)
        return false;
    qsizetype written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, static_cast<size_t>(data.size() - written));
        // EINTR retries the write; zero or any other error ends the loop with written short of the
        // size.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    // Success needs every byte written and fsync to succeed; otherwise the file is removed,
    // leaving no partial file behind.
    const bool ok = written == data.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok)
        ::unlink(native.constData());
    return ok;
}

bool makePrivateDir(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // mkdir's mode is narrowed by the umask, so a new folder gets at most 0700.
    if (::mkdir(native.constData(), kPrivateDir) == 0)
        return true;
    struct stat st {};
    // errno still holds mkdir's error here; an existing name that is not a folder counts as
    // failure.
    return errno == EEXIST && ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool makePrivatePath(const QString &path)
{
    // A relative path is made absolute first, and cleanPath drops . and .. parts, e.g. "a/../b"
    // under /home/u becomes /home/u/b.
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    // Walk down from the root creating what is missing; existing parents are not touched.
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;
    for (const QString &part : parts) {
        current += QLatin1Char('/') + part;
        if (!makePrivateDir(current))
            return false;
    }
    const QByteArray native = QFile::encodeName(clean);
    // The target folder is tightened even when it existed before the walk.
    return ::chmod(native.constData(), kPrivateDir) == 0;
}

void tightenTree(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // The top folder is opened without O_NOFOLLOW, so a link given as the path is followed; its
    // device bounds the walk.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    // tightenAt takes over fd and closes it.
    tightenAt(fd, st.st_dev, 0);
}

} // namespace os
