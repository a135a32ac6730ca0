// Kinds of SdkErrorCode the program tells apart when a device misbehaves.
#pragma once

#include "include/SdkErrorCode.h"

// A device's refusal of a login: the play URL expired or is invalid, the access key is
// invalid (13-15), or the login itself is not allowed (16). Retrying the same login
// cannot cure it; a new login, with a refreshed play URL, may.
inline bool sdkIsLoginRefusal(int code)
{
    return (code >= SDK_ERR_URL_EXPIRED && code <= SDK_ERR_ACCESS_KEY_INVALID) || code == SDK_ERR_NOT_ALLOWED;
}

// A refusal of the play URL the login was made with: expired, invalid, or signed with a
// key the device no longer takes (13-15). The platform hands out a fresh one.
inline bool sdkIsStalePlayUrl(int code)
{
    return code >= SDK_ERR_URL_EXPIRED && code <= SDK_ERR_ACCESS_KEY_INVALID;
}

// The device did not answer: its link is down, it cannot be reached, or it did not reply
// in time. What failed so may succeed by itself once the device is back.
inline bool sdkIsDeviceAway(int code)
{
    return code == SDK_ERR_TIMEOUT || (code >= SDK_ERR_NET_CONNECT && code <= SDK_ERR_NET_OTHER);
}
