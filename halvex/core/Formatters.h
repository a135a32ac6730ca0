// Display texts of the statistics panel and the download list: codec names, bit rates
// and durations. Pure functions, callable from any thread.
#pragma once

#include <QString>

#include <cstdint>

// The media library's audio codec id as a name: 7 "PCM", 11 "AAC", 12 "G711A",
// 13 "G711U"; "-" for anything else.
QString audioCodecName(int id);

// The media library's video codec id as a name: 2 "H264", 3 "H265"; "-" otherwise.
QString videoCodecName(int id);

// A bit rate in kbit/s for display: from 4000 up it is given in Mbps (kbps / 1000),
// below that unchanged in Kbps. `unit` receives "Mbps" or "Kbps".
float formatBitrate(float kbps, QString &unit);

// A duration in milliseconds as "hh:mm:ss" (whole seconds; hours keep counting past 24
// and grow beyond two digits when needed).
QString formatDuration(int64_t milliseconds);
