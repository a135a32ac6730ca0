// Starting the program when the user logs in.
#pragma once

#include <QString>

namespace os {

// enable: writes the per-user autostart entry "<name>.desktop" in
// os::userConfigRoot() + "/autostart/" that runs exePath; !enable: removes it (an
// absent entry is not an error). Returns false when the entry could not be written or
// removed; callers may ignore it.
bool setAutoStartEntry(const QString &name, const QString &exePath, bool enable);

// The full path of the autostart entry for name.
QString autoStartEntryPath(const QString &name);

} // namespace os
