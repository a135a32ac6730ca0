#include "halvex/core/Runtime.h"

#include "halvex/core/AppPaths.h"
#include "halvex/core/SingleInstance.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSaveFile>

#include <mutex>

namespace {

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// The flags are meant for the GUI thread; the lock only makes a stray caller harmless.
struct RuntimeFlags {
    std::mutex mutex;
    // guarded by mutex
    QMap<QString, QString> values;
};

RuntimeFlags &runtimeFlags()
{
    static RuntimeFlags flags;
    return flags;
}

// Checks the outcome of a write on `file` (a QFile or QSaveFile already open).
bool writeAll(QFileDevice &file, const QString &path, const QByteArray &data)
{
    const qint64 written = data.isEmpty() ? 0 : file.write(data);
    if (written != data.size()) {
        qWarning() << "Failed to write all data to file:" << path << "expected:" << data.size()
                   << "written:" << written;
        return false;
    }
    return true;
}

} // namespace

QString getRuntimeFlag(const QString &key)
{
    RuntimeFlags &flags = runtimeFlags();
    std::lock_guard<std::mutex> lock(flags.mutex);
    return flags.values.value(key);
}

void setRuntimeFlag(const QString &key, const QString &value)
{
    RuntimeFlags &flags = runtimeFlags();
    std::lock_guard<std::mutex> lock(flags.mutex);
    flags.values.insert(key, value);
}

void restartApplication(const QString &argument)
{
    // The new instance takes the guard at start; holding it until our own exit would
    // make it give up while we are still cleaning up.
    releaseSingleInstance();
    QProcess::startDetached(appFilePath(), QStringList{argument});
}

QByteArray readFile(const QString &path, QIODevice::OpenMode openMode)
{
    QFile file(path);
    if (!file.open(openMode)) {
        qWarning() << "Failed to open file for reading:" << path << "error:" << file.errorString();
        return QByteArray();
    }
    return file.readAll();
}

bool writeFile(const QString &path, const QByteArray &data, QIODevice::OpenMode openMode)
{
    if (openMode & QIODevice::Append) {
        // Appending cannot go through a replacement file; the existing content stays
        // whatever happens, only the new tail may be partial.
        QFile file(path);
        const bool created = !file.exists();
        // Unbuffered, so the byte count of write() is what reached the file.
        if (!file.open(openMode | QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            qWarning() << "Failed to open file for writing:" << path << "error:" << file.errorString();
            return false;
        }
        if (created)
            file.setPermissions(kOwnerOnly);
        return writeAll(file, path, data);
    }

    QSaveFile file(path);
    // Unbuffered: QSaveFile only notices errors of its own write() calls; a failure while
    // flushing a buffer at commit() would go unseen and a truncated file would replace
    // the good one.
    const bool created = !QFileInfo::exists(path);
    if (!file.open(openMode | QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        qWarning() << "Failed to open file for writing:" << path << "error:" << file.errorString();
        return false;
    }
    // Set on the temporary file, so the name never appears with a wider mode.
    if (created)
        file.setPermissions(kOwnerOnly);
    if (!writeAll(file, path, data)) {
        file.cancelWriting(); // the temporary file is dropped, the old content stays
        return false;
    }
    if (!file.commit()) {
        qWarning() << "Failed to commit file:" << path << "error:" << file.errorString();
        return false;
    }
    return true;
}

std::string toLocalStdString(const QString &text)
{
    return text.toLocal8Bit().toStdString();
}

int64_t currentMSecs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

int64_t currentSecs()
{
    return currentMSecs() / 1000;
}
