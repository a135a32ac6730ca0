// The program's well-known folders. Every folder text ends in "/".
#pragma once

#include <QString>

// The per-user data folder: <user data root>/Corvane/Halvex/. Built on every call.
// Holds "Log/", "setting.ini", "Halvex.db", crash dumps, the default "LocalImage/" and
// "LocalVideo/" folders and "Account/".
QString appDataPath();
// appDataPath() + "Account/".
QString accountRootPath();
// appDataPath() + "Account/" + name + "/".
QString accountPath(const QString &name);
// The executable's folder + "/", kept after the first non-empty answer. Holds
// "system.ini" and "translation.bin".
QString appDirPath();
// The executable's full path, kept the same way; the target of restarts.
QString appFilePath();
// Creates the folder when it does not exist: one level only, so a missing parent makes
// it fail silently.
void ensureDir(const QString &path);
