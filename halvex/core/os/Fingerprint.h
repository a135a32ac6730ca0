// The machine identifiers the device fingerprint is made of. Each part is empty when the
// system does not give it; none of them logs.
#pragma once

#include <QString>

namespace os {

// The machine's stable id (Linux: /etc/machine-id, else the D-Bus machine id), lower
// case, without braces.
QString machineGuid();
// The system volume's serial: the root file system's UUID (upper-case hexadecimal, no
// dashes) or, when it has none, its statfs id as 16 upper-case hexadecimal digits.
QString systemVolumeSerial();
// When the system was installed, as decimal seconds since 1970: the birth time of "/".
QString installDate();
// The host name, cut to 15 characters, lower case.
QString computerName();
// No Linux counterpart: always empty.
QString productId();

} // namespace os
