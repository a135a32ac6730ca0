// Chinese user texts of the result codes that the media library, the codec library and
// the device SDK return (0 is success and has the empty text).
#pragma once

#include <QString>

class SdkErrorText
{
public:
    // The process-wide object. It holds no state of its own: the table is a static built
    // once, thread-safely, on the first lookup.
    static SdkErrorText &instance();

    // The message of `code`; for a code without an entry "未定义错误:" followed by the
    // code in decimal (a negative code keeps its sign). Callable from any thread.
    QString text(int code) const;

private:
    SdkErrorText() = default;
};
