/*
 * Turns media-library codec ids, bit rates and millisecond durations into the short texts the
 * statistics panel and download list display.
 */
#include "halvex/core/Formatters.h"

QString audioCodecName(int id)
{
    switch (id) {
    case 7:
        return QStringLiteral("PCM");
    case 11:
        return QStringLiteral("AAC");
    case 12:
        return QStringLiteral("G711A");
    case 13:
        return QStringLiteral("G711U");
    default:
        return QStringLiteral("-");
    }
}

QString videoCodecName(int id)
{
    switch (id) {
    case 2:
        return QStringLiteral("H264");
    case 3:
        return QStringLiteral("H265");
    default:
        return QStringLiteral("-");
    }
}

float formatBitrate(float kbps, QString &unit)
{
    if (kbps >= 4000.0f) {
        unit = QStringLiteral("Mbps");
        // 5000 kbps returns 5.0 with "Mbps"; 3999 stays 3999 with "Kbps".
        return kbps / 1000.0f;
    }
    unit = QStringLiteral("Kbps");
    return kbps;
}

QString formatDuration(int64_t milliseconds)
{
    // Integer division drops the leftover milliseconds: 3 725 999 ms is 3725 s, which gives
    // "01:02:05".
    const qint64 seconds = milliseconds / 1000;
    const QLatin1Char zero('0');
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, zero)
        .arg((seconds % 3600) / 60, 2, 10, zero)
        .arg(seconds % 60, 2, 10, zero);
}
