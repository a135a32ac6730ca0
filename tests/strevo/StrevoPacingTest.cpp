// The render and audio-output refresh rules, driven by scripted frame stamps and a
// ManualClock: no threads and no sleeps; every refresh runs at a chosen instant.
#include "strevo/player/PlayChannel.h"
#include "toolkit/Clock.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

using namespace media;

namespace {

// Collects what the channel's callbacks deliver. Every callback here comes from the test's own
// refresh and pause calls, so the fields have no lock.
struct Seen {
    std::vector<std::pair<uint64_t, uint64_t>> pictures;  // (now, pts) of each new picture
    int frameCalls = 0;
    int endCalls = 0;
    int pcmCalls = 0;
    std::vector<int> states;
    // Must be set before the first picture arrives, because onFrame stamps each new picture with
    // this clock's time.
    toolkit::ManualClock *clock = nullptr;

    static void onFrame(unsigned, const AVRealFrame *f, void *user)
    {
        auto *self = static_cast<Seen *>(user);
        // A null frame is the end-of-stream signal, counted separately from pictures.
        if (!f) {
            ++self->endCalls;
            return;
        }
        // A nonzero kind is a PCM block from the audio side, not a picture.
        if (f->kind != 0) {
            ++self->pcmCalls;
            return;
        }
        ++self->frameCalls;
        const uint64_t pts = f->pts;  // packed record: copy, never bind a reference
        // Only a change of pts records a new picture, so a redelivered picture adds to frameCalls
        // but not to pictures. For example, 501 calls while paused still leave one picture.
        if (self->pictures.empty() || self->pictures.back().second != pts)
            self->pictures.emplace_back(self->clock->steadyMs(), pts);
    }
    static void onState(unsigned, int state, void *user) { static_cast<Seen *>(user)->states.push_back(state); }
};

// pts numbers the pictures so that equal stamps still count as different pictures.
FramePtr picture(uint64_t internal, bool paced = true)
{
    // The serial is shared by every test in the process, so pts values are unique but do not
    // restart at 1. Tests compare recorded order or differences from the first pts.
    static uint64_t serial = 0;
    auto f = std::make_shared<Frame>();
    // internal is the stamp that pacing reads. The gaps between these values produce the intervals
    // the rules expect.
    f->internal = internal;
    f->pts = ++serial;
    f->width = 16;
    f->height = 16;
    f->data = toolkit::BufferRaw::create(1);
    f->data->setSize(1);
    // A one-byte buffer with empty = 0 makes this a real picture. A bare Frame without these
    // fields is treated as the empty picture that ends the stream.
    f->empty = 0;
    // An unpaced picture ignores its gap and shows at the next refresh.
    f->paced = paced ? 1 : 0;
    return f;
}

class Pacing : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock pointer is set before setCallbacks, so no callback can run without it.
        seen.clock = clock.get();
        StrevoPlayerCallbacks cbs{};
        cbs.frame = &Seen::onFrame;
        cbs.state = &Seen::onState;
        channel->setCallbacks(&cbs, &seen);
        channel->videoPackets().start();
        channel->audioPackets().start();
        // Marks video, but not audio, as having first packets. The audio test repeats the call
        // with both set.
        channel->markFirstPackets(true, false);
    }
    void TearDown() override
    {
        channel->videoPackets().abort();
        channel->audioPackets().abort();
    }
    // Room for one more picture in the 3-slot ring (the writer never blocks here).
    bool writable(FrameQueue &q) { return q.remaining() + (q.shown() ? 1 : 0) < 3; }
    // Feeds `stamps` as room appears and refreshes once per millisecond for `ms`.
    void run(std::deque<FramePtr> &frames, int ms)
    {
        for (int t = 0; t < ms; ++t) {
            while (!frames.empty() && writable(channel->videoFrames())) {
                channel->videoFrames().peekWritable();
                channel->videoFrames().push(frames.front());
                frames.pop_front();
            }
            // Each refresh starts from 10 ms and may only lower it. The checks require that the
            // result stays within 0 to 10.
            double remaining = 10.0;
            channel->videoRefresh(remaining);
            EXPECT_GE(remaining, 0.0);
            EXPECT_LE(remaining, 10.0);
            // Time moves in whole milliseconds, so recorded picture times are integers. This is
            // why the cases use a tolerance of 1 ms.
            clock->advance(1);
        }
    }

    // Members initialize in declaration order. The manual clock therefore exists and is given to
    // ScopedClock before the channel is built, and destruction runs in reverse.
    std::shared_ptr<toolkit::ManualClock> clock = std::make_shared<toolkit::ManualClock>();
    toolkit::ScopedClock scoped{clock};
    std::shared_ptr<PlayChannel> channel = std::make_shared<PlayChannel>(kChannelLive);
    Seen seen;
};

struct RefreshCase {
    const char *name;
    std::vector<uint64_t> stamps;
    float speed;
    bool paced;
    // Holds one entry fewer than stamps, one for each consecutive pair of new pictures.
    std::vector<double> intervals;  // expected ms between consecutive new pictures
    double tolerance;
};

class PacingRules : public Pacing, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(PacingRules, ShowsEachPictureWhenDue)
{
    const auto &c = GetParam();
    // setSpeed is called only for a changed speed. At 1.0 the channel keeps its default timer
    // start.
    if (c.speed != 1.0f)
        channel->setSpeed(c.speed);
    std::deque<FramePtr> frames;
    std::vector<uint64_t> order;
    for (auto s : c.stamps) {
        frames.push_back(picture(s, c.paced));
        order.push_back(frames.back()->pts);
    }
    // 2000 refreshes cover every case. The longest is speed 8, whose four fixed gaps of 12.5 ms
    // total about 51 ms, whatever the stamps are.
    run(frames, 2000);
    ASSERT_EQ(seen.pictures.size(), c.stamps.size()) << c.name;
    for (size_t i = 1; i < seen.pictures.size(); ++i) {
        const double got = double(seen.pictures[i].first) - double(seen.pictures[i - 1].first);
        EXPECT_NEAR(got, c.intervals[i - 1], c.tolerance) << c.name << " picture " << i;
        EXPECT_EQ(seen.pictures[i].second, order[i]) << c.name;
    }
    ASSERT_FALSE(seen.states.empty());
    EXPECT_EQ(seen.states.front(), PLAYER_STATUS_OPENED);
    EXPECT_EQ(seen.states.back(), PLAYER_STATUS_PLAYING);
}

// Traced for the stream-rate case: the first picture shows at 0 ms, the second at 1 ms once the
// timer restarts, and the rest at 41, 81, 121 and 161 ms.
INSTANTIATE_TEST_SUITE_P(
    Rules, PacingRules,
    ::testing::Values(
        // The frame timer starts at 0 (and again after a speed change), so the second
        // picture finds it far behind, restarts it at now and shows at once; the pace
        // holds from the third picture on.
        RefreshCase{"stream rate", {0, 40, 80, 120, 160, 200}, 1.0f, true, {1, 40, 40, 40, 40}, 1.0},
        RefreshCase{"double speed halves the gaps", {0, 40, 80, 120}, 2.0f, true, {1, 20, 20}, 1.0},
        // At 4x and above the gap no longer matters: 100 / speed.
        RefreshCase{"speed 8, any gap", {0, 1, 500, 9000, 9040, 19000}, 8.0f, true, {1, 12.5, 12.5, 12.5, 12.5},
                    1.0},
        RefreshCase{"gap 0 or above 10 s shows at once", {0, 0, 20001, 20001}, 1.0f, true, {1, 1, 1}, 1.0},
        RefreshCase{"unpaced pictures show at once", {0, 40, 80, 120}, 1.0f, false, {1, 1, 1}, 1.0}),
    [](const ::testing::TestParamInfo<RefreshCase> &info) { return "case" + std::to_string(info.index); });

TEST_F(Pacing, PausedRedeliversTheLastPictureOnEveryRefresh)
{
    // One 1 ms run shows only the first picture. The second waits for its 40 ms gap.
    std::deque<FramePtr> frames{picture(0), picture(40)};
    run(frames, 1);
    ASSERT_EQ(seen.frameCalls, 1);
    channel->pausePlayer(true);
    EXPECT_EQ(seen.states.back(), PLAYER_STATUS_PAUSED);
    run(frames, 500);
    // One delivery before the pause, plus one redelivery for each of the 500 paused refreshes,
    // gives 501.
    EXPECT_EQ(seen.frameCalls, 501);
    ASSERT_EQ(seen.pictures.size(), 1u) << "no new picture while paused";
    channel->pausePlayer(false);
    // Unpausing reports waiting until a new picture is shown, and then playing.
    EXPECT_EQ(seen.states.back(), PLAYER_STATUS_WAITING);
    run(frames, 50);
    EXPECT_EQ(seen.pictures.size(), 2u);
    EXPECT_EQ(seen.states.back(), PLAYER_STATUS_PLAYING);
}

TEST_F(Pacing, NoPictureForThreeSecondsIsWaitingThenPlayingAgain)
{
    std::deque<FramePtr> frames{picture(0)};
    run(frames, 1);
    ASSERT_EQ(seen.states, (std::vector<int>{PLAYER_STATUS_OPENED, PLAYER_STATUS_PLAYING}));
    // The picture at 0 ms plus 1 + 2998 refreshes brings the clock to 2999 ms, still under the
    // three-second watchdog. Three more refreshes cross it.
    run(frames, 2998);
    EXPECT_EQ(seen.states.back(), PLAYER_STATUS_PLAYING) << "not yet at 2999 ms";
    run(frames, 3);
    EXPECT_EQ(seen.states.back(), PLAYER_STATUS_WAITING);
    // The later stamp lets the picture play again as soon as there is room for it.
    frames.push_back(picture(3040));
    run(frames, 5);
    EXPECT_EQ(seen.states.back(), PLAYER_STATUS_PLAYING);
    EXPECT_EQ(seen.pictures.size(), 2u);
}

TEST_F(Pacing, CatchUpDropsAPictureWhoseSuccessorIsAlreadyLate)
{
    for (int catchUp : {0, 1}) {
        SCOPED_TRACE(catchUp);
        // Each pass builds its own channel, so catch-up state and drop counts cannot carry over.
        // The fixture's clock keeps advancing across both passes.
        auto ch = std::make_shared<PlayChannel>(kChannelLive);
        Seen s;
        s.clock = clock.get();
        StrevoPlayerCallbacks cbs{};
        cbs.frame = &Seen::onFrame;
        ch->setCallbacks(&cbs, &s);
        ch->videoPackets().start();
        ch->markFirstPackets(true, false);
        double remaining = 10;
        auto push = [&](uint64_t st) {
            ch->videoFrames().peekWritable();
            ch->videoFrames().push(picture(st));
        };
        push(0);
        push(40);
        ch->videoRefresh(remaining);  // 0 at once
        clock->advance(40);
        ch->videoRefresh(remaining);  // 40; the frame timer restarts at now
        ch->setCatchUp(catchUp);
        push(80);
        push(120);
        // The second 40 restarted the timer at 40 ms, so 80 is due at 80 ms and 120 at 120 ms. At
        // 130 ms both are past due, and with catch-up on 80 is dropped for 120.
        clock->advance(90);           // 80 was due 50 ms ago, 120 is due in -10 ms
        ch->videoRefresh(remaining);
        ch->videoRefresh(remaining);
        std::vector<uint64_t> shown;
        for (auto &p : s.pictures)
            shown.push_back(p.second - s.pictures.front().second);  // serial 0, 1, 2, 3
        if (catchUp) {
            EXPECT_EQ(shown, (std::vector<uint64_t>{0, 1, 3}));
            EXPECT_EQ(ch->lateDrops(), 1);
        } else {
            EXPECT_EQ(shown, (std::vector<uint64_t>{0, 1, 2, 3})) << "late, but every picture shown";
            EXPECT_EQ(ch->lateDrops(), 0);
        }
        // Only video packets were started on this channel, so only they are aborted.
        ch->videoPackets().abort();
    }
}

TEST_F(Pacing, EmptyPictureEndsTheStreamWithANullFrame)
{
    auto end = std::make_shared<Frame>();
    // Carries a stamp but no data, so the refresh treats it as the end of the stream.
    end->internal = 40;
    std::deque<FramePtr> frames{picture(0), end};
    run(frames, 100);
    EXPECT_EQ(seen.pictures.size(), 1u);
    // Requires at least one null frame without fixing the count, since later refreshes may report
    // the end again.
    EXPECT_GE(seen.endCalls, 1);
}

TEST_F(Pacing, MutedAudioAdvancesWithoutPcmCallbacks)
{
    // Marks audio as present too. The assertion below shows the channel starts muted.
    channel->markFirstPackets(true, true);
    auto block = [](uint64_t internal) {
        auto f = picture(internal);
        f->kind = 1;
        f->sampleRate = 8000;
        f->channels = 1;
        return f;
    };
    auto &q = channel->audioFrames();
    // Three blocks 40 ms apart are all consumed within 100 ms of refreshes, even though none
    // reaches the callback.
    for (uint64_t st : {0, 40, 80}) {
        q.peekWritable();
        q.push(block(st));
    }
    ASSERT_TRUE(channel->muted());
    for (int t = 0; t < 100; ++t) {
        double remaining = 10;
        channel->audioRefresh(remaining);
        clock->advance(1);
    }
    EXPECT_EQ(seen.pcmCalls, 0);
    EXPECT_EQ(q.remaining(), 0) << "muted blocks are still consumed on time";
    channel->setMuted(false);
    // After unmuting, each of the two new blocks produces exactly one PCM callback.
    for (uint64_t st : {120, 160}) {
        q.peekWritable();
        q.push(block(st));
    }
    for (int t = 0; t < 100; ++t) {
        double remaining = 10;
        channel->audioRefresh(remaining);
        clock->advance(1);
    }
    EXPECT_EQ(seen.pcmCalls, 2);
}

}  // namespace
