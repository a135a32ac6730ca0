// The one scale of the bounds that tests wait with for something to happen (progress, a
// reply, a shutdown, recorded events, a process's end): on a slow machine, or under a
// sanitizer, those take longer, and a wait that is only about order or completion must not
// fail for it. A deadline that is itself the behaviour under test (a time-out of the
// program) is not scaled; such tests use an injected clock where they can.
//
// HALVEX_TEST_TIMEOUT_SCALE multiplies every such bound: a number of at least 1, or a
// list of them separated by ';' or ',' of which the largest counts (a sanitizer tree's
// ctest environment puts its own factor in front of the user's). Unset or unreadable: 1.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

namespace halvextest {

inline double waitScale()
{
    static const double scale = [] {
        const char *text = std::getenv("HALVEX_TEST_TIMEOUT_SCALE");
        double largest = 1.0;
        if (!text)
            return largest;
        const std::string all(text);
        for (size_t from = 0; from <= all.size();) {
            size_t end = all.find_first_of(";,", from);
            if (end == std::string::npos)
                end = all.size();
            const std::string item = all.substr(from, end - from);
            char *stop = nullptr;
            const double v = std::strtod(item.c_str(), &stop);
            if (stop != item.c_str() && v > largest && v <= 100.0)
                largest = v;
            from = end + 1;
        }
        return largest;
    }();
    return scale;
}

// A wait's bound in milliseconds, scaled.
inline int scaledMs(int ms)
{
    return static_cast<int>(std::min(double(ms) * waitScale(), 2e9));
}

// A bound in whole seconds, for the interfaces that take their time-outs so, scaled.
inline long long scaledSec(int sec)
{
    return static_cast<long long>(std::min(std::ceil(double(sec) * waitScale()), 2e6));
}

template <typename Rep, typename Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
    return std::chrono::milliseconds(static_cast<long long>(double(ms) * waitScale()));
}

}  // namespace halvextest
