#include "toolkit/Ticker.h"

#include "toolkit/Clock.h"

namespace toolkit {

namespace {
// A clock installed after the ticker started may read earlier than the start point;
// that counts as no time passed rather than wrapping to a huge value.
uint64_t since(uint64_t start)
{
    uint64_t now = getCurrentMillisecond();
    return now > start ? now - start : 0;
}
} // namespace

Ticker::Ticker()
{
    uint64_t now = getCurrentMillisecond();
    begin_.store(now, std::memory_order_relaxed);
    created_.store(now, std::memory_order_relaxed);
}

Ticker::Ticker(const Ticker &other)
    : begin_(other.begin_.load(std::memory_order_relaxed)),
      created_(other.created_.load(std::memory_order_relaxed))
{
}

Ticker &Ticker::operator=(const Ticker &other)
{
    begin_.store(other.begin_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    created_.store(other.created_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

uint64_t Ticker::elapsedTime() const
{
    return since(begin_.load(std::memory_order_relaxed));
}

uint64_t Ticker::createdTime() const
{
    return since(created_.load(std::memory_order_relaxed));
}

void Ticker::resetTime()
{
    begin_.store(getCurrentMillisecond(), std::memory_order_relaxed);
}

} // namespace toolkit
