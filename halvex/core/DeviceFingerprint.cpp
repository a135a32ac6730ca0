/*
 * Derives a machine fingerprint by dropping the empty OS identifiers, joining the rest with "|"
 * and hashing that text with OpenSSL SHA-256 into lower-case hex. deviceFingerprint caches the
 * first non-empty result in the string it is given, under one function-local mutex shared by every
 * cache.
 */
#include "halvex/core/DeviceFingerprint.h"

#include "halvex/core/os/Fingerprint.h"

#include <openssl/evp.h>

#include <spdlog/spdlog.h>

#include <mutex>

QString fingerprintCache;

namespace {
// A function-local static is built on first use, so a call made while another file is still being
// statically initialised still finds the mutex constructed.
std::mutex &cacheMutex()
{
    static std::mutex mutex;
    return mutex;
}
} // namespace

// The lock is also held across computeFingerprint, so a second thread waits, then returns what the
// first one stored instead of computing again.
QString deviceFingerprint(QString &cache)
{
    std::lock_guard<std::mutex> lock(cacheMutex());
    if (!cache.isEmpty())
        return cache;
    const QString value = computeFingerprint();
    if (value.isEmpty()) {
        spdlog::warn("Failed to generate device fingerprint");
        return QString();
    }
    cache = value;
    return cache;
}

QString computeFingerprint()
{
    return fingerprintFromParts({os::machineGuid(), os::systemVolumeSerial(), os::installDate(),
                                 os::computerName(), os::productId()});
}

QString fingerprintFromParts(const QStringList &parts)
{
    QStringList present;
    for (const QString &part : parts)
        if (!part.isEmpty())
            present << part;
    // Parts {"A", "", "C"} give "A|C". When every part is empty the joined text is empty, and
    // sha256Hex returns an empty string.
    return sha256Hex(present.join(QLatin1Char('|')));
}

QString sha256Hex(const QString &text)
{
    if (text.isEmpty())
        return QString();
    const QByteArray data = text.toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), static_cast<size_t>(data.size()), digest, &length, EVP_sha256(),
                   nullptr) != 1)
        return QString();
    // For SHA-256, length comes back as 32, and toHex turns those 32 bytes into 64 ASCII
    // characters.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}
