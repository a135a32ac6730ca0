// Files only their owner may read or write (credentials, keys, the login database).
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

} // namespace os
