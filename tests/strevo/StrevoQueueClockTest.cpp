// Packet queue, frame queue and media clock, with the toolkit clock injected.
#include "strevo/player/Clock.h"
#include "strevo/player/FrameQueue.h"
#include "strevo/player/PacketQueue.h"
#include "toolkit/Clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>

using namespace media;

namespace {

PacketPtr packet(uint64_t duration)
{
    auto p = std::make_shared<Packet>();
    p->duration = duration;
    return p;
}

FramePtr frame(uint64_t internal)
{
    auto f = std::make_shared<Frame>();
    f->internal = internal;
    f->empty = 0;
    return f;
}

}  // namespace

// A started queue counts every entry, a null one included, but the duration only sums the packets'
// durations: 40 + 20 gives 60, and the null entry adds nothing.
TEST(StrevoPacketQueue, CountsDurationAndRefusesAfterAbort)
{
    PacketQueue q;
    EXPECT_EQ(q.put(packet(40)), -1) << "a new queue is aborted until started";
    q.start();
    ASSERT_EQ(q.put(packet(40)), 0);
    ASSERT_EQ(q.put(nullptr), 0);  // an entry without packet is skipped by get
    ASSERT_EQ(q.put(packet(20)), 0);
    EXPECT_EQ(q.count(), 3);
    EXPECT_EQ(q.durationMs(), 60);

    PacketPtr out;
    ASSERT_EQ(q.get(out), 1);
    EXPECT_EQ(out->duration, 40u);
    ASSERT_EQ(q.get(out), 1);
    EXPECT_EQ(out->duration, 20u);
    EXPECT_EQ(q.count(), 0);
    EXPECT_EQ(q.durationMs(), 0);

    // The put result is not checked here; this packet only has to be queued before the abort.
    q.put(packet(10));
    q.abort();
    EXPECT_EQ(q.get(out), -1) << "aborted and non-empty: -1 at once";
    EXPECT_EQ(q.put(packet(99)), -1);
    EXPECT_EQ(q.count(), 1);
    EXPECT_EQ(q.durationMs(), 10);
    // The abort left the queued packet and its 10 ms in place; only the flush empties the queue.
    q.flush();
    EXPECT_EQ(q.count(), 0);
    EXPECT_EQ(q.durationMs(), 0);
}

TEST(StrevoPacketQueue, AbortWakesABlockedReader)
{
    PacketQueue q;
    q.start();
    auto reader = std::async(std::launch::async, [&] {
        PacketPtr out;
        return q.get(out);
    });
    // The 20 ms wait shows the reader still blocked on an empty started queue; the 5 s bound after
    // the abort keeps a hang from stalling the suite.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    q.abort();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), -1);
}

TEST(StrevoFrameQueue, KeepsTheLastShownFrame)
{
    PacketQueue packets;
    packets.start();
    FrameQueue q;
    q.init(&packets, 9);  // capped at 6
    for (int i = 0; i < 6; ++i) {
        // While slots are free, peekWritable returns the write index, here 0 to 5 in order.
        ASSERT_EQ(q.peekWritable(), i % 6);
        q.push(frame(i * 40));
    }
    EXPECT_EQ(q.remaining(), 6);
    q.next();  // first next only flags the frame as shown
    EXPECT_TRUE(q.shown());
    // Shown frames leave remaining, 6 down to 5, yet peekLast still returns the shown frame.
    EXPECT_EQ(q.remaining(), 5);
    EXPECT_EQ(q.peekLast()->internal, 0u);
    EXPECT_EQ(q.peek()->internal, 40u);
    EXPECT_EQ(q.peekNext()->internal, 80u);
    q.next();
    EXPECT_EQ(q.peekLast()->internal, 40u);
    EXPECT_EQ(q.peek()->internal, 80u);
    EXPECT_EQ(q.remaining(), 4);
    // One slot free again; the write index wraps.
    EXPECT_EQ(q.peekWritable(), 0);
}

TEST(StrevoFrameQueue, WriterWaitsWhileFullUntilAbort)
{
    PacketQueue packets;
    packets.start();
    FrameQueue q;
    q.init(&packets, 3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_GE(q.peekWritable(), 0);
        q.push(frame(i));
    }
    // All three slots are full, so peekWritable is expected to block in the writer thread.
    auto writer = std::async(std::launch::async, [&] { return q.peekWritable(); });
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    // The packet queue is aborted before the wake, so the woken writer finds it aborted and
    // returns -1.
    packets.abort();
    q.wake();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(writer.get(), -1);
}

TEST(StrevoClock, DriftsWithSpeedAndStandsWhilePaused)
{
    auto manual = std::make_shared<toolkit::ManualClock>();
    // The scoped manual clock makes Clock's elapsed time move only through advance calls, so
    // readings are exact.
    toolkit::ScopedClock scoped(manual);
    Clock c;
    // A clock never set reads NaN.
    EXPECT_TRUE(std::isnan(c.get()));

    c.set(1000.0);
    manual->advance(100);
    EXPECT_DOUBLE_EQ(c.get(), 1100.0);

    // At speed 2, 100 of manual time adds 200: 1100 becomes 1300.
    c.setSpeed(2.0);
    manual->advance(100);
    EXPECT_DOUBLE_EQ(c.get(), 1300.0);

    c.setPaused(true);
    manual->advance(5000);
    // While paused, get stays at the stored pts however much time passes.
    EXPECT_DOUBLE_EQ(c.get(), c.pts());

    Clock unknown;
    Clock slave;
    slave.set(5000.0);
    Clock::syncToSlave(unknown, slave);
    EXPECT_DOUBLE_EQ(unknown.get(), 5000.0) << "a NaN clock adopts the slave";

    // 9000 from the slave is kept, while 10001 makes the clock take the slave's 5000.
    Clock near;
    near.set(5000.0 + 9000.0);
    Clock::syncToSlave(near, slave);
    EXPECT_DOUBLE_EQ(near.get(), 14000.0) << "within 10 s: kept";
    Clock far;
    far.set(5000.0 + 10001.0);
    Clock::syncToSlave(far, slave);
    EXPECT_DOUBLE_EQ(far.get(), 5000.0);
}
