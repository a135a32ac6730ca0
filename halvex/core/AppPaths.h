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
// it fail silently. A folder it creates is owner-only (0700): the program's folders hold
// the operator's account data, pictures and recordings.
void ensureDir(const QString &path);
// Makes the data folder private before anything is written there: creates it and its
// missing parents owner-only (0700) and tightens a folder an older version left open
// (0755 folders, 0644 files) with everything in it: folders 0700, files 0600, symbolic
// links left alone. False when the folder cannot be created or tightened. Called once at
// the start, before the log opens and before other threads run.
bool secureDataFolder();
