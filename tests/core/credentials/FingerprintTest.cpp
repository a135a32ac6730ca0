// The fingerprint's join and hash with injected parts, the cache, and this machine's parts.
#include "halvex/core/DeviceFingerprint.h"
#include "halvex/core/os/Fingerprint.h"

#include <gtest/gtest.h>

namespace {

// SHA-256 of "abc" (FIPS 180-2 example) and of "a|bc".
const char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Empty parts are skipped and the others are joined with "|" before hashing, for example guid,
// empty, 1700000000, host, empty gives "guid|1700000000|host". sha256Hex of empty text is empty,
// not the hash of an empty string, so all-empty parts give no fingerprint.
TEST(FingerprintTest, JoinsNonEmptyPartsAndHashes)
{
    EXPECT_EQ(sha256Hex(QStringLiteral("abc")), QLatin1String(kAbc));
    EXPECT_EQ(sha256Hex(QString()), QString());
    struct Case {
        QStringList parts;
        QString joined;  // what must be hashed; empty: no fingerprint
    } cases[] = {
        {{QStringLiteral("abc")}, QStringLiteral("abc")},
        {{QString(), QStringLiteral("abc"), QString(), QString(), QString()}, QStringLiteral("abc")},
        {{QStringLiteral("guid"), QString(), QStringLiteral("1700000000"), QStringLiteral("host"), QString()},
         QStringLiteral("guid|1700000000|host")},
        {{QStringLiteral("g"), QStringLiteral("SERIAL"), QStringLiteral("1"), QStringLiteral("h"), QStringLiteral("p")},
         QStringLiteral("g|SERIAL|1|h|p")},
        {{QString(), QString(), QString(), QString(), QString()}, QString()},
    };
    for (const Case &c : cases) {
        const QString fingerprint = fingerprintFromParts(c.parts);
        EXPECT_EQ(fingerprint, sha256Hex(c.joined)) << c.joined.toStdString();
        if (!c.joined.isEmpty()) {
            // A fingerprint is 64 lowercase hex characters, the 32 bytes of SHA-256.
            EXPECT_EQ(fingerprint.size(), 64);
            EXPECT_EQ(fingerprint, fingerprint.toLower());
        }
    }
}

TEST(FingerprintTest, CacheIsUsedAndFilledOnce)
{
    QString cache = QStringLiteral("cached-value");
    // A non-empty cache is returned as it is, without computing anything.
    EXPECT_EQ(deviceFingerprint(cache), QStringLiteral("cached-value"));

    QString empty;
    const QString computed = deviceFingerprint(empty);
    // Relies on this machine's parts being the same on both calls.
    EXPECT_EQ(computed, computeFingerprint());
    if (!computed.isEmpty()) {
        // The cache is filled only when the result is not empty, so a failed computation is tried
        // again next time.
        EXPECT_EQ(empty, computed);
    }
}

TEST(FingerprintTest, LinuxPartsHaveTheirForms)
{
    const QString name = os::computerName();
    // Fifteen characters at most, all lowercase.
    EXPECT_LE(name.size(), 15);
    EXPECT_EQ(name, name.toLower());
    // The product id is always empty on Linux.
    EXPECT_TRUE(os::productId().isEmpty());
    const QString guid = os::machineGuid();
    EXPECT_FALSE(guid.contains(QLatin1Char('{')));
    EXPECT_EQ(guid, guid.toLower());
    const QString serial = os::systemVolumeSerial();
    EXPECT_EQ(serial, serial.toUpper());
    EXPECT_FALSE(serial.contains(QLatin1Char('-')));
    bool ok = true;
    const QString date = os::installDate();
    // An install date, when present, is a whole number.
    if (!date.isEmpty()) {
        date.toLongLong(&ok);
        EXPECT_TRUE(ok) << date.toStdString();
    }
}

} // namespace
