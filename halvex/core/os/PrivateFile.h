// Files and folders only their owner may read or write (credentials, keys, the login
// database, the log, the settings, crash reports: everything in the data folder).
#pragma once

#include <QByteArray>
#include <QString>

namespace os {

// Makes sure the file exists with owner-only permissions (0600 on POSIX): creates it
// empty when missing, tightens the permissions of an existing one. False when the file
// can neither be created nor changed. Any thread.
bool ensurePrivateFile(const QString &path);

// Creates a new owner-only file holding data; fails (false, nothing written) when the
// file already exists or cannot be written whole. Any thread.
bool createPrivateFile(const QString &path, const QByteArray &data);

// Creates one owner-only folder (0700) when it does not exist; a missing parent makes it
// fail. An existing folder keeps its permissions. False when the folder does not exist
// afterwards. Any thread.
bool makePrivateDir(const QString &path);

// Creates the folder and every missing parent owner-only (0700; the XDG base-directory
// rule for folders a program creates under $XDG_DATA_HOME), then tightens the folder
// itself to 0700. Parents that exist keep their permissions. False when the folder does
// not exist afterwards or cannot be tightened. Any thread.
bool makePrivatePath(const QString &path);

// Tightens everything below an existing folder: sub-folders to 0700, regular files to
// 0600 (group and other bits removed, nothing else changed). Symbolic links are neither
// followed nor changed, so a link to a shared folder stays shared; the walk stops at
// other file systems and 32 levels deep. The folder itself is left alone (see
// makePrivatePath). Any thread; meant for the start, before other threads write there.
void tightenTree(const QString &path);

} // namespace os
