// Where the operating system keeps per-user data.
#pragma once

#include <QString>

namespace os {

// The per-user data root without a trailing slash: $XDG_DATA_HOME when it is an
// absolute path, else $HOME/.local/share.
QString userDataRoot();

// The per-user configuration root without a trailing slash: $XDG_CONFIG_HOME when it is
// an absolute path, else $HOME/.config.
QString userConfigRoot();

// The id of the user running the program, as text (the numeric user id).
QString userId();

} // namespace os
