// Turning platform texts (enterprise codes, accounts, camera names) into folder and file
// names. The texts come from the operator or the platform and may hold anything.
#pragma once

#include <QString>

// One path component that names exactly one entry inside its parent folder, on Linux and
// on Windows alike. Percent-escapes ("%" + two upper-case hex digits of each UTF-8 byte)
// the path separators, "%" itself, control characters and the characters Windows
// reserves (< > : " | ? *), a trailing blank or dot, and the first character of a
// Windows device name ("CON", "nul.txt", "COM1"...); "." and ".." are escaped whole. The
// mapping is one-to-one, so two different texts never share a folder: an empty text
// gives "%" (no escaped text is a lone "%"), and a result longer than 200 UTF-8 bytes is
// cut at a character boundary and ends in "%~" and 16 hex digits of its SHA-256. No
// state; any thread.
QString safePathComponent(const QString &text);
