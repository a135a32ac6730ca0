// Records, settings, codes, the hexadecimal decoder and the missing-object guard.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "include/WendrelApi.h"
#include "wendrel/WendrelConnection.h"
#include "wendrel/WendrelHex.h"
#include "wendrel/WendrelStream.h"

using namespace wendrel;

namespace {

TEST(WendrelRecords, LayoutsMatchMsquic)
{
    // Each record's size is checked against a fixed byte count, so any change to a field or its
    // padding fails here; WendrelSettings must add no data beyond the QUIC_SETTINGS it wraps.
    EXPECT_EQ(sizeof(QUIC_SETTINGS), 112u);
    EXPECT_EQ(sizeof(WendrelSettings), sizeof(QUIC_SETTINGS));
    EXPECT_EQ(sizeof(QUIC_STATISTICS_V2), 192u);
    EXPECT_EQ(sizeof(QUIC_BUFFER), 16u);
    EXPECT_EQ(QUIC_ADDRESS_FAMILY_UNSPEC, 0);
    EXPECT_EQ(QUIC_ADDRESS_FAMILY_INET, 2);
    EXPECT_EQ(QUIC_ADDRESS_FAMILY_INET6, 10);
    EXPECT_EQ(sizeof(WendrelAddr::host), 256u);
}

// One row per setter: the IsSetFlags bit index it must turn on, a lambda that calls the setter,
// and a predicate that checks the value stored in the raw record.
struct SetterCase {
    const char *name;
    unsigned bit;
    std::function<void(WendrelSettings &)> set;
    std::function<bool(const QUIC_SETTINGS &)> holds;
};

TEST(WendrelRecords, EachSetterStoresItsFieldAndBit)
{
    // Each row stores a distinct value, mostly 7000 plus the bit index, so a setter that writes
    // into a neighbouring field fails its own holds check.
    const std::vector<SetterCase> cases = {
        {"MaxBytesPerKey", 0, [](WendrelSettings &s) { s.SetMaxBytesPerKey(1ull << 40); },
         [](const QUIC_SETTINGS &q) { return q.MaxBytesPerKey == 1ull << 40; }},
        {"HandshakeIdleTimeoutMs", 1, [](WendrelSettings &s) { s.SetHandshakeIdleTimeoutMs(7001); },
         [](const QUIC_SETTINGS &q) { return q.HandshakeIdleTimeoutMs == 7001; }},
        {"IdleTimeoutMs", 2, [](WendrelSettings &s) { s.SetIdleTimeoutMs(7002); },
         [](const QUIC_SETTINGS &q) { return q.IdleTimeoutMs == 7002; }},
        {"MtuDiscoverySearchCompleteTimeoutUs", 3,
         [](WendrelSettings &s) { s.SetMtuDiscoverySearchCompleteTimeoutUs(7003); },
         [](const QUIC_SETTINGS &q) { return q.MtuDiscoverySearchCompleteTimeoutUs == 7003; }},
        {"ConnFlowControlWindow", 8, [](WendrelSettings &s) { s.SetConnFlowControlWindow(7008); },
         [](const QUIC_SETTINGS &q) { return q.ConnFlowControlWindow == 7008; }},
        {"InitialRttMs", 13, [](WendrelSettings &s) { s.SetInitialRttMs(7013); },
         [](const QUIC_SETTINGS &q) { return q.InitialRttMs == 7013; }},
        {"MaxAckDelayMs", 14, [](WendrelSettings &s) { s.SetMaxAckDelayMs(7014); },
         [](const QUIC_SETTINGS &q) { return q.MaxAckDelayMs == 7014; }},
        {"DisconnectTimeoutMs", 15, [](WendrelSettings &s) { s.SetDisconnectTimeoutMs(7015); },
         [](const QUIC_SETTINGS &q) { return q.DisconnectTimeoutMs == 7015; }},
        {"KeepAlive", 16, [](WendrelSettings &s) { s.SetKeepAlive(7016); },
         [](const QUIC_SETTINGS &q) { return q.KeepAliveIntervalMs == 7016; }},
        {"PeerBidiStreamCount", 18, [](WendrelSettings &s) { s.SetPeerBidiStreamCount(18); },
         [](const QUIC_SETTINGS &q) { return q.PeerBidiStreamCount == 18; }},
        {"PeerUnidiStreamCount", 19, [](WendrelSettings &s) { s.SetPeerUnidiStreamCount(19); },
         [](const QUIC_SETTINGS &q) { return q.PeerUnidiStreamCount == 19; }},
        {"MinimumMtu", 22, [](WendrelSettings &s) { s.SetMinimumMtu(1300); },
         [](const QUIC_SETTINGS &q) { return q.MinimumMtu == 1300; }},
        {"MaximumMtu", 23, [](WendrelSettings &s) { s.SetMaximumMtu(1400); },
         [](const QUIC_SETTINGS &q) { return q.MaximumMtu == 1400; }},
        {"SendBufferingEnabled", 24, [](WendrelSettings &s) { s.SetSendBufferingEnabled(true); },
         [](const QUIC_SETTINGS &q) { return q.SendBufferingEnabled == 1; }},
        {"PacingEnabled", 25, [](WendrelSettings &s) { s.SetPacingEnabled(true); },
         [](const QUIC_SETTINGS &q) { return q.PacingEnabled == 1; }},
        {"MigrationEnabled", 26, [](WendrelSettings &s) { s.SetMigrationEnabled(true); },
         [](const QUIC_SETTINGS &q) { return q.MigrationEnabled == 1; }},
        {"DatagramReceiveEnabled", 27, [](WendrelSettings &s) { s.SetDatagramReceiveEnabled(true); },
         [](const QUIC_SETTINGS &q) { return q.DatagramReceiveEnabled == 1; }},
        {"ServerResumptionLevel", 28,
         [](WendrelSettings &s) { s.SetServerResumptionLevel(QUIC_SERVER_RESUME_AND_ZERORTT); },
         [](const QUIC_SETTINGS &q) { return q.ServerResumptionLevel == 2; }},
        {"MtuDiscoveryMissingProbeCount", 30, [](WendrelSettings &s) { s.SetMtuDiscoveryMissingProbeCount(30); },
         [](const QUIC_SETTINGS &q) { return q.MtuDiscoveryMissingProbeCount == 30; }},
    };
    // A fresh record per row, so flags start at zero and exactly one bit must appear; for example,
    // KeepAlive at bit 16 must leave IsSetFlags equal to 0x10000, and a setter that also marks a
    // second bit fails.
    for (const auto &c : cases) {
        WendrelSettings s;
        EXPECT_EQ(s.Raw().IsSetFlags, 0u) << c.name;
        c.set(s);
        EXPECT_EQ(s.Raw().IsSetFlags, uint64_t(1) << c.bit) << c.name;
        EXPECT_TRUE(c.holds(s.Raw())) << c.name;
    }
}

TEST(WendrelRecords, SettersChainAndAssignmentCopiesEverything)
{
    WendrelSettings a;
    // Every setter returns the record by reference, which is what lets the calls chain. Level 7 is
    // 0b111, and only its low two bits survive, giving 3.
    a.SetIdleTimeoutMs(5).SetKeepAlive(6).SetServerResumptionLevel(QUIC_SERVER_RESUMPTION_LEVEL(7));
    EXPECT_EQ(a.Raw().ServerResumptionLevel, 3);  // only the low two bits
    // Written straight into the raw record with no setter, so its flag bit stays off; the checks
    // below show that copy and move carry the whole record, not just the flagged fields.
    a.Raw().MaxAckDelayMs = 99;                   // a value whose bit is off
    WendrelSettings b;
    b = a;
    // Compares all 112 bytes, flags included.
    EXPECT_EQ(std::memcmp(&a.Raw(), &b.Raw(), sizeof(QUIC_SETTINGS)), 0);
    WendrelSettings c;
    c = std::move(b);
    EXPECT_EQ(c.Raw().MaxAckDelayMs, 99u);
    EXPECT_EQ(c.Raw().IsSetFlags, a.Raw().IsSetFlags);
}

// h40 holds 40 hex digits in mixed case, which is exactly 20 bytes when read two digits per byte.
TEST(WendrelRecords, HexDecoder)
{
    const std::string h40 = "00112233445566778899aabbccddeeffAABBCCDD";
    struct Case {
        std::string text;
        size_t expected;
    } cases[] = {{h40, 20}, {h40 + "F", 20}, {h40.substr(0, 39), 19}, {h40 + "00", 0}, {"", 0}};
    for (const auto &c : cases) {
        uint8_t out[20] = {};
        // The text length labels a failing row, since the rows differ mainly in length.
        EXPECT_EQ(WendrelHexDecode(c.text.c_str(), sizeof out, out), c.expected) << c.text.size();
    }
    uint8_t out[20] = {};
    ASSERT_EQ(WendrelHexDecode(h40.c_str(), 20, out), 20u);
    // Digit pair i lands in out[i]: "99" at index 9, "aa" at 10, and the uppercase "DD" at 19.
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[9], 0x99);
    EXPECT_EQ(out[10], 0xaa);
    EXPECT_EQ(out[19], 0xdd);
    uint8_t odd[2] = {};
    // "zG" has no hex digits and decodes to 0x00; in "1x" only the 1 counts, giving 0x10. The
    // return value is still the full count of 2.
    ASSERT_EQ(WendrelHexDecode("zG1x", 2, odd), 2u);  // non-digits count as 0
    EXPECT_EQ(odd[0], 0x00);
    EXPECT_EQ(odd[1], 0x10);
    // A null text decodes nothing even with room for 20 bytes.
    EXPECT_EQ(WendrelHexDecode(nullptr, 20, out), 0u);
}

TEST(WendrelRecords, MissingObjectGuardOfTheConnectionChannel)
{
    // A channel over no connection: every getter answers false or zero, every setter answers
    // false, the address and ticket calls return -4, and out-parameters are left as they were.
    WendrelConnChannel ch(nullptr);
    EXPECT_FALSE(ch.GetIsStarted());
    EXPECT_FALSE(ch.GetIsConnected());
    EXPECT_FALSE(ch.GetIsShutdown());
    EXPECT_FALSE(ch.GetPeerAddChanged());
    EXPECT_FALSE(ch.GetPeerClosed());
    EXPECT_FALSE(ch.GetTransportClosed());
    EXPECT_EQ(ch.GetDatagramsSent() + ch.GetDatagramsAcknowledged() + ch.GetDatagramsCanceled() +
                  ch.GetDatagramsLost() + ch.GetDatagramsSuspectLost(),
              0u);
    EXPECT_EQ(ch.GetQuicVersion(), 0u);
    WendrelAddr addr;
    // Filled with 0x5a so that any write by the getter would show; port still reading 0x5a5a
    // proves neither call touched it.
    std::memset(&addr, 0x5a, sizeof addr);
    EXPECT_EQ(ch.GetLocalAddr(addr), -4);
    EXPECT_EQ(ch.GetRemoteAddr(addr), -4);
    EXPECT_EQ(addr.port, 0x5a5a);  // untouched
    EXPECT_EQ(ch.GetLocalBidiStreamCount(), 0);
    EXPECT_EQ(ch.GetLocalUnidiStreamCount(), 0);
    QUIC_SETTINGS settings;
    std::memset(&settings, 0x5a, sizeof settings);
    ch.GetSettings(settings);
    // The 0x5a pattern survives, so GetSettings wrote nothing.
    EXPECT_EQ(settings.MaxAckDelayMs, 0x5a5a5a5au);
    EXPECT_EQ(ch.GetDisconnectTimeoutMs(), 0u);
    EXPECT_EQ(ch.GetIdleTimeoutMs(), 0u);
    EXPECT_EQ(ch.GetKeepAliveMs(), 0u);
    EXPECT_EQ(ch.GetPeerBidiStreamCount(), 0);
    EXPECT_EQ(ch.GetPeerUnidiStreamCount(), 0);
    EXPECT_FALSE(ch.GetUseSendBuffer());
    QUIC_STATISTICS_V2 stats;
    std::memset(&stats, 0x5a, sizeof stats);
    ch.GetStatistics(stats);
    EXPECT_EQ(stats.Rtt, 0x5a5a5a5au);
    // Starts at round robin; the unchanged value after the call shows nothing was written.
    QUIC_STREAM_SCHEDULING_SCHEME scheme = QUIC_STREAM_SCHEDULING_SCHEME_ROUND_ROBIN;
    ch.GetPriorityScheme(scheme);
    EXPECT_EQ(scheme, QUIC_STREAM_SCHEDULING_SCHEME_ROUND_ROBIN);
    EXPECT_FALSE(ch.SetSettings(settings));
    EXPECT_FALSE(ch.SetDisconnectTimeoutMs(1));
    EXPECT_FALSE(ch.SetIdleTimeoutMs(1));
    EXPECT_FALSE(ch.SetKeepAliveMs(1));
    EXPECT_FALSE(ch.SetPeerBidiStreamCount(1));
    EXPECT_FALSE(ch.SetPeerUnidiStreamCount(1));
    EXPECT_FALSE(ch.SetUseSendBuffer(true));
    EXPECT_FALSE(ch.SetPriorityScheme(QUIC_STREAM_SCHEDULING_SCHEME_FIFO));
    const uint8_t t[1] = {1};
    EXPECT_EQ(ch.SetResumptionTicket(t, 1), -4);
    // With no connection there is nothing to wait for, so both waits report completion even with a
    // zero time-out.
    EXPECT_TRUE(ch.WaitForConnectionComplete(0));
    EXPECT_TRUE(ch.WaitForShutdownComplete(0));
}

TEST(WendrelRecords, MissingObjectGuardOfTheStreamChannel)
{
    // The same guard on the stream side: both Send forms return -4, and Shutdown and the hook
    // setters must simply return.
    WendrelStreamChannel ch(nullptr);
    const uint8_t b[1] = {1};
    // An empty record with null buffers still gets -4, the missing-object code.
    WendrelSendBuffer record{0, nullptr};
    EXPECT_EQ(ch.Send(b, 1, QUIC_SEND_FLAG_NONE), -4);
    EXPECT_EQ(ch.Send(&record, QUIC_SEND_FLAG_NONE), -4);
    ch.Shutdown(QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL);
    ch.SetOnRead([](const uint8_t *, uint32_t) {});
    ch.SetOnWritable([] {});
    EXPECT_FALSE(ch.GetIsUnidirectional());
    EXPECT_FALSE(ch.GetAllDataSent());
    EXPECT_FALSE(ch.GetAllDataReceived());
    EXPECT_FALSE(ch.GetSendShutdown());
    EXPECT_FALSE(ch.GetIsShutdown());
    EXPECT_FALSE(ch.GetUsedZeroRtt());
    EXPECT_EQ(ch.GetMaxSendBuffers(), 0u);
}

// The library's life: nothing before Init, defaults after it, nothing again after CleanUp.
TEST(WendrelRecords, InitGlobalsAndCleanUp)
{
    WendrelSettings s;
    // Before Init, both global calls fail and create returns an empty pointer.
    EXPECT_TRUE(QUIC_FAILED(s.GetGlobal()));
    EXPECT_TRUE(QUIC_FAILED(s.SetGlobal()));
    EXPECT_FALSE(WendrelConnection::create(WendrelConnection::Side::Client));

    ASSERT_EQ(WendrelApi::Init(), 0);
    EXPECT_EQ(WendrelApi::Init(), 0);  // already open
    // GetGlobal fills the whole record with the library's defaults, including the flag for
    // IdleTimeoutMs at bit 2.
    ASSERT_EQ(s.GetGlobal(), long(QUIC_STATUS_SUCCESS));
    EXPECT_EQ(s.Raw().IdleTimeoutMs, 30000u);
    EXPECT_EQ(s.Raw().HandshakeIdleTimeoutMs, 10000u);
    EXPECT_EQ(s.Raw().MaximumMtu, 1500);
    EXPECT_EQ(s.Raw().PeerBidiStreamCount, 0);
    EXPECT_TRUE(s.Raw().IsSetFlags & (1u << 2));

    // Refused as a whole: an inconsistent MTU range, and sizes the library cannot send.
    for (auto bad : {WendrelSettings().SetMinimumMtu(1400).SetMaximumMtu(1300), WendrelSettings().SetMaximumMtu(1501),
                     WendrelSettings().SetMinimumMtu(9000).SetMaximumMtu(9000)}) {
        // Labels each failure with its range, for example "1400..1300".
        SCOPED_TRACE(std::to_string(bad.Raw().MinimumMtu) + ".." + std::to_string(bad.Raw().MaximumMtu));
        // Each record is rejected outright; 9000..9000 is consistent but above the 1500 the
        // library sends.
        EXPECT_EQ(bad.SetGlobal(), long(QUIC_STATUS_INVALID_PARAMETER));
    }
    WendrelSettings change;
    // Only bit 2 is set, so SetGlobal changes the idle time-out alone and keeps the other
    // defaults.
    change.SetIdleTimeoutMs(1234);
    ASSERT_EQ(change.SetGlobal(), long(QUIC_STATUS_SUCCESS));
    auto conn = WendrelConnection::create(WendrelConnection::Side::Client);
    ASSERT_TRUE(conn);
    WendrelConnChannel ch(conn.get());
    EXPECT_EQ(ch.GetIdleTimeoutMs(), 1234u);  // new connections take the defaults
    EXPECT_FALSE(ch.GetIsStarted());
    EXPECT_TRUE(ch.WaitForShutdownComplete(UINT32_MAX));  // never started: at once

    // Before start every field may change.
    EXPECT_TRUE(ch.SetIdleTimeoutMs(2000));
    EXPECT_TRUE(ch.SetPeerBidiStreamCount(3));
    // Before start a field may be set again; the last value wins, as the getter shows.
    EXPECT_TRUE(ch.SetPeerBidiStreamCount(1));
    EXPECT_EQ(ch.GetPeerBidiStreamCount(), 1);
    // Value-initialised, with only the MTU bits 22 and 23 marked and the minimum above the
    // maximum, so the per-connection SetSettings refuses it just as SetGlobal refuses such a
    // range.
    QUIC_SETTINGS wrong{};
    wrong.IsSetFlags = (1u << 22) | (1u << 23);
    wrong.MinimumMtu = 1500;
    wrong.MaximumMtu = 1300;
    EXPECT_FALSE(ch.SetSettings(wrong));

    // The connection is shut down and released before CleanUp runs.
    conn->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
    conn.reset();
    WendrelApi::CleanUp();
    WendrelApi::CleanUp();  // nothing open: nothing happens
    // After CleanUp the globals are unreachable again, exactly as before Init.
    EXPECT_TRUE(QUIC_FAILED(s.GetGlobal()));
}

// Send records are checked before anything is queued; a deleted channel is detached.
class WendrelStreamRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own Init and a client connection that is never started, with one
        // stream opened on it.
        ASSERT_EQ(WendrelApi::Init(), 0);
        conn = WendrelConnection::create(WendrelConnection::Side::Client);
        ASSERT_TRUE(conn);
        stream = conn->openStream(QUIC_STREAM_OPEN_FLAG_NONE);  // waits for credit: not started
        ASSERT_TRUE(stream);
    }
    void TearDown() override
    {
        // Released in reverse order of creation: stream, then connection, then the library.
        stream.reset();
        conn.reset();
        WendrelApi::CleanUp();
    }
    std::shared_ptr<WendrelConnection> conn;
    std::shared_ptr<WendrelStream> stream;
};

TEST_F(WendrelStreamRecords, SendArgumentsTable)
{
    WendrelStreamChannel ch(stream.get());
    std::vector<uint8_t> bytes(8, 7);
    // 1025 entries, each one byte long; r1025 uses all of them, and r1024 uses only the first
    // 1024.
    std::vector<QUIC_BUFFER> many(1025, QUIC_BUFFER{1, bytes.data()});
    // The second entry claims 4 bytes at a null address, which is refused; emptyNull's second
    // entry has length 0, so its null address is accepted.
    QUIC_BUFFER withNull[2] = {{1, bytes.data()}, {4, nullptr}};
    QUIC_BUFFER emptyNull[2] = {{1, bytes.data()}, {0, nullptr}};
    WendrelSendBuffer r1025{1025, many.data()};
    WendrelSendBuffer r1024{1024, many.data()};
    WendrelSendBuffer nullBuffers{3, nullptr};
    WendrelSendBuffer nullEntry{2, withNull};
    WendrelSendBuffer emptyEntry{2, emptyNull};
    // Rows run in order and the order matters: a refused send queues nothing and leaves the stream
    // open, while "copy send" with FIN closes the send direction, so the last row gets -12.
    struct Case {
        const char *name;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"null data", [&] { return ch.Send(nullptr, 4, QUIC_SEND_FLAG_NONE); }, -8},
        {"zero length", [&] { return ch.Send(bytes.data(), 0, QUIC_SEND_FLAG_NONE); }, -8},
        {"null record", [&] { return ch.Send(static_cast<const WendrelSendBuffer *>(nullptr), QUIC_SEND_FLAG_NONE); }, -8},
        {"1025 buffers", [&] { return ch.Send(&r1025, QUIC_SEND_FLAG_NONE); }, -14},
        {"null buffers, count 3", [&] { return ch.Send(&nullBuffers, QUIC_SEND_FLAG_NONE); }, -8},
        {"entry with null bytes", [&] { return ch.Send(&nullEntry, QUIC_SEND_FLAG_NONE); }, -8},
        {"empty entry with null bytes", [&] { return ch.Send(&emptyEntry, QUIC_SEND_FLAG_NONE); }, 0},
        {"1024 buffers", [&] { return ch.Send(&r1024, QUIC_SEND_FLAG_NONE); }, 0},
        {"copy send", [&] { return ch.Send(bytes.data(), 8, QUIC_SEND_FLAG_FIN); }, 0},
        {"after FIN", [&] { return ch.Send(bytes.data(), 8, QUIC_SEND_FLAG_NONE); }, -12},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.name;
    // Matches the largest record count accepted above: 1024 passes, 1025 gets -14.
    EXPECT_EQ(ch.GetMaxSendBuffers(), 1024u);
    EXPECT_FALSE(ch.GetIsUnidirectional());
}

TEST_F(WendrelStreamRecords, DeletedChannelIsDetachedAndNotDeletedAgain)
{
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    // Starts at the sentinel 1, so the final check proves the hook really stored a value.
    WendrelStreamChannel *seen = reinterpret_cast<WendrelStreamChannel *>(1);
    int writable = 0;
    // The owner's handler: report the channel, delete it.
    stream->setShutdownHook([&](WendrelStream *s) {
        // The hook deletes whatever channel the stream still reports; after the application's
        // delete that is nullptr, and deleting nullptr does nothing.
        WendrelStreamChannel *ch = s->channel();
        delete ch;
        std::lock_guard<std::mutex> lk(mu);
        seen = ch;
        ended = true;
        cv.notify_all();
    });
    auto *ch = new WendrelStreamChannel(stream.get());
    ch->SetOnWritable([&] { ++writable; });
    const uint8_t b[3] = {1, 2, 3};
    // Queues a send whose completion would normally call the writable hook.
    ASSERT_EQ(ch->Send(b, 3, QUIC_SEND_FLAG_NONE), 0);
    EXPECT_EQ(stream->channel(), ch);
    delete ch;  // by the application, while the stream lives
    // The channel's destructor detached itself from the stream.
    EXPECT_EQ(stream->channel(), nullptr);

    // The silent shutdown ends the stream on the worker, which runs the shutdown hook; the wait is
    // bounded at five seconds.
    conn->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return ended; }));
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(writable, 0);  // the send ended with the stream, but its hook was gone
    // By the time the hook has run, the stream reports itself shut down.
    EXPECT_TRUE(stream->isShutdown.load());
}

}  // namespace
