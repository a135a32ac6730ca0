// toolkit::Ticker: elapsed milliseconds on the current toolkit clock (Clock.h).
//
// Reads and resets may come from different threads; each is one atomic access, so a
// reader sees either the old or the new reset point.
#pragma once

#include <atomic>
#include <cstdint>

namespace toolkit {

class Ticker {
public:
    Ticker();
    Ticker(const Ticker &other);
    Ticker &operator=(const Ticker &other);

    // Milliseconds since the last resetTime() (or construction).
    uint64_t elapsedTime() const;
    // Milliseconds since construction.
    uint64_t createdTime() const;
    void resetTime();

private:
    std::atomic<uint64_t> begin_;
    std::atomic<uint64_t> created_;
};

} // namespace toolkit
