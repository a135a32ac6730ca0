/*
 * Checks that a ManualClock installed through ScopedClock drives both the steady and the wall
 * reading of getCurrentMillisecond, and that the real clocks return when the ScopedClock ends.
 * Clock listeners are notified on every clock change until they are removed. Ticker measures time
 * on whichever clock is current at the moment of each reading.
 */
#include "toolkit/Clock.h"
#include "toolkit/Ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

using toolkit::Clock;
using toolkit::ManualClock;
using toolkit::ScopedClock;
using toolkit::Ticker;
using toolkit::getCurrentMillisecond;

namespace {

uint64_t realSystemMs()
{
    using namespace std::chrono;
    // Reads the system clock directly, bypassing the toolkit, so it can serve as an independent
    // reference for the wall reading.
    return uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

TEST(ClockTest, ManualClockDrivesBothReadingsAndIsRemovedAtScopeEnd)
{
    {
        // The first argument seeds the steady reading and the second the wall reading. advance
        // moves both by the same amount, as the checks below show.
        auto manual = std::make_shared<ManualClock>(5000, 1600000000000ULL);
        ScopedClock scoped(manual);
        EXPECT_EQ(Clock::current(), manual);
        EXPECT_EQ(getCurrentMillisecond(), 5000u);
        EXPECT_EQ(getCurrentMillisecond(true), 1600000000000ULL);
        manual->advance(250);
        EXPECT_EQ(getCurrentMillisecond(), 5250u);
        EXPECT_EQ(getCurrentMillisecond(true), 1600000000250ULL);
    }
    // Back on the real clocks.
    const uint64_t wall = getCurrentMillisecond(true);
    const uint64_t real = realSystemMs();
    // The restored wall clock must agree with the system clock within a minute. The difference is
    // taken in whichever order keeps the unsigned subtraction from wrapping.
    EXPECT_LT(wall > real ? wall - real : real - wall, 60 * 1000u);
    const uint64_t a = getCurrentMillisecond();
    const uint64_t b = getCurrentMillisecond();
    EXPECT_LE(a, b);
    EXPECT_NE(Clock::current(), nullptr);
}

TEST(ClockTest, ListenersHearEveryChangeUntilRemoved)
{
    int heard = 0;
    uint64_t id = Clock::addListener([&heard] { ++heard; });
    ManualClock manual;
    manual.advance(1);
    {
        ScopedClock scoped(std::make_shared<ManualClock>());  // install + restore: 2
    }
    // Three notifications: the advance on a ManualClock that was never installed, then the install
    // and the restore done by ScopedClock.
    EXPECT_EQ(heard, 3);
    Clock::removeListener(id);
    manual.advance(1);
    EXPECT_EQ(heard, 3);
    Clock::removeListener(id);  // unknown id: nothing
}

TEST(TickerTest, MeasuresOnTheToolkitClock)
{
    auto manual = std::make_shared<ManualClock>();
    ScopedClock scoped(manual);
    Ticker ticker;
    EXPECT_EQ(ticker.elapsedTime(), 0u);
    manual->advance(1500);
    EXPECT_EQ(ticker.elapsedTime(), 1500u);
    // createdTime counts from construction, while elapsedTime counts from the last reset.
    EXPECT_EQ(ticker.createdTime(), 1500u);
    ticker.resetTime();
    manual->advance(200);
    EXPECT_EQ(ticker.elapsedTime(), 200u);
    // elapsedTime restarted at the reset, but createdTime still counts from construction: 1500 +
    // 200 = 1700.
    EXPECT_EQ(ticker.createdTime(), 1700u);
    Ticker copy = ticker;
    manual->advance(1);
    // The copy keeps the start time of the reset: 200 + 1 = 201.
    EXPECT_EQ(copy.elapsedTime(), 201u);
}

TEST(TickerTest, ClockThatReadsEarlierThanTheStartCountsAsNoTime)
{
    Ticker ticker;  // started on the real steady clock (large values)
    ScopedClock scoped(std::make_shared<ManualClock>(0, 0));
    // The ManualClock now reads 0, which is below the start taken on the real clock, so the
    // difference is clamped to 0 instead of wrapping around.
    EXPECT_EQ(ticker.elapsedTime(), 0u);
    EXPECT_EQ(ticker.createdTime(), 0u);
}

} // namespace
