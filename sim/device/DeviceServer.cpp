/*
 * Serves the fixture's devices over the quorral_wire framing. An acceptor thread takes
 * connections, and each connection becomes a Link with a reader thread (serve) that answers
 * requests and a writer thread that drains its send queue. After a play-URL login, a link can open
 * live video and audio, which come from shared per-channel encoder threads (LiveSource,
 * AudioSource) that start with their first subscriber and stop when the last one leaves. It can
 * also open playback and downloads, each on its own worker thread. Per-device switches and
 * recorded talk and PTZ traffic live in DeviceState under Impl::mutex, which is always locked
 * before a source's mutex.
 */
#include "sim/device/DeviceServer.h"

#include "quorral/QuorralWire.h"
#include "sim/device/MediaEncoder.h"
#include "sim/device/RecordingFile.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrlQuery>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <sstream>

using namespace quorral_wire;
using SteadyClock = std::chrono::steady_clock;

namespace devsim {

namespace {

// Checked before a droppable frame is queued, so the queue may pass 4 MiB by one frame. Over the
// limit, live pictures and audio blocks are refused, and the live source marks the viewer as
// needing a key picture.
constexpr size_t kLiveQueueLimit = 4u << 20;   // live packets beyond this are dropped
// waitRoom() holds fast playback and downloads while more than 1 MiB is queued, so bulk data never
// grows the queue much beyond that.
constexpr size_t kBulkQueueLimit = 1u << 20;   // playback and downloads wait below this
// Encoders per download: recording files are made group by group on this many threads.
const int kEncoderThreads = static_cast<int>(std::max(1u, std::min(4u, std::thread::hardware_concurrency() / 2)));

// Names the calling thread; Linux keeps at most 15 characters of the name.
void nameThread(const char *name) { ::prctl(PR_SET_NAME, name, 0, 0, 0); }

// Wall-clock milliseconds since the Unix epoch, used for media stamps; pacing uses the steady
// clock instead.
uint64_t wallMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Case-insensitive: "H264" gives 1 and "H265" gives 4, the codec numbers sent on the wire. Any
// other text, including an empty one, keeps fallback.
int rawCodecOf(const QString &text, int fallback)
{
    const QString t = text.toUpper();
    if (t == "H264")
        return 1;
    if (t == "H265")
        return 4;
    return fallback;
}

// Case-insensitive, with no fallback: any unknown or empty name gives 5.
int audioCodecOf(const QString &text)
{
    const QString t = text.toUpper();
    if (t == "AAC")
        return 4;
    if (t == "G711U")
        return 6;
    if (t == "PCM")
        return 0;
    return 5;
}

// Overrides only the fields that o names. For example, {"fps": 15} on a 1280x720 stream at 25 fps
// gives 1280x720 at 15 fps with the same codec.
StreamConfig streamOf(const QJsonObject &o, StreamConfig s)
{
    s.codec = rawCodecOf(o.value("codec").toString(), s.codec);
    s.width = o.value("width").toInt(s.width);
    s.height = o.value("height").toInt(s.height);
    s.fps = o.value("fps").toInt(s.fps);
    return s;
}

// "08:30:00" gives 30600. Anything without exactly three colon-separated parts gives -1, and a
// part that is not a number counts as 0.
int secondsOfDay(const QString &hms)
{
    const QStringList p = hms.split(':');
    if (p.size() != 3)
        return -1;
    return p[0].toInt() * 3600 + p[1].toInt() * 60 + p[2].toInt();
}

// Device-level values first, then the channel's own.
ChannelConfig channelOf(const QJsonObject &dev, const QJsonObject &ch, int number)
{
    ChannelConfig c;
    c.number = number;
    c.name = ch.value("name").toString(dev.value("name").toString()).toStdString();
    // Accepts true/false or a number, where nonzero means online; a channel without the key is
    // online.
    c.online = ch.contains("online") ? ch.value("online").toVariant().toInt() != 0 : true;
    const int codec = rawCodecOf(ch.value("codec").toString(dev.value("codec").toString()), 1);
    // Defaults before any override: main 1280x720 and sub 640x360, both at 25 fps with the
    // resolved codec, which is 1 when neither the channel nor the device names one.
    c.main = StreamConfig{codec, 1280, 720, 25};
    c.sub = StreamConfig{codec, 640, 360, 25};
    // Device streams are applied first and channel streams second, so a channel's values win field
    // by field.
    for (const QJsonObject &o : {dev, ch}) {
        const QJsonObject streams = o.value("streams").toObject();
        c.main = streamOf(streams.value("main").toObject(), c.main);
        c.sub = streamOf(streams.value("sub").toObject(), c.sub);
    }
    // audio, talk and ptz each take the channel's key when present, else the device's, else off.
    // With audio off, audioCodec and audioRate keep ChannelConfig's defaults.
    const bool audio = ch.contains("audio") ? ch.value("audio").toBool() : dev.value("audio").toBool(false);
    if (audio) {
        c.audioCodec = audioCodecOf(ch.value("audioCodec").toString(dev.value("audioCodec").toString()));
        // The sample rate defaults to 32000 for AAC (codec 4) and 8000 otherwise.
        c.audioRate = ch.value("audioRate").toInt(dev.value("audioRate").toInt(c.audioCodec == 4 ? 32000 : 8000));
    }
    c.talk = ch.contains("talk") ? ch.value("talk").toBool() : dev.value("talk").toBool(false);
    c.ptz = ch.contains("ptz") ? ch.value("ptz").toBool() : dev.value("ptz").toBool(false);
    // The record settings are the device's object with the channel's keys laid over it one by one,
    // so a channel can change one key and keep the rest.
    QJsonObject record = dev.value("record").toObject();
    const QJsonObject channelRecord = ch.value("record").toObject();
    for (auto it = channelRecord.begin(); it != channelRecord.end(); ++it)
        record.insert(it.key(), it.value());
    // Recording picture settings start from the sub stream unless "stream" is "main". The record
    // object's own codec, width, height and fps then override them.
    c.record = record.value("stream").toString("sub") == "main" ? c.main : c.sub;
    c.record = streamOf(record, c.record);
    // File length in seconds: 300 by default and never under 2.
    c.fileSec = std::max(2, record.value("fileSec").toInt(300));
    // Each entry is ["HH:MM:SS", "HH:MM:SS"]. Entries that are unreadable, empty, reversed or past
    // 24:00:00 are skipped.
    for (const QJsonValue &seg : record.value("schedule").toArray()) {
        const QJsonArray a = seg.toArray();
        const int from = secondsOfDay(a.at(0).toString());
        const int to = secondsOfDay(a.at(1).toString());
        if (from >= 0 && to > from && to <= 86400)
            c.schedule.emplace_back(from, to);
    }
    // The default applies only when the key is absent. A schedule whose entries were all skipped
    // stays empty, so that channel lists no recordings.
    if (!record.contains("schedule"))
        for (int h = 0; h < 24; ++h)
            c.schedule.emplace_back(h * 3600, h * 3600 + 3000);  // 50 minutes of each hour
    // Preset table by number; a later entry with the same number replaces an earlier one.
    const QJsonArray presets = ch.contains("presets") ? ch.value("presets").toArray() : dev.value("presets").toArray();
    for (const QJsonValue &p : presets)
        c.presets[p.toObject().value("number").toInt()] = p.toObject().value("name").toString().toStdString();
    return c;
}

// Local time; the result must fit in 63 characters, which both formats used in this file do.
std::string formatTime(time_t t, const char *fmt)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof(buf), fmt, &tm);
    return buf;
}

// "yyyy-MM-dd HH:mm:ss" (local) to unix seconds; -1 when unreadable.
time_t parseTime(const std::string &s)
{
    std::tm tm{};
    // Text after the seconds is accepted and ignored.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // tm_isdst -1 lets mktime decide daylight saving itself. mktime returns -1 for a time it
    // cannot represent.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Recording file names: "<channel>_<yyyyMMddHHmmss>_<yyyyMMddHHmmss>.hmv".
std::string recordName(int channel, time_t from, time_t to)
{
    // parseRecordName reverses this. QUERY_RECORD hands out these names, and playback and
    // downloads take them back.
    return std::to_string(channel) + "_" + formatTime(from, "%Y%m%d%H%M%S") + "_" + formatTime(to, "%Y%m%d%H%M%S") +
           ".hmv";
}

// Accepts only names recordName could make: at most 64 characters, 14 digits per time, a start
// after the epoch, an end after the start, and at most one day between them. On false the outputs
// may still have been changed.
bool parseRecordName(const std::string &name, int &channel, time_t &from, time_t &to)
{
    int ch = 0;
    char a[15] = {};
    char b[15] = {};
    if (name.size() > 64 || std::sscanf(name.c_str(), "%d_%14[0-9]_%14[0-9].hmv", &ch, a, b) != 3 ||
        std::strlen(a) != 14 || std::strlen(b) != 14)
        return false;
    // Rebuilds "yyyy-MM-dd HH:mm:ss" so that parseTime does the local-time conversion.
    auto toTime = [](const char *d) {
        const std::string s = std::string(d, 4) + "-" + std::string(d + 4, 2) + "-" + std::string(d + 6, 2) + " " +
                              std::string(d + 8, 2) + ":" + std::string(d + 10, 2) + ":" + std::string(d + 12, 2);
        return parseTime(s);
    };
    from = toTime(a);
    to = toTime(b);
    channel = ch;
    return from > 0 && to > from && to - from <= 24 * 3600;
}

}  // namespace

// ------------------------------------------------------------------ links

// One client link: a reader thread handling requests and a writer thread draining the
// send queue (so a slow or stalled client never blocks a media source).
struct Link : std::enable_shared_from_this<Link> {
    int fd = -1;
    // Empty until a login succeeds. dropLinks, sendGarbage, setSlowLink and linkCount match links
    // by it.
    std::string sn;  // after login
    // Points into Impl::devices, which is not changed after the constructor.
    const DeviceConfig *device = nullptr;
    std::thread reader;
    std::thread writer;
    // Set by close(). The reader, the writer and the workers all test it in their loops.
    std::atomic<bool> closing{false};
    // Set by serve() as its last step; reap() then joins both threads and closes fd.
    std::atomic<bool> finished{false};
    // The writer reads this before each chunk, so a change takes effect in the middle of a frame.
    std::atomic<int> rateLimit{0};  // bytes per second, 0 = none

    std::mutex mutex;
    std::condition_variable changed;
    // guarded by mutex
    std::deque<std::vector<uint8_t>> queue;
    // Bytes of the frames in queue, not counting the one the writer is sending.
    size_t queued = 0;
    bool sending = false;  // the writer holds a frame taken off the queue

    // false when dropped (live data over the limit) or the link is closing.
    bool send(std::vector<uint8_t> frame, bool droppable)
    {
        // The lock keeps frames from the reader, the live sources and the workers whole, in the
        // order they take it.
        std::lock_guard<std::mutex> lock(mutex);
        if (closing)
            return false;
        if (droppable && queued > kLiveQueueLimit)
            return false;
        queued += frame.size();
        queue.push_back(std::move(frame));
        changed.notify_all();
        return true;
    }
    // Waits (bounded by the link's life and `stop`) until the queue has room for bulk data.
    bool waitRoom(const std::atomic<bool> &stop)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits are bounded at 50 ms because a change of stop comes with no notify on this
        // condition; it is seen within that time.
        while (!closing && !stop && queued > kBulkQueueLimit)
            changed.wait_for(lock, std::chrono::milliseconds(50));
        return !closing && !stop;
    }
    // Waits (at most ms) until everything queued was handed to the socket.
    void drain(int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return closing || (queue.empty() && !sending); });
    }
    void close()
    {
        // shutdown, not close: it wakes the reader's recv and the writer's send while fd stays
        // valid. reap() closes fd after both threads are joined.
        closing = true;
        ::shutdown(fd, SHUT_RDWR);
        changed.notify_all();
    }
    void writerLoop()
    {
        nameThread("dv-wr");
        for (;;) {
            std::vector<uint8_t> frame;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Returns on close even with frames still queued, and those frames are lost. This
                // is why serve() drains before it closes the link.
                changed.wait(lock, [&] { return closing || !queue.empty(); });
                if (closing)
                    return;
                frame = std::move(queue.front());
                queue.pop_front();
                queued -= frame.size();
                // sending makes drain() wait until this frame, already off the queue, is fully
                // written.
                sending = true;
                // Wakes waitRoom() waiters, since the queue just shrank.
                changed.notify_all();
            }
            size_t off = 0;
            while (off < frame.size() && !closing) {
                const int limit = rateLimit;
                // With a limit, each chunk is a twentieth of a second's budget, at least 1 byte.
                // At 100000 bytes/s a chunk is 5000 bytes, followed by a 50 ms sleep.
                const size_t chunk = limit > 0 ? std::min<size_t>(frame.size() - off, std::max(1, limit / 20))
                                               : frame.size() - off;
                const ssize_t w = ::send(fd, frame.data() + off, chunk, MSG_NOSIGNAL);
                // A failed or zero-byte send closes the link, and the reader then ends too.
                if (w <= 0) {
                    close();
                    return;
                }
                off += static_cast<size_t>(w);
                if (limit > 0) {
                    // Sleep what the chunk costs at the limit, in steps so a close is quick.
                    const auto until = SteadyClock::now() + std::chrono::milliseconds(static_cast<int64_t>(w) * 1000 / limit);
                    // The sleep ends early if the link closes or the limit is lifted, so turning
                    // slow off restores full speed at once.
                    while (SteadyClock::now() < until && !closing && rateLimit > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                sending = false;
            }
            // Lets drain() see that the frame is finished.
            changed.notify_all();
        }
    }
};

// MSG_MEDIA payload: stream id, then kind (1 for video pictures, 2 for audio blocks, 3 for the
// audio format notice), frame type, capture time and pts in milliseconds, then the data. Request
// id 0.
std::vector<uint8_t> mediaFrame(uint32_t stream, uint32_t kind, uint32_t frameType, uint64_t time, uint64_t pts,
                                const uint8_t *data, size_t n)
{
    Writer w;
    w.u32(stream);
    w.u32(kind);
    w.u32(frameType);
    w.u64(time);
    w.u64(pts);
    w.bytes(data, n);
    return makeFrame(MSG_MEDIA, 0, w);
}

// ------------------------------------------------------------------ live sources

// The capture clock of a live source: item n is due at start + n * period and carries
// that instant as its wall-clock stamp, so stamps stay regular however late the
// encoding thread runs: items up to kMaxLag late follow back to back with their own
// stamps. A source further behind (a stalled machine) drops what it missed and
// restarts the clock rather than bursting it. One owner thread.
class CaptureClock {
public:
    // Past this lag, next() restarts the clock instead of catching up.
    static constexpr std::chrono::milliseconds kMaxLag{1000};

    // periodNum / periodDen seconds per item (e.g. 1024 / 32000 for an AAC frame).
    CaptureClock(int64_t periodNum, int64_t periodDen) : num_(periodNum), den_(periodDen) { restart(); }

    // Sleeps until the next item is due; returns its stamp in wall-clock milliseconds.
    uint64_t next()
    {
        // Due at index·num/den seconds after start_, in integer microseconds. At 25 fps item 10 is
        // due at 400 ms; an AAC block of 1024 samples at 32000 Hz is due every 32 ms.
        auto due = start_ + std::chrono::microseconds(index_ * num_ * 1000000 / den_);
        std::this_thread::sleep_until(due);
        // Checked after the sleep, so only a thread that woke more than a second late restarts.
        // The item then gets index 0 and the new start's stamp.
        if (SteadyClock::now() > due + kMaxLag) {
            restart();
            due = start_;
        }
        // The stamp comes from the schedule, not from the clock: item 10 at 25 fps is startWallMs_
        // + 400 however late it was encoded.
        const uint64_t stamp = startWallMs_ + static_cast<uint64_t>(index_ * num_ * 1000 / den_);
        ++index_;
        return stamp;
    }

private:
    // Pairs a steady start with a wall-clock reading taken at the same moment; stamps are derived
    // from the wall-clock reading.
    void restart()
    {
        start_ = SteadyClock::now();
        startWallMs_ = wallMs();
        index_ = 0;
    }
    int64_t num_;
    int64_t den_;
    SteadyClock::time_point start_;
    uint64_t startWallMs_ = 0;
    int64_t index_ = 0;
};

// One viewer of a source. It holds the link weakly, so a closed link is skipped and later removed
// by unsubscribe(). It also holds the stream id its frames carry and whether it still waits for a
// key picture.
struct Subscriber {
    std::weak_ptr<Link> link;
    uint32_t stream = 0;
    bool needKey = true;
};

// One encoder per (device, channel, stream type) shared by every viewer, running while
// someone watches; a new viewer starts at a forced key frame.
struct LiveSource {
    std::string sn;
    StreamConfig cfg;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> forceKey{true};
    // Set by subscribeLive to read the device's stall switch. While the switch is on, pictures are
    // still encoded but not sent.
    std::function<bool()> stalled;

    std::mutex mutex;
    // guarded by mutex
    std::vector<Subscriber> subs;

    // Runs until unsubscribe() sets stop. If the encoder cannot open, the thread ends at once and
    // subscribers get nothing.
    void run()
    {
        nameThread("dv-live");
        VideoEncoder enc;
        if (!enc.open(cfg.codec, cfg.width, cfg.height, cfg.fps, cfg.fps * 2))
            return;
        // One clock item per picture, with a period of 1/fps seconds.
        CaptureClock clock(1, cfg.fps);
        std::vector<uint8_t> au;
        while (!stop) {
            const uint64_t now = clock.next();
            bool key = false;
            // forceKey is cleared as it is read, so one request gives one key picture. A failed
            // encode skips the slot.
            if (!enc.encode(now, forceKey.exchange(false), au, key))
                continue;
            // Checked before the source lock is taken: isStalled locks Impl::mutex, which must not
            // be locked after a source's mutex.
            if (stalled && stalled())
                continue;
            // Frame type: 33 for a key picture and 32 otherwise with codec 4; 1 and 0 with every
            // other codec.
            const uint32_t type = cfg.codec == 4 ? (key ? 33 : 32) : (key ? 1 : 0);
            std::lock_guard<std::mutex> lock(mutex);
            for (auto &s : subs) {
                // A new viewer, or one whose frame was dropped, gets nothing until a key picture
                // comes.
                if (s.needKey && !key)
                    continue;
                auto link = s.link.lock();
                if (!link)
                    continue;
                // Live frames are droppable. When a full queue refuses this one, the viewer waits
                // for a key picture again and the next picture is forced to be one, so the viewer
                // resumes with a decodable picture.
                s.needKey = !link->send(mediaFrame(s.stream, 1, type, now, now, au.data(), au.size()), true);
                if (s.needKey)
                    forceKey = true;
            }
        }
    }
};

// The shared audio encoder of one channel, run like LiveSource but without key pictures: each
// subscriber gets every block its queue accepts.
struct AudioSource {
    std::string sn;
    int codec = 5;
    int rate = 8000;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::function<bool()> stalled;

    std::mutex mutex;
    // guarded by mutex
    std::vector<Subscriber> subs;

    // Frame type announced in the format notice: 5 for codec 0, 7 for 4, 12 for 6, and 11
    // otherwise. The blocks themselves carry the encoder's own frameType().
    int frameType() const { return codec == 0 ? 5 : codec == 4 ? 7 : codec == 6 ? 12 : 11; }

    void run()
    {
        nameThread("dv-audio");
        AudioEncoder enc;
        if (!enc.open(codec, rate))
            return;
        // One clock item per block, with a period of blockSamples()/rate seconds.
        CaptureClock clock(enc.blockSamples(), rate);
        std::vector<uint8_t> block;
        while (!stop) {
            const uint64_t now = clock.next();
            // Empty blocks are skipped, and a stalled device drops blocks just as it drops
            // pictures.
            if (!enc.encode(block) || block.empty() || (stalled && stalled()))
                continue;
            std::lock_guard<std::mutex> lock(mutex);
            for (auto &s : subs)
                if (auto link = s.link.lock())
                    link->send(mediaFrame(s.stream, 2, static_cast<uint32_t>(enc.frameType()), now, now, block.data(),
                                          block.size()),
                               true);
        }
    }
};

// ------------------------------------------------------------------ server state

struct DeviceState {
    // Logins answer 100 while set; the constructor sets it from the fixture's online flag.
    bool offline = false;
    int64_t resumeShiftMs = 0;  // playback resumes answered this far from the position asked
    // While set, live sources drop their output, and playback and downloads wait.
    bool stalled = false;
    // Logins answer 16 while set.
    bool refuse = false;
    // Rate limit in bytes per second, given to links at login; 0 means no limit.
    int slow = 0;
    int64_t staleUpTo = -1;   // URLs expiring at or before this answer 13
    // The latest expiry of a URL that logged in; makeUrlsStale() without a time stales everything
    // up to it.
    int64_t maxSeenExpires = -1;
    int logins = 0;
    int loginAttempts = 0;  // every login request naming the device, answered or refused
    // Talk frames from MSG_TALK_DATA, kept up to 100000 per device.
    std::vector<TalkFrameRecord> talk;
    std::vector<PtzRecord> ptz;
    // Seeded from the fixture and changed by PTZ preset commands; read by MSG_GET_PRESETS and
    // presets().
    std::map<int, std::map<int, std::string>> presets;  // channel -> table
};

// One playback or download stream on a link. It is owned by the reader's workers map and by its
// thread's lambda. The reader sets stop, paused and speed, and changed wakes the thread's waits.
struct StreamWorker {
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    std::atomic<float> speed{1.0f};
    std::mutex mutex;
    std::condition_variable changed;
};

// The state the server shares between its threads. devices and secret are set in the constructor
// and only read afterwards, so links and workers may keep pointers into devices.
struct DeviceServer::Impl {
    sim::SimFixture fixture;
    std::vector<DeviceConfig> devices;
    std::string secret;
    int port = 0;
    std::string urlHost = "127.0.0.1";  // set by start() before any thread runs
    int listenFd = -1;
    std::thread acceptor;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    // guarded by mutex
    std::map<std::string, DeviceState> states;
    std::vector<std::shared_ptr<Link>> links;
    // An entry is removed, and its thread stopped, by the first unsubscribe() that finds it with
    // no subscribers.
    std::map<std::string, std::shared_ptr<LiveSource>> live;     // "sn/ch/type"
    std::map<std::string, std::shared_ptr<AudioSource>> audio;   // "sn/ch"

    RecordingMedia media;  // budgets and sound cycles of the recordings, made once each

    // Linear search; if the fixture repeats a serial number, the first device with it wins.
    const DeviceConfig *device(const std::string &sn) const
    {
        for (const auto &d : devices)
            if (d.sn == sn)
                return &d;
        return nullptr;
    }
    static const ChannelConfig *channel(const DeviceConfig *d, int number)
    {
        if (!d)
            return nullptr;
        for (const auto &c : d->channels)
            if (c.number == number)
                return &c;
        return nullptr;
    }
    // Locks Impl::mutex, so callers must not hold that mutex or a source's mutex.
    bool isStalled(const std::string &sn) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = states.find(sn);
        return it != states.end() && it->second.stalled;
    }

    // The recording file of that name; null for a bad name or an unknown channel. Quick:
    // only the first file of a picture setting waits for its calibration.
    std::shared_ptr<const RecordingFile> recording(const DeviceConfig &dev, const std::string &name)
    {
        int ch = 0;
        time_t from = 0, to = 0;
        const ChannelConfig *c = nullptr;
        if (!parseRecordName(name, ch, from, to) || !(c = channel(&dev, ch)))
            return nullptr;
        return RecordingFile::make(media, dev, *c, from, to);
    }

    void acceptLoop();
    void serve(const std::shared_ptr<Link> &link);
    void reap(bool all);
    int checkLogin(const std::string &url, const DeviceConfig *&dev);
    void subscribeLive(const std::shared_ptr<Link> &link, uint32_t stream, const DeviceConfig &dev,
                       const ChannelConfig &ch, int streamType);
    void subscribeAudio(const std::shared_ptr<Link> &link, uint32_t stream, const DeviceConfig &dev,
                        const ChannelConfig &ch);
    void unsubscribe(const Link *link, uint32_t stream);  // stream 0: all of the link
};

// Flattens every enterprise's devices into one list and skips any device without "sn". A device
// without a "channel" array gets one channel, numbered 1, built from device values alone; a
// channel without "chnno" is numbered 1.
std::vector<DeviceConfig> readDevices(const sim::SimFixture &fixture)
{
    std::vector<DeviceConfig> out;
    for (const QJsonValue &e : fixture.enterprises()) {
        for (const QJsonValue &dv : e.toObject().value("devices").toArray()) {
            const QJsonObject dev = dv.toObject();
            DeviceConfig d;
            d.sn = dev.value("sn").toString().toStdString();
            if (d.sn.empty())
                continue;
            d.name = dev.value("name").toString().toStdString();
            // The model falls back to "type", then to "IPC".
            d.model = dev.value("model").toString(dev.value("type").toString("IPC")).toStdString();
            d.firmware = dev.value("firmware").toString("V5.7.3 build 241120").toStdString();
            d.online = dev.value("online").toBool(true);
            d.streamDownload = dev.value("streamDownload").toBool(false);
            const QJsonArray channels = dev.value("channel").toArray();
            if (channels.isEmpty())
                d.channels.push_back(channelOf(dev, QJsonObject(), 1));
            for (const QJsonValue &c : channels)
                d.channels.push_back(channelOf(dev, c.toObject(), c.toObject().value("chnno").toInt(1)));
            out.push_back(std::move(d));
        }
    }
    return out;
}

// Copies the fixture, so the caller's copy may go away. Each device gets its DeviceState here:
// offline from the fixture's online flag, and the fixture's preset tables, which PTZ commands then
// edit.
DeviceServer::DeviceServer(const sim::SimFixture &fixture) : impl_(new Impl)
{
    impl_->fixture = fixture;
    impl_->devices = readDevices(fixture);
    impl_->secret = fixture.playUrlSecret().toStdString();
    for (const auto &d : impl_->devices) {
        DeviceState &s = impl_->states[d.sn];
        s.offline = !d.online;
        for (const auto &c : d.channels)
            s.presets[c.number] = c.presets;
    }
}

DeviceServer::~DeviceServer() { stop(); }

// Binds a TCP listener to a numeric IPv4 or IPv6 address and stores the port actually bound in
// boundPort; with port 0 the kernel picks one. Returns -1 for a host name, or when the socket
// cannot be made, bound or put in listening state.
int listenTcp(const std::string &host, int port, int backlog, int *boundPort)
{
    sockaddr_storage addr{};
    socklen_t len = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
    } else {
        return -1;
    }
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (addr.ss_family == AF_INET6)  // "::" listens on IPv6 only, whatever the system default
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    *boundPort = ntohs(addr.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
    return fd;
}

bool DeviceServer::start(const std::string &host, int port)
{
    int bound = 0;
    const int fd = listenTcp(host, port, 64, &bound);
    if (fd < 0)
        return false;
    port_ = impl_->port = bound;
    // Play URLs point where the server listens: a wildcard address means its loopback,
    // an IPv6 address goes in brackets.
    std::string urlHost = host == "0.0.0.0" ? "127.0.0.1" : host == "::" ? "::1" : host;
    if (urlHost.find(':') != std::string::npos)
        urlHost = "[" + urlHost + "]";
    impl_->urlHost = urlHost;
    impl_->listenFd = fd;
    // The acceptor starts last, after urlHost and listenFd are set.
    impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
    return true;
}

// Idempotent through stopping. The acceptor, which polls in 200 ms steps and checks stopping, is
// joined first so no link is added afterwards. Then every link is closed and reaped, which joins
// its reader and writer; each reader unsubscribes its sources and joins its workers on the way
// out.
void DeviceServer::stop()
{
    if (!impl_ || impl_->stopping.exchange(true))
        return;
    if (impl_->listenFd >= 0)
        ::shutdown(impl_->listenFd, SHUT_RDWR);
    if (impl_->acceptor.joinable())
        impl_->acceptor.join();
    if (impl_->listenFd >= 0)
        ::close(impl_->listenFd);
    impl_->listenFd = -1;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (auto &l : impl_->links)
            l->close();
    }
    impl_->reap(true);
}

// Wakes at least every 200 ms and reaps finished links on each wake, whether or not a connection
// came.
void DeviceServer::Impl::acceptLoop()
{
    nameThread("dv-accept");
    while (!stopping) {
        pollfd pfd{listenFd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, 200);
        reap(false);
        if (r <= 0 || stopping)
            continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // TCP_NODELAY sends small replies and frames without Nagle delay.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        auto link = std::make_shared<Link>();
        link->fd = fd;
        {
            // The link is listed before its threads start, so stop() can close and reap it.
            std::lock_guard<std::mutex> lock(mutex);
            links.push_back(link);
        }
        // Both threads hold the shared pointer, so the Link lives until both are joined.
        link->writer = std::thread([link] { link->writerLoop(); });
        link->reader = std::thread([this, link] { serve(link); });
    }
}

// all takes every link (used by stop()); otherwise only links whose serve() finished are taken.
// Joins happen outside the lock because serve() locks Impl::mutex until its last step.
void DeviceServer::Impl::reap(bool all)
{
    std::vector<std::shared_ptr<Link>> done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = links.begin(); it != links.end();) {
            if (all || (*it)->finished) {
                done.push_back(*it);
                it = links.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &l : done) {
        // Closing again wakes a writer that is still waiting. fd is closed only after both threads
        // are joined.
        l->close();
        if (l->reader.joinable())
            l->reader.join();
        if (l->writer.joinable())
            l->writer.join();
        ::close(l->fd);
    }
}

// Codes: 14 for an unreadable URL, a negative expiry, an empty signature or an unknown device; 15
// for a wrong signature; 13 for an expired or stale URL; 100 for an offline device; 16 for refused
// logins; 0 when accepted, and only then is the login counted. Attempts are counted once the
// device is found, so failed logins count too.
int DeviceServer::Impl::checkLogin(const std::string &url, const DeviceConfig *&dev)
{
    PlayUrl u;
    if (!parsePlayUrl(url, u) || u.expires < 0 || u.sign.empty())
        return 14;
    dev = device(u.sn);
    if (!dev)
        return 14;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++states[u.sn].loginAttempts;
    }
    // The same signing code as the platform: recompute and compare the signature.
    const QString expected = sim::SimFixture::signPlayUrl(QString::fromStdString(u.host), u.port,
                                                          QString::fromStdString(u.sn), u.expires,
                                                          QString::fromStdString(secret));
    // The signature is recomputed for the URL's own host and port, so only the serial number, the
    // expiry and the secret decide the match.
    const QUrlQuery query(QUrl(expected).query());
    if (query.queryItemValue("sign").toStdString() != u.sign)
        return 15;
    std::lock_guard<std::mutex> lock(mutex);
    DeviceState &s = states[u.sn];
    // Expiry is checked before the switches, so an expired URL answers 13 even for an offline or
    // refusing device.
    if (u.expires < static_cast<int64_t>(std::time(nullptr)) || u.expires <= s.staleUpTo)
        return 13;
    if (s.offline)
        return 100;
    if (s.refuse)
        return 16;
    s.maxSeenExpires = std::max(s.maxSeenExpires, u.expires);
    ++s.logins;
    return 0;
}

// Joins the shared source for this channel and stream type, starting its thread on first use.
// Every new viewer forces a key picture.
void DeviceServer::Impl::subscribeLive(const std::shared_ptr<Link> &link, uint32_t stream, const DeviceConfig &dev,
                                       const ChannelConfig &ch, int streamType)
{
    const std::string key = dev.sn + "/" + std::to_string(ch.number) + "/" + std::to_string(streamType);
    std::shared_ptr<LiveSource> src;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto &slot = live[key];
        if (!slot) {
            slot = std::make_shared<LiveSource>();
            slot->sn = dev.sn;
            slot->cfg = streamType == 1 ? ch.main : ch.sub;
            const std::string sn = dev.sn;
            // Captures this: the source's thread calls isStalled on the server.
            slot->stalled = [this, sn] { return isStalled(sn); };
            LiveSource *raw = slot.get();
            // The thread gets a raw pointer. The map entry, or unsubscribe's idle list, keeps the
            // source alive until the thread is joined.
            slot->thread = std::thread([raw] { raw->run(); });
        }
        src = slot;
        // Subscribed before `mutex` is released: unsubscribe() (of any link) retires a
        // source it finds without subscribers, which would strand this one on a dead source.
        std::lock_guard<std::mutex> l2(src->mutex);
        src->subs.push_back(Subscriber{link, stream, true});
        src->forceKey = true;
    }
}

void DeviceServer::Impl::subscribeAudio(const std::shared_ptr<Link> &link, uint32_t stream, const DeviceConfig &dev,
                                        const ChannelConfig &ch)
{
    const std::string key = dev.sn + "/" + std::to_string(ch.number);
    std::shared_ptr<AudioSource> src;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto &slot = audio[key];
        if (!slot) {
            slot = std::make_shared<AudioSource>();
            slot->sn = dev.sn;
            slot->codec = ch.audioCodec;
            slot->rate = ch.audioRate;
            const std::string sn = dev.sn;
            slot->stalled = [this, sn] { return isStalled(sn); };
            AudioSource *raw = slot.get();
            slot->thread = std::thread([raw] { raw->run(); });
        }
        src = slot;
        // Subscribed before `mutex` is released, as in subscribeLive(). The format notice
        // goes first, before any block of this subscriber (both under the source's mutex).
        const int32_t fmt[4] = {1, src->frameType(), src->rate, 0};
        const uint64_t now = wallMs();
        std::lock_guard<std::mutex> l2(src->mutex);
        link->send(mediaFrame(stream, 3, 4, now, now, reinterpret_cast<const uint8_t *>(fmt), sizeof(fmt)), false);
        src->subs.push_back(Subscriber{link, stream, false});
    }
}

// Removes this link's subscribers of the stream (0 means all its streams), along with any
// subscriber whose link is gone. Sources left empty leave their map under the lock and are stopped
// and joined after it is released, since their threads call isStalled(), which needs Impl::mutex.
void DeviceServer::Impl::unsubscribe(const Link *link, uint32_t stream)
{
    std::vector<std::shared_ptr<LiveSource>> idleLive;
    std::vector<std::shared_ptr<AudioSource>> idleAudio;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto match = [&](Subscriber &s) {
            auto l = s.link.lock();
            return (!l || l.get() == link) && (stream == 0 || s.stream == stream);
        };
        for (auto it = live.begin(); it != live.end();) {
            bool empty;
            {
                std::lock_guard<std::mutex> l2(it->second->mutex);
                auto &v = it->second->subs;
                v.erase(std::remove_if(v.begin(), v.end(), match), v.end());
                empty = v.empty();
            }
            if (empty) {
                idleLive.push_back(it->second);
                it = live.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = audio.begin(); it != audio.end();) {
            bool empty;
            {
                std::lock_guard<std::mutex> l2(it->second->mutex);
                auto &v = it->second->subs;
                v.erase(std::remove_if(v.begin(), v.end(), match), v.end());
                empty = v.empty();
            }
            if (empty) {
                idleAudio.push_back(it->second);
                it = audio.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &s : idleLive) {
        s->stop = true;
        if (s->thread.joinable())
            s->thread.join();
    }
    for (auto &s : idleAudio) {
        s->stop = true;
        if (s->thread.joinable())
            s->thread.join();
    }
}

// The link's reader thread. It reads requests until the peer closes, the link is closed, the
// server stops, a frame is malformed or a login is refused. Replies go through the link's queue
// and keep their order with media already queued. Playback and download streams run on workers
// keyed by stream id, and opening an id again stops the old worker first.
void DeviceServer::Impl::serve(const std::shared_ptr<Link> &link)
{
    nameThread("dv-rd");
    FrameParser parser;
    FrameHeader h;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> buf(64 * 1024);
    std::map<uint32_t, std::shared_ptr<StreamWorker>> workers;
    const DeviceConfig *dev = nullptr;

    // Reply payload: the code as i32, then the body if there is one. Never dropped.
    auto reply = [&](uint32_t id, int code, Writer *body) {
        Writer w;
        w.i32(code);
        if (body)
            w.bytes(body->buffer().data(), body->buffer().size());
        link->send(makeFrame(MSG_REPLY, id, w), false);
    };
    // Stops and joins a worker; the notify wakes its pause or pacing wait.
    auto stopWorker = [&](uint32_t stream) {
        auto it = workers.find(stream);
        if (it == workers.end())
            return;
        it->second->stop = true;
        it->second->changed.notify_all();
        if (it->second->thread.joinable())
            it->second->thread.join();
        workers.erase(it);
    };

    while (!link->closing && !stopping) {
        // Blocking read; close() shuts the socket down to wake it.
        const ssize_t got = ::recv(link->fd, buf.data(), buf.size(), 0);
        if (got <= 0)
            break;
        // next() yields whole frames: >0 for a frame, 0 when more bytes are needed, <0 for a
        // malformed stream, which ends the link.
        parser.feed(buf.data(), static_cast<size_t>(got));
        bool bad = false;
        for (;;) {
            const int n = parser.next(h, payload);
            if (n == 0)
                break;
            if (n < 0) {
                bad = true;
                break;
            }
            Reader r(payload.data(), payload.size());
            if (!dev && h.type != MSG_LOGIN && h.type != MSG_PING) {
                bad = true;  // nothing before a login
                break;
            }
            switch (h.type) {
            case MSG_LOGIN: {
                const std::string url = r.text();
                const DeviceConfig *d = nullptr;
                // A URL that does not read answers 14 without counting an attempt.
                const int code = r.ok() ? checkLogin(url, d) : 14;
                Writer w;
                if (code == 0) {
                    dev = d;
                    link->sn = d->sn;
                    link->device = d;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        // The device's slow setting applies from login on; setSlowLink can change
                        // it later.
                        link->rateLimit = states[d->sn].slow;
                    }
                    // Success body: model, firmware and channel count.
                    w.text(d->model);
                    w.text(d->firmware);
                    w.i32(static_cast<int32_t>(d->channels.size()));
                }
                reply(h.id, code, code == 0 ? &w : nullptr);
                if (code != 0)
                    bad = true;  // a refused link ends after the answer
                break;
            }
            case MSG_PING: {
                Writer w;
                link->send(makeFrame(MSG_PONG, h.id, w), false);
                break;
            }
            case MSG_OPEN_VIDEO: {
                const uint32_t stream = r.u32();
                const int ch = r.i32();
                const int type = r.i32();
                const int extra = r.i32();
                const ChannelConfig *c = channel(dev, ch);
                // 515 for an unreadable request, an unknown channel, or a stream type other than 1
                // (main) or 2 (sub). 514 for an offline channel.
                if (!r.ok() || !c || (type != 1 && type != 2)) {
                    reply(h.id, 515, nullptr);
                    break;
                }
                if (!c->online) {
                    reply(h.id, 514, nullptr);
                    break;
                }
                const StreamConfig &s = type == 1 ? c->main : c->sub;
                Writer w;
                w.i32(s.codec);
                // Width and height are rounded down to even numbers: 1279 is reported as 1278.
                w.i32(s.width & ~1);
                w.i32(s.height & ~1);
                w.i32(s.fps);
                w.i32(extra);
                // The answer is queued before subscribing, so it reaches the link ahead of the
                // stream's first picture.
                reply(h.id, 0, &w);
                subscribeLive(link, stream, *dev, *c, type);
                break;
            }
            case MSG_OPEN_AUDIO: {
                const uint32_t stream = r.u32();
                const ChannelConfig *c = channel(dev, r.i32());
                if (!r.ok() || !c || c->audioCodec < 0) {
                    reply(h.id, !c ? 515 : 8, nullptr);
                    break;
                }
                Writer w;
                // Success body: audio codec, sample rate and 1.
                w.i32(c->audioCodec);
                w.i32(c->audioRate);
                w.i32(1);
                reply(h.id, 0, &w);
                subscribeAudio(link, stream, *dev, *c);
                break;
            }
            case MSG_OPEN_TALK: {
                r.u32();
                const ChannelConfig *c = channel(dev, r.i32());
                const int codec = r.i32();
                // A check only: 515 for a bad request or channel, 8 for a channel without talk,
                // 524 for a codec other than 2, else 0. Nothing is started or remembered.
                reply(h.id, !r.ok() || !c ? 515 : !c->talk ? 8 : codec != 2 ? 524 : 0, nullptr);
                break;
            }
            case MSG_TALK_DATA: {
                r.u32();
                size_t n = 0;
                // The rest of the payload after the stream id is the frame. Its first two bytes,
                // read little-endian, are recorded as the channel. There is no reply.
                const uint8_t *p = r.rest(&n);
                if (!r.ok())
                    break;
                TalkFrameRecord rec;
                rec.frame.assign(p, p + n);
                if (n >= 2)
                    rec.channel = p[0] | (p[1] << 8);
                std::lock_guard<std::mutex> lock(mutex);
                auto &talk = states[dev->sn].talk;
                if (talk.size() < 100000)
                    talk.push_back(std::move(rec));
                break;
            }
            case MSG_CLOSE_STREAM: {
                const uint32_t stream = r.u32();
                if (!r.ok())
                    break;
                // Covers both kinds of stream with this id: live and audio subscriptions, and a
                // playback or download worker. There is no reply.
                unsubscribe(link.get(), stream);
                stopWorker(stream);
                break;
            }
            // Asks every live source feeding this stream id on this link for a key picture; other
            // links are untouched. There is no reply.
            case MSG_FORCE_KEY: {
                const uint32_t stream = r.u32();
                std::lock_guard<std::mutex> lock(mutex);
                for (auto &kv : live) {
                    std::lock_guard<std::mutex> l2(kv.second->mutex);
                    for (auto &s : kv.second->subs)
                        if (s.stream == stream && s.link.lock() == link)
                            kv.second->forceKey = true;
                }
                break;
            }
            case MSG_PAUSE:
            case MSG_SPEED: {
                const uint32_t stream = r.u32();
                // Affects only playback and download workers. Unknown ids and unreadable requests
                // are ignored, and there is no reply.
                auto it = workers.find(stream);
                if (!r.ok() || it == workers.end())
                    break;
                if (h.type == MSG_PAUSE) {
                    it->second->paused = r.u8() != 0;
                } else {
                    const float s = r.f32();
                    // Speeds outside 1/16 to 16 are ignored.
                    if (r.ok() && s >= 0.0625f && s <= 16.0f)
                        it->second->speed = s;
                }
                // Wakes the worker so a pause, a resume or a new speed takes effect in its current
                // wait.
                it->second->changed.notify_all();
                break;
            }
            case MSG_OPEN_PLAYBACK: {
                const uint32_t stream = r.u32();
                const std::string file = r.text();
                const int chNo = r.i32();
                const int offset = r.i32();
                const float speed = r.f32();
                const int fast = r.i32();
                const uint64_t resume = r.u64();
                const int resumeFlag = r.i32();
                int nameCh = 0;
                time_t from = 0, to = 0;
                const ChannelConfig *c = nullptr;
                // The channel comes from the file name, and chNo is read but not used. 503 for an
                // unreadable request, a bad name or an unknown channel.
                if (!r.ok() || !parseRecordName(file, nameCh, from, to) || !(c = channel(dev, nameCh))) {
                    reply(h.id, 503, nullptr);
                    break;
                }
                (void)chNo;
                // Playback starts at the file's start plus offset seconds; a negative offset
                // counts as 0.
                int64_t startMs = static_cast<int64_t>(from) * 1000 + std::max(0, offset) * 1000LL;
                const int64_t endMs = static_cast<int64_t>(to) * 1000;
                const int frameMs = 1000 / std::max(1, c->record.fps);
                int64_t shift = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    shift = states[dev->sn].resumeShiftMs;
                }
                // A resume answers the position asked plus the device's resume shift. If that
                // falls inside the file, playback starts one picture after it: at 25 fps, 40 ms
                // later.
                const uint64_t answered = resumeFlag == 1 ? static_cast<uint64_t>(static_cast<int64_t>(resume) + shift) : 0;
                if (resumeFlag == 1 && answered >= static_cast<uint64_t>(from) * 1000 && answered < static_cast<uint64_t>(endMs))
                    startMs = static_cast<int64_t>(answered) + frameMs;
                Writer w;
                w.i32(c->record.codec);
                w.i32(c->record.fps);
                w.i32(c->record.width & ~1);
                w.i32(c->record.height & ~1);
                w.i32(c->audioCodec);
                w.i32(1);
                w.i32(c->audioCodec >= 0 ? c->audioRate : 0);
                // Body: record codec, fps, even width and height, audio codec, 1, audio rate (0
                // without audio), start position and resume flag.
                w.u64(resumeFlag == 1 ? answered : static_cast<uint64_t>(startMs));
                w.i32(resumeFlag == 1 ? 1 : 0);
                reply(h.id, 0, &w);
                // An earlier stream with this id is stopped before the new worker takes its place.
                stopWorker(stream);
                auto worker = std::make_shared<StreamWorker>();
                worker->speed = speed > 0 ? speed : 1.0f;
                workers[stream] = worker;
                // The thread works on copies of the channel and the serial number plus shared
                // pointers to the link and the worker, so it does not use the reader's locals.
                const ChannelConfig cfg = *c;
                const std::string sn = dev->sn;
                worker->thread = std::thread([this, link, worker, cfg, stream, startMs, endMs, fast, sn] {
                    nameThread("dv-play");
                    VideoEncoder venc;
                    AudioEncoder aenc;
                    // If the encoder cannot open, the thread ends without sending a picture or an
                    // end notice.
                    if (!venc.open(cfg.record.codec, cfg.record.width, cfg.record.height, cfg.record.fps, cfg.record.fps))
                        return;
                    const bool withAudio = cfg.audioCodec >= 0 && aenc.open(cfg.audioCodec, cfg.audioRate);
                    // The audio format notice goes first, stamped at the start position.
                    if (withAudio) {
                        const int32_t fmt[4] = {1, aenc.frameType(), cfg.audioRate, 0};
                        link->send(mediaFrame(stream, 3, 4, startMs, startMs, reinterpret_cast<const uint8_t *>(fmt), 16),
                                   false);
                    }
                    const int fps = std::max(1, cfg.record.fps);
                    // baseRec and baseReal pair a recording time with the steady instant it was
                    // due. Pacing is measured from them, and they move after every pause, stall or
                    // speed change, so no burst follows.
                    int64_t baseRec = startMs;
                    auto baseReal = SteadyClock::now();
                    float speedNow = worker->speed;
                    int64_t audioMs = startMs;
                    std::vector<uint8_t> buf;
                    for (int64_t i = 0; !worker->stop && !link->closing; ++i) {
                        // Picture i of the file: at 25 fps, picture 50 is 2000 ms after the start.
                        const int64_t t = startMs + i * 1000 / fps;
                        // At the end of the file, MSG_END carries the stream id and the thread
                        // ends.
                        if (t >= endMs) {
                            Writer w;
                            w.u32(stream);
                            link->send(makeFrame(MSG_END, 0, w), false);
                            break;
                        }
                        {
                            std::unique_lock<std::mutex> lock(worker->mutex);
                            bool waited = false;
                            // A pause or a device stall holds the current picture; the wait polls
                            // every 50 ms.
                            while ((worker->paused || isStalled(sn)) && !worker->stop && !link->closing) {
                                worker->changed.wait_for(lock, std::chrono::milliseconds(50));
                                waited = true;
                            }
                            if (waited || speedNow != worker->speed) {
                                speedNow = worker->speed;
                                baseRec = t;
                                baseReal = SteadyClock::now();
                            }
                            if (!fast) {
                                // Due at the recording distance from the base divided by the
                                // speed: at speed 2, a picture 2000 ms on is due 1000 ms after
                                // baseReal.
                                const auto due = baseReal + std::chrono::microseconds(static_cast<int64_t>(
                                                                (t - baseRec) * 1000.0 / speedNow));
                                while (SteadyClock::now() < due && !worker->stop && !link->closing && !worker->paused &&
                                       speedNow == worker->speed)
                                    worker->changed.wait_until(lock, due);
                                if (worker->paused || speedNow != worker->speed) {
                                    --i;  // this picture is sent after the pause or at the new pace
                                    continue;
                                }
                            }
                        }
                        // Fast mode skips pacing and sends as fast as the link takes data, held
                        // only while more than 1 MiB is queued.
                        if (fast && !link->waitRoom(worker->stop))
                            break;
                        bool key = false;
                        // The first picture is forced to be a key picture.
                        if (venc.encode(static_cast<uint64_t>(t), i == 0, buf, key))
                            link->send(mediaFrame(stream, 1, cfg.record.codec == 4 ? (key ? 33 : 32) : (key ? 1 : 0), t, t,
                                                  buf.data(), buf.size()),
                                       false);
                        // Audio catches up with the picture: every block due at or before t is
                        // sent, and each one moves audioMs on by the block length, at least 1 ms.
                        while (withAudio && audioMs <= t) {
                            if (aenc.encode(buf) && !buf.empty())
                                link->send(mediaFrame(stream, 2, aenc.frameType(), audioMs, audioMs, buf.data(), buf.size()),
                                           false);
                            audioMs += std::max(1, aenc.blockMs());
                        }
                    }
                });
                break;
            }
            case MSG_OPEN_DOWNLOAD: {
                const uint32_t stream = r.u32();
                // This field is read and ignored.
                r.i32();
                const std::string file = r.text();
                const uint64_t offset = r.u64();
                if (!r.ok()) {
                    reply(h.id, 503, nullptr);
                    break;
                }
                stopWorker(stream);
                auto worker = std::make_shared<StreamWorker>();
                workers[stream] = worker;
                const DeviceConfig *d = dev;
                const uint32_t id = h.id;
                // The answer comes at once, as a recorder's does: the file's size is known
                // before its pictures are made; they are made while the bytes go out.
                worker->thread = std::thread([this, link, worker, d, file, offset, stream, id] {
                    nameThread("dv-dl");
                    // The file is made on the worker thread because the first file of a picture
                    // setting waits for its calibration. The reply is sent from here as well, so
                    // the reader is not blocked.
                    auto recorded = recording(*d, file);
                    Writer w;
                    // 503, sent by the worker, for a bad name or an unknown channel.
                    if (!recorded) {
                        w.i32(503);
                        link->send(makeFrame(MSG_REPLY, id, w), false);
                        return;
                    }
                    w.i32(0);
                    w.text(file);
                    // Success body: file name and total size in bytes.
                    w.u64(recorded->size());
                    link->send(makeFrame(MSG_REPLY, id, w), false);
                    // Starts at the part that holds offset; pos starting at offset skips the bytes
                    // before it in that part.
                    size_t part = recorded->partAt(offset);
                    RecordingStream parts(recorded, part, kEncoderThreads, 2 * kEncoderThreads + 2);
                    std::vector<uint8_t> bytes;
                    uint64_t pos = offset;
                    // Parts come in order. The stream ends when next() returns false or stop is
                    // set, and the thread then ends without a further message.
                    for (; !worker->stop && parts.next(bytes, worker->stop); ++part) {
                        const uint64_t base = recorded->partStart(part);
                        while (pos < base + bytes.size() && !worker->stop) {
                            {
                                std::unique_lock<std::mutex> lock(worker->mutex);
                                while ((worker->paused || isStalled(d->sn)) && !worker->stop && !link->closing)
                                    worker->changed.wait_for(lock, std::chrono::milliseconds(50));
                            }
                            // Held while more than 1 MiB is queued; the thread ends when the link
                            // closes or the stream is stopped.
                            if (!link->waitRoom(worker->stop))
                                return;
                            const size_t at = static_cast<size_t>(pos - base);
                            // Each data frame carries the stream id and at most 64 KiB.
                            const size_t n = std::min<size_t>(64 * 1024, bytes.size() - at);
                            Writer dw;
                            dw.u32(stream);
                            dw.bytes(bytes.data() + at, n);
                            link->send(makeFrame(MSG_DOWNLOAD_DATA, 0, dw), false);
                            pos += n;
                        }
                    }
                });
                break;
            }
            case MSG_PTZ: {
                PtzRecord rec;
                rec.command = r.i32();
                rec.channel = r.i32();
                rec.value = r.i32();
                rec.text = r.text();
                // With wantReply 0 the command is still carried out and recorded, but nothing is
                // sent back.
                const bool wantReply = r.u8() != 0;
                const ChannelConfig *c = channel(dev, rec.channel);
                int code = !r.ok() || !c ? 515 : !c->ptz ? 8 : 0;
                if (code == 0) {
                    std::lock_guard<std::mutex> lock(mutex);
                    DeviceState &s = states[dev->sn];
                    auto &table = s.presets[rec.channel];
                    // Commands 15, 16 and 17 take preset numbers 1 to 256. 15 needs an existing
                    // preset, 16 stores the text or "preset N", and 17 erases the preset. Commands
                    // that fail with 503 are recorded too; those that fail with 515 or 8 are not.
                    if (rec.command == 15 || rec.command == 16 || rec.command == 17)
                        if (rec.value < 1 || rec.value > 256)
                            code = 503;
                    if (code == 0 && rec.command == 15 && !table.count(rec.value))
                        code = 503;
                    if (code == 0 && rec.command == 16)
                        table[rec.value] = rec.text.empty() ? "preset " + std::to_string(rec.value) : rec.text;
                    if (code == 0 && rec.command == 17)
                        table.erase(rec.value);
                    if (s.ptz.size() < 100000)
                        s.ptz.push_back(rec);
                }
                if (wantReply)
                    reply(h.id, code, nullptr);
                break;
            }
            case MSG_LOCATE3D: {
                PtzRecord rec;
                rec.channel = r.i32();
                const int mode = r.i32();
                r.i32();
                const float x = r.f32(), y = r.f32(), w = r.f32(), hh = r.f32();
                const ChannelConfig *c = channel(dev, rec.channel);
                const int code = !r.ok() || !c ? 515 : !c->ptz ? 8 : 0;
                if (code == 0) {
                    rec.command = 100;  // 3D positioning, recorded as command 100
                    rec.value = mode;
                    std::ostringstream t;
                    // Recorded with the mode as the value and the area as the text "x,y,w,h".
                    t << x << "," << y << "," << w << "," << hh;
                    rec.text = t.str();
                    std::lock_guard<std::mutex> lock(mutex);
                    states[dev->sn].ptz.push_back(rec);
                }
                reply(h.id, code, nullptr);
                break;
            }
            case MSG_GET_PRESETS: {
                const int ch = r.i32();
                const ChannelConfig *c = channel(dev, ch);
                if (!r.ok() || !c) {
                    reply(h.id, 515, nullptr);
                    break;
                }
                Writer w;
                std::lock_guard<std::mutex> lock(mutex);
                // Sorted by number, since the table is a std::map; a channel without presets
                // answers an empty table. Body: the count, then number and name pairs.
                const auto &table = states[dev->sn].presets[ch];
                w.i32(static_cast<int32_t>(table.size()));
                for (const auto &p : table) {
                    w.i32(p.first);
                    w.text(p.second);
                }
                Writer out;
                out.i32(0);
                out.bytes(w.buffer().data(), w.buffer().size());
                link->send(makeFrame(MSG_REPLY, h.id, out), false);
                break;
            }
            case MSG_QUERY_RECORD: {
                const int ch = r.i32();
                const time_t from = parseTime(r.text());
                const time_t to = parseTime(r.text());
                const ChannelConfig *c = channel(dev, ch);
                if (!r.ok() || !c) {
                    reply(h.id, 515, nullptr);
                    break;
                }
                // 503 when a time is unreadable, to is before from, or the span is over 31 days.
                if (from < 0 || to < from || to - from > 31 * 86400) {
                    reply(h.id, 503, nullptr);
                    break;
                }
                std::vector<std::pair<time_t, time_t>> files;
                std::tm tm{};
                // Walks local days from the midnight of from. mktime carries a day past the
                // month's end into the next month, and tm_isdst -1 keeps midnight local across
                // daylight-saving changes.
                localtime_r(&from, &tm);
                tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
                tm.tm_isdst = -1;
                // At most 33 days and 4096 files.
                for (int day = 0; day < 33 && files.size() < 4096; ++day) {
                    std::tm d = tm;
                    d.tm_mday += day;
                    const time_t midnight = std::mktime(&d);
                    if (midnight > to)
                        break;
                    for (const auto &seg : c->schedule)
                        for (int s = seg.first; s < seg.second && files.size() < 4096; s += c->fileSec) {
                            const time_t a = midnight + s;
                            const time_t b = midnight + std::min(seg.second, s + c->fileSec);
                            // Only files that overlap from..to are listed: those that end after
                            // from and start no later than to.
                            if (b > from && a <= to)
                                files.emplace_back(a, b);
                        }
                }
                Writer w;
                w.i32(static_cast<int32_t>(files.size()));
                for (const auto &f : files) {
                    w.text(formatTime(f.first, "%Y-%m-%d %H:%M:%S"));
                    w.text(formatTime(f.second, "%Y-%m-%d %H:%M:%S"));
                    // Start, end and name for each file; the name is what playback and download
                    // take.
                    w.text(recordName(ch, f.first, f.second));
                }
                reply(h.id, 0, &w);
                break;
            }
            case MSG_DEVICE_INFO: {
                // Body: serial number, name, model, firmware, stream-download flag and channel
                // count. Then, per channel: its name, main and sub codec, width, height and fps,
                // the audio codec, and four u16 flags (always 1, audio, talk, ptz).
                Writer w;
                w.text(dev->sn);
                w.text(dev->name);
                w.text(dev->model);
                w.text(dev->firmware);
                w.i32(dev->streamDownload ? 1 : 0);
                w.i32(static_cast<int32_t>(dev->channels.size()));
                for (const auto &c : dev->channels) {
                    w.text(c.name);
                    for (const StreamConfig *s : {&c.main, &c.sub}) {
                        w.i32(s->codec);
                        w.i32(s->width);
                        w.i32(s->height);
                        w.i32(s->fps);
                    }
                    w.i32(c.audioCodec);
                    w.u16(1);
                    w.u16(c.audioCodec >= 0 ? 1 : 0);
                    w.u16(c.talk ? 1 : 0);
                    w.u16(c.ptz ? 1 : 0);
                }
                reply(h.id, 0, &w);
                break;
            }
            default:
                break;  // unknown requests are ignored
            }
            if (bad)
                break;
        }
        if (bad)
            break;
    }
    // Cleanup order: leave live and audio sources, drain so queued answers such as a refused
    // login's go out, tell workers to stop, close the link so their waits on it end, join them,
    // and only then mark the link finished for reap().
    unsubscribe(link.get(), 0);
    link->drain(1000);  // a refused login still gets its answer
    for (auto &kv : workers) {
        kv.second->stop = true;
        kv.second->changed.notify_all();
    }
    link->close();
    for (auto &kv : workers)
        if (kv.second->thread.joinable())
            kv.second->thread.join();
    link->finished = true;
}

// ------------------------------------------------------------------ control

std::string DeviceServer::playUrl(const std::string &sn, int64_t expiresUnix) const
{
    // Signed for the host and port the server listens on, with the fixture's secret, so checkLogin
    // accepts the URL until expiresUnix.
    return sim::SimFixture::signPlayUrl(QString::fromStdString(impl_->urlHost), port_, QString::fromStdString(sn),
                                        expiresUnix,
                                        QString::fromStdString(impl_->secret))
        .toStdString();
}

// Closes every link logged in as sn; their readers end, and the acceptor reaps them within about
// 200 ms. Clients can log in again at once unless the device is also offline.
void DeviceServer::dropLinks(const std::string &sn)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto &l : impl_->links)
        if (l->sn == sn)
            l->close();
}

void DeviceServer::setStalled(const std::string &sn, bool stalled)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Live sources keep encoding but drop their output. Playback and downloads wait, and playback
    // rebases its pacing when the stall ends.
    impl_->states[sn].stalled = stalled;
}

void DeviceServer::makeUrlsStale(const std::string &sn, int64_t upTo)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    DeviceState &s = impl_->states[sn];
    // Without a time, this stales every URL seen so far and every URL already expired. After a
    // login with a URL expiring at now+60, only URLs expiring later than that get past the 13
    // check.
    s.staleUpTo = upTo >= 0 ? upTo : std::max<int64_t>(s.maxSeenExpires, static_cast<int64_t>(std::time(nullptr)));
}

void DeviceServer::clearStaleUrls(const std::string &sn)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // -1: only real expiry counts again.
    impl_->states[sn].staleUpTo = -1;
}

void DeviceServer::setOffline(const std::string &sn, bool offline)
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->states[sn].offline = offline;
    }
    // Going offline also ends current links; coming back online only lets logins through again.
    if (offline)
        dropLinks(sn);
}

void DeviceServer::setRefuseLogin(const std::string &sn, bool refuse)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->states[sn].refuse = refuse;
}

void DeviceServer::sendGarbage(const std::string &sn)
{
    // Queued on every link of the device, after anything already queued, and never dropped.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto &l : impl_->links)
        if (l->sn == sn) {
            // A header with a huge length and then bytes without a magic.
            std::vector<uint8_t> junk = makeFrame(MSG_MEDIA, 0, nullptr, 0);
            const uint32_t huge = 0xFFFFFFF0u;
            std::memcpy(junk.data() + 12, &huge, 4);
            junk.insert(junk.end(), 64, 0xAB);
            l->send(std::move(junk), false);
        }
}

void DeviceServer::setResumeShift(const std::string &sn, int64_t ms)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Applies to OPEN_PLAYBACK requests from then on.
    impl_->states[sn].resumeShiftMs = ms;
}

void DeviceServer::setSlowLink(const std::string &sn, int bytesPerSec)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A negative value means 0, no limit. The value is stored for later logins and applied to the
    // device's current links.
    impl_->states[sn].slow = std::max(0, bytesPerSec);
    for (auto &l : impl_->links)
        if (l->sn == sn)
            l->rateLimit = std::max(0, bytesPerSec);
}

std::vector<TalkFrameRecord> DeviceServer::talkFrames(const std::string &sn) const
{
    // Returns a copy taken under the lock. An unknown serial number gives an empty result, as it
    // does in the getters below.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->states.find(sn);
    return it == impl_->states.end() ? std::vector<TalkFrameRecord>() : it->second.talk;
}

std::vector<PtzRecord> DeviceServer::ptzCommands(const std::string &sn) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->states.find(sn);
    return it == impl_->states.end() ? std::vector<PtzRecord>() : it->second.ptz;
}

std::map<int, std::string> DeviceServer::presets(const std::string &sn, int channel) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->states.find(sn);
    if (it == impl_->states.end())
        return {};
    auto p = it->second.presets.find(channel);
    return p == it->second.presets.end() ? std::map<int, std::string>() : p->second;
}

int DeviceServer::loginCount(const std::string &sn) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->states.find(sn);
    return it == impl_->states.end() ? 0 : it->second.logins;
}

int DeviceServer::loginAttemptCount(const std::string &sn) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->states.find(sn);
    return it == impl_->states.end() ? 0 : it->second.loginAttempts;
}

int DeviceServer::linkCount(const std::string &sn) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    int n = 0;
    for (auto &l : impl_->links)
        n += (l->sn == sn && !l->closing) ? 1 : 0;
    return n;
}

// Builds the whole file on the calling thread, part by part in order. Returns null for an unknown
// device, a bad name or any part that fails.
std::shared_ptr<const std::vector<uint8_t>> DeviceServer::recordingFile(const std::string &sn, const std::string &name)
{
    const DeviceConfig *d = impl_->device(sn);
    auto recorded = d ? impl_->recording(*d, name) : nullptr;
    if (!recorded)
        return nullptr;
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    bytes->reserve(recorded->size());
    std::vector<uint8_t> part;
    for (size_t i = 0; i < recorded->partCount(); ++i) {
        if (!recorded->makePart(i, part))
            return nullptr;
        bytes->insert(bytes->end(), part.begin(), part.end());
    }
    return bytes;
}

// Turns one text command "cmd sn [arg]" into one reply line: "ok", "ok " followed by data, or
// "error ...". on is true only for "on" or "1". For example, "stall <sn> on" stalls the device and
// answers "ok", and "url <sn> 60" answers a play URL valid for 60 s.
std::string DeviceServer::control(const std::string &line)
{
    std::istringstream in(line);
    std::string cmd, sn, arg;
    in >> cmd >> sn >> arg;
    // logins skips the device check, so an unknown serial number answers "ok 0".
    if (sn.empty() || (!impl_->device(sn) && cmd != "logins"))
        return "error unknown device\n";
    const bool on = arg == "on" || arg == "1";
    if (cmd == "drop")
        dropLinks(sn);
    else if (cmd == "stall")
        setStalled(sn, on);
    else if (cmd == "stale")
        makeUrlsStale(sn);
    else if (cmd == "offline")
        setOffline(sn, on);
    else if (cmd == "refuse")
        setRefuseLogin(sn, on);
    else if (cmd == "garbage")
        sendGarbage(sn);
    else if (cmd == "slow")
        setSlowLink(sn, std::atoi(arg.c_str()));
    else if (cmd == "resumeshift")
        setResumeShift(sn, std::atoll(arg.c_str()));
    else if (cmd == "logins")
        return "ok " + std::to_string(loginCount(sn)) + "\n";
    else if (cmd == "url")
        return "ok " + playUrl(sn, static_cast<int64_t>(std::time(nullptr)) + std::max(1, std::atoi(arg.c_str()))) + "\n";
    else if (cmd == "talk") {
        // The count, then the size of each frame.
        std::ostringstream out;
        const auto frames = talkFrames(sn);
        out << "ok " << frames.size();
        for (const auto &f : frames)
            out << " " << f.frame.size();
        return out.str() + "\n";
    } else if (cmd == "ptz") {
        // The count, then command:channel:value for each record.
        std::ostringstream out;
        const auto cmds = ptzCommands(sn);
        out << "ok " << cmds.size();
        for (const auto &c : cmds)
            out << " " << c.command << ":" << c.channel << ":" << c.value;
        return out.str() + "\n";
    } else if (cmd == "presets") {
        // The count, then number=name for each preset of the channel given in arg.
        std::ostringstream out;
        const auto table = presets(sn, std::atoi(arg.c_str()));
        out << "ok " << table.size();
        for (const auto &p : table)
            out << " " << p.first << "=" << p.second;
        return out.str() + "\n";
    } else
        return "error unknown command\n";
    return "ok\n";
}

}  // namespace devsim
