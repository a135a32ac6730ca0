// Process-level helpers: runtime flags and the restart they trigger, whole-file read and
// write, the local 8-bit encoding and the wall clock.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <cstdint>
#include <string>

// In-memory flags of this process, empty at start. The only key in use is "Restart"
// (set by a logout, read after the event loop). Any thread may call these.
QString getRuntimeFlag(const QString &key);
void setRuntimeFlag(const QString &key, const QString &value);

// Starts a new, detached instance of the program (appFilePath()) with exactly one
// argument: "" after a logout, "AppCrash" after a crash. The single-instance guard is
// released first so the new instance can take it while this one is still shutting down.
// GUI thread only. A failing start starts nothing and reports nothing.
void restartApplication(const QString &argument);

// The whole content, or empty when the file cannot be opened (Qt's warning log says
// why). Any thread.
QByteArray readFile(const QString &path, QIODevice::OpenMode openMode = QIODevice::ReadOnly);

// Writes all of `data` and returns true only when every byte reached the file. Without
// QIODevice::Append in `openMode` the file is replaced atomically (temporary file in the
// same folder, then rename), so a failed write leaves the previous content untouched.
// With Append the bytes are added to the existing file in place. A file it creates is
// owner-only (0600: the program's files hold account data); an existing file keeps its
// mode. Failures go to Qt's warning log. Any thread.
bool writeFile(const QString &path, const QByteArray &data,
               QIODevice::OpenMode openMode = QIODevice::WriteOnly);

// `text` in the local 8-bit encoding (file names for C APIs). Any thread.
std::string toLocalStdString(const QString &text);

// Wall-clock milliseconds / seconds since 1970-01-01 UTC. Any thread.
int64_t currentMSecs();
int64_t currentSecs();
