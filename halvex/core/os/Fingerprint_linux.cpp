/*
 * Reads machine identifiers from the Linux system for a device fingerprint. Each function reads
 * its own sources (id files, the root device, statfs, statx, the host name) and returns an empty
 * string when they fail, so they share no state and can be called in any order. The volume serial
 * prefers the UUID found by matching /dev/disk/by-uuid entries to the device of "/", and falls
 * back on the file-system id only when no entry matches.
 */
#include "halvex/core/os/Fingerprint.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace os {

namespace {
// Returns the first line of the file, read with a 256-byte bound, with surrounding whitespace cut;
// empty when the file cannot be opened.
QString firstLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readLine(256)).trimmed();
}

// The UUID link under /dev/disk/by-uuid whose device is the one "/" lives on.
QString rootFsUuid()
{
    struct stat root {};
    if (::stat("/", &root) != 0)
        return QString();
    const QDir dir(QStringLiteral("/dev/disk/by-uuid"));
    // The by-uuid entries are links to device nodes, so System is listed alongside Files to
    // include them.
    const QFileInfoList links = dir.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    for (const QFileInfo &link : links) {
        struct stat dev {};
        // stat follows the link, so dev describes the block device it names; its st_rdev equals
        // the st_dev of "/" when that device holds the root file system.
        if (::stat(QFile::encodeName(link.absoluteFilePath()).constData(), &dev) != 0)
            continue;
        if (S_ISBLK(dev.st_mode) && dev.st_rdev == root.st_dev)
            return link.fileName();
    }
    return QString();
}
} // namespace

QString machineGuid()
{
    QString id = firstLine(QStringLiteral("/etc/machine-id"));
    if (id.isEmpty())
        id = firstLine(QStringLiteral("/var/lib/dbus/machine-id"));
    id.remove(QLatin1Char('{')).remove(QLatin1Char('}'));
    return id.toLower();
}

QString systemVolumeSerial()
{
    QString uuid = rootFsUuid();
    if (!uuid.isEmpty())
        return uuid.remove(QLatin1Char('-')).toUpper();
    struct statfs fs {};
    if (::statfs("/", &fs) != 0)
        return QString();
    // f_fsid is copied out as two ints, a layout the static_assert pins to its size; an all-zero
    // id counts as no id.
    int parts[2] = {};
    static_assert(sizeof(parts) == sizeof(fs.f_fsid), "fsid is two ints");
    std::memcpy(parts, &fs.f_fsid, sizeof(parts));
    if (parts[0] == 0 && parts[1] == 0)
        return QString();
    // Each half becomes 8 zero-padded hexadecimal digits, e.g. 0x1a2b and 0x3 give
    // 00001A2B00000003.
    return QStringLiteral("%1%2")
        .arg(static_cast<uint>(parts[0]), 8, 16, QLatin1Char('0'))
        .arg(static_cast<uint>(parts[1]), 8, 16, QLatin1Char('0'))
        .toUpper();
}

QString installDate()
{
    struct statx sx {};
    // Birth time needs statx; a file system that does not record it leaves STATX_BTIME out of
    // stx_mask, and a time at or before 1970 counts as absent too.
    if (::statx(AT_FDCWD, "/", 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME) ||
        sx.stx_btime.tv_sec <= 0)
        return QString();
    return QString::number(static_cast<qint64>(sx.stx_btime.tv_sec));
}

QString computerName()
{
    char name[256] = {};
    // One byte is held back from gethostname so the zeroed buffer stays terminated even when the
    // name is cut.
    if (::gethostname(name, sizeof(name) - 1) != 0)
        return QString();
    return QString::fromLocal8Bit(name).left(15).toLower();
}

QString productId()
{
    return QString();
}

} // namespace os
