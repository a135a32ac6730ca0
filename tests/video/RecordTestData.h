// Recording entries as a device's record query returns them, and the times they are
// written in, for tests of playback and its reopens.
#pragma once

#include "include/quorral.h"

#include <QDateTime>
#include <QString>

#include <algorithm>
#include <cstring>
#include <string>

namespace recordtest {

// "yyyy-MM-dd HH:mm:ss", local time.
inline QDateTime at(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), "yyyy-MM-dd HH:mm:ss");
}

// One entry of the record query; each text is cut to its field, without a terminator when
// it fills it.
inline RecordFile recordFile(const std::string &start, const std::string &end, const std::string &name)
{
    RecordFile f;
    std::memset(&f, 0, sizeof(f));
    std::memcpy(f.start, start.data(), std::min(start.size(), sizeof(f.start)));
    std::memcpy(f.end, end.data(), std::min(end.size(), sizeof(f.end)));
    std::memcpy(f.fileName, name.data(), std::min(name.size(), sizeof(f.fileName)));
    return f;
}

}  // namespace recordtest
