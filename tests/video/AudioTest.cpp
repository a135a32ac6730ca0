// Sound output and talk capture through SDL's disk driver: queued blocks reach the output
// file, a rate change closes and re-opens the output, sound switched off and on while
// "global.serial.queue" is busy still plays, and a 1 kHz tone read by the capture device
// reaches the device simulator as talk frames that decode back to a 1 kHz tone.
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/video/SDLAudio.h"
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoNode.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"
#include "tests/video/FakeMedia.h"
#include "tests/video/VideoTestUtil.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <SDL.h>
#include <speex/speex.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

namespace {

qint64 fileSize(const QString &path)
{
    return QFileInfo(path).size();
}

// SDL audio on the disk driver, writing to (and reading from) files of a temporary folder.
class AudioDiskTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        out = dir.path() + "/out.raw";
        in = dir.path() + "/in.raw";
        writeTone(in, 1000, 8000, 4.0);
        qputenv("SDL_AUDIODRIVER", "disk");
        qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(out));
        qputenv("SDL_DISKAUDIOFILEIN", QFile::encodeName(in));
        qputenv("SDL_DISKAUDIODELAY", "5");
        ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO), 0) << SDL_GetError();
        ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
        spdlog::default_logger()->sinks().push_back(ring);
        SDLAudioOutput::instance().create();
    }
    void TearDown() override
    {
        auto &sinks = spdlog::default_logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), ring), sinks.end());
        SDLAudioOutput::instance().close();
        SDLAudioRecorder::instance().close();
        SDLAudioRecorder::instance().setDataCallback(nullptr);
        SDL_Quit();
        qputenv("SDL_AUDIODRIVER", "dummy");
    }
    static void writeTone(const QString &path, double hz, int rate, double seconds)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const int n = static_cast<int>(rate * seconds);
        std::vector<int16_t> pcm(n);
        for (int i = 0; i < n; ++i)
            pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * i / rate));
        f.write(reinterpret_cast<const char *>(pcm.data()), n * 2);
    }
    std::vector<std::string> logLines()
    {
        return ring->last_formatted();
    }
    bool logged(const std::string &text)
    {
        for (const std::string &line : logLines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    QTemporaryDir dir;
    QString out, in;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring;
};

TEST_F(AudioDiskTest, QueuedBlocksReachTheOutputAndARateChangeReopens)
{
    QWidget window;
    SDLAudioHelper &helper = SDLAudioHelper::instance();
    ASSERT_TRUE(helper.openAudio(&window, 8000, 16, 1));
    EXPECT_TRUE(helper.openAudio(&window, 8000, 16, 1));  // once: already registered
    EXPECT_TRUE(logged("Audio sample:8000 format:16 channels:1 open ok"));
    std::vector<int16_t> block(800, 1234);
    for (int i = 0; i < 20; ++i)
        helper.playAudio(&window, block.data(), static_cast<uint32_t>(block.size() * 2), 8000);
    ASSERT_TRUE(waitUntil([&] { return fileSize(out) >= 8000; }));

    // a stream at another rate: closed and re-opened at it
    helper.playAudio(&window, block.data(), static_cast<uint32_t>(block.size() * 2), 16000);
    EXPECT_TRUE(logged("Audio sample:8000 format:16 channels:1 close ok"));
    EXPECT_TRUE(logged("Audio sample:16000 format:16 channels:1 open ok"));
    EXPECT_EQ(SDLAudioOutput::instance().sampleRate(), 16000);
    EXPECT_TRUE(SDLAudioOutput::instance().isOpened());

    // the last window leaves: closed on the global queue
    helper.closeAudio(&window);
    ASSERT_TRUE(waitUntil([&] { return !SDLAudioOutput::instance().isOpened(); }));
    EXPECT_FALSE(helper.isRegistered(&window));
}

// A window whose first open fails keeps its stream's format: its later blocks open the
// output at that format once the device is there again. Meanwhile every block fails to
// open it, which is logged once a second (the limit's clock is the test's).
TEST_F(AudioDiskTest, FailedOpenIsRetriedAtTheStreamsFormatAndLoggedOnceASecond)
{
    std::atomic<int64_t> nowMs{50000};
    SDLAudioOutput &output = SDLAudioOutput::instance();
    output.setClock([&nowMs] { return nowMs.load(); });
    struct ClockBack {
        ~ClockBack() { SDLAudioOutput::instance().setClock(nullptr); }
    } clockBack;
    auto count = [&](const std::string &text) {
        int n = 0;
        for (const std::string &line : logLines())
            n += line.find(text) != std::string::npos;
        return n;
    };
    const std::string fail = "Audio sample:8000 format:8 channels:2 open fail";
    // The disk driver opens its file when the device opens: a folder that is not there
    // fails every open.
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(dir.path() + "/missing/out.raw"));
    QWidget window;
    SDLAudioHelper &helper = SDLAudioHelper::instance();
    EXPECT_FALSE(helper.openAudio(&window, 8000, 8, 2));
    EXPECT_EQ(count(fail), 1);
    std::vector<uint8_t> block(1600, 0x80);
    struct Step {
        int64_t advanceMs;  // the clock moves on by this before the blocks
        int blocks;
        int failLines;      // "open fail" lines logged so far
    };
    const Step steps[] = {{0, 30, 1}, {999, 5, 1}, {1, 5, 2}, {400, 5, 2}, {700, 1, 3}};
    for (const Step &step : steps) {
        nowMs += step.advanceMs;
        for (int i = 0; i < step.blocks; ++i)
            helper.playAudio(&window, block.data(), static_cast<uint32_t>(block.size()), 8000);
        EXPECT_EQ(count(fail), step.failLines) << "at " << nowMs.load();
    }
    EXPECT_FALSE(output.isOpened());
    // The device is back: the next block opens it at the stream's format, not another.
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(out));
    for (int i = 0; i < 10; ++i)
        helper.playAudio(&window, block.data(), static_cast<uint32_t>(block.size()), 8000);
    EXPECT_TRUE(output.isOpened());
    EXPECT_EQ(count("Audio sample:8000 format:8 channels:2 open ok"), 1);
    EXPECT_EQ(count("format:16 channels:1 open"), 0);
    ASSERT_TRUE(waitUntil([&] { return fileSize(out) >= 8000; }));
    helper.closeAudio(&window);
    ASSERT_TRUE(waitUntil([&] { return !helper.isRegistered(&window) && !output.isOpened(); }));
}

TEST_F(AudioDiskTest, SoundOffAndOnWhileTheGlobalQueueIsBusyStillPlays)
{
    QWidget window;
    SDLAudioHelper &helper = SDLAudioHelper::instance();
    ASSERT_TRUE(helper.openAudio(&window, 8000, 16, 1));
    Latch busy, entered;
    postGlobalTask([&] {
        entered.open();
        busy.wait();
    });
    ASSERT_TRUE(entered.wait());
    helper.closeAudio(&window);                       // queued behind the busy task
    EXPECT_TRUE(helper.openAudio(&window, 8000, 16, 1));  // sound on again meanwhile
    busy.open();
    // the late close leaves the re-opened window and its output alone
    std::atomic<bool> drained{false};
    postGlobalTask([&] { drained = true; });
    ASSERT_TRUE(waitUntil([&] { return drained.load(); }));
    EXPECT_TRUE(helper.isRegistered(&window));
    EXPECT_TRUE(SDLAudioOutput::instance().isOpened());
    const qint64 before = fileSize(out);
    std::vector<int16_t> block(800, 99);
    for (int i = 0; i < 10; ++i)
        helper.playAudio(&window, block.data(), static_cast<uint32_t>(block.size() * 2), 8000);
    ASSERT_TRUE(waitUntil([&] { return fileSize(out) >= before + 8000; }));
    helper.closeAudio(&window);
    ASSERT_TRUE(waitUntil([&] { return !helper.isRegistered(&window); }));
}

TEST_F(AudioDiskTest, TalkCaptureCountsItsUsers)
{
    SDLAudioRecorder &rec = SDLAudioRecorder::instance();
    rec.open();
    std::atomic<int> blocks{0};
    std::atomic<unsigned> size{0};
    rec.setDataCallback([&](const char *, unsigned n) {
        size = n;
        ++blocks;
    });
    rec.start();
    rec.start();
    ASSERT_TRUE(waitUntil([&] { return blocks.load() >= 3; }));
    EXPECT_EQ(size.load(), 640u);
    rec.stop();
    EXPECT_EQ(rec.userCount(), 1);
    rec.stop();
    rec.stop();  // without a start: nothing
    EXPECT_EQ(rec.userCount(), 0);
    EXPECT_TRUE(logged("Audio record started, count: 2"));
}

TEST_F(AudioDiskTest, ToneReachesTheDeviceAsTalkFrames)
{
    constexpr size_t kMeasuredFrames = 12;
    PermissionManager::instance()->parse("OLD", "real_time_video,voice_intercom");
    sim::SimFixture fixture;
    ASSERT_TRUE(fixture.load(QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json")));
    devsim::DeviceServer server(fixture);
    ASSERT_TRUE(server.start("127.0.0.1", 0));
    StrevoManager::instance().setApi(MediaApi::real());
    StrevoManager::instance().init();
    {
        auto node = std::make_shared<VideoNode>();
        node->initialize(cameraNode("HVX1001", 1, server.playUrl("HVX1001", std::time(nullptr) + 600)));
        std::atomic<bool> opened{false}, talking{false};
        node->playReal(true, [&] { opened = true; });
        ASSERT_TRUE(waitUntil([&] { return opened.load(); }));
        node->openTalk([&] { talking = true; });
        ASSERT_TRUE(waitUntil([&] { return talking.load(); }));

        SDLAudioRecorder &rec = SDLAudioRecorder::instance();
        rec.open();
        std::atomic<int> captured{0};
        rec.setDataCallback([&](const char *pcm, unsigned n) {
            ++captured;
            node->sendTalk(pcm, n);
        });
        rec.start();
        ASSERT_TRUE(waitUntil([&] { return server.talkFrames("HVX1001").size() >= kMeasuredFrames; }));
        rec.setDataCallback(nullptr);
        rec.stop();
        const int sent = captured.load();
        ASSERT_TRUE(waitUntil([&] { return static_cast<int>(server.talkFrames("HVX1001").size()) >= sent; }));
        std::atomic<bool> closed{false};
        node->close([&] { closed = true; });
        ASSERT_TRUE(waitUntil([&] { return closed.load(); }));

        const auto frames = server.talkFrames("HVX1001");
        // each 320-sample block goes out as two 20 ms Speex frames
        EXPECT_EQ(static_cast<int>(frames.size()), 2 * sent);
        // Speex back to PCM: a 1 kHz tone (lossy: counted by zero crossings, not bytes).
        void *decoder = speex_decoder_init(&speex_nb_mode);
        SpeexBits bits;
        speex_bits_init(&bits);
        std::vector<int16_t> pcm;
        for (const devsim::TalkFrameRecord &f : frames) {
            ASSERT_GT(f.frame.size(), 16u);
            speex_bits_read_from(&bits, reinterpret_cast<const char *>(f.frame.data() + 16),
                                 static_cast<int>(f.frame.size() - 16));
            spx_int16_t out160[160];
            while (speex_bits_remaining(&bits) > 40 && speex_decode_int(decoder, &bits, out160) == 0)
                pcm.insert(pcm.end(), out160, out160 + 160);
        }
        speex_bits_destroy(&bits);
        speex_decoder_destroy(decoder);
        ASSERT_EQ(pcm.size(), frames.size() * 160);
        // Past the codec's start-up, each decoded frame holds a 1 kHz tone: about 40 sign
        // changes per 160 samples. Counted up to the frames waited for: the encoder's
        // variable rate lowers its rate for a steady tone after about eight frames (62-byte
        // frames fall to 31), and the low rate decodes to a weaker, rougher tone (about
        // 1.2 kHz at its strongest); a busy machine sends more frames before the stop, and
        // counted over all of them the estimate grew with the machine's load. The frames
        // counted are the same every run: the same sound through the same encoder.
        ASSERT_GE(frames.size(), kMeasuredFrames);
        int crossings = 0;
        size_t counted = 0;
        for (size_t f = 4; f < kMeasuredFrames; ++f, counted += 160)
            for (size_t i = f * 160 + 1; i < (f + 1) * 160; ++i)
                if ((pcm[i - 1] < 0) != (pcm[i] < 0))
                    ++crossings;
        ASSERT_GT(counted, 0u);
        const double hz = crossings / 2.0 / (counted / 8000.0);
        EXPECT_NEAR(hz, 1000.0, 60.0);
    }
    StrevoManager::instance().cleanup();
    server.stop();
}

} // namespace
