// The device fingerprint: a stable hash of machine identifiers that goes with the login
// request and every MFA code check, so the platform recognises this computer.
#pragma once

#include <QString>
#include <QStringList>

// The process-wide cache handed to deviceFingerprint; empty until a computation gave a
// value. Read and written only through deviceFingerprint.
extern QString fingerprintCache;

// The cached value, computing it first when the cache is empty. An empty result logs
// "Failed to generate device fingerprint" and is not cached, so the next call tries
// again. Any thread: the cache is read and filled under a lock of its own.
QString deviceFingerprint(QString &cache);

// The fingerprint of this machine from the parts of os/Fingerprint.h, in their order
// (machine id, volume serial, install date, computer name, product id).
QString computeFingerprint();
// Leaves the empty parts out, joins the others with "|" and hashes the text; empty when
// every part is empty.
QString fingerprintFromParts(const QStringList &parts);
// SHA-256 of the UTF-8 bytes as 64 lower-case hexadecimal digits; empty for an empty
// text (and on a failure of the digest).
QString sha256Hex(const QString &text);
