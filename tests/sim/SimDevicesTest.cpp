// The simulators together: the demo fixture's device side, and the program halvex_sim
// serving the platform and the devices in one process, driven end to end the way the
// client does it: a play URL from the platform API over HTTPS, a Quorral login with it,
// live video, and the device control port.
#include "include/quorral.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"
#include "tests/TestProcess.h"
#include "tests/WaitScale.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Every feature the client shows must have a device in the demo that exercises it.
TEST(DemoFixtureDevicesTest, DeviceSideCoversEveryFeature)
{
    // Loads the same demo fixture the program serves; load's error text becomes the failure
    // message, so a broken fixture shows why it failed.
    sim::SimFixture fixture;
    QString error;
    ASSERT_TRUE(fixture.load(QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json"), &error)) << error.toStdString();
    // readDevices turns the fixture into the device simulator's configs. The loop below only ORs
    // flags and fills sets, so one device or channel carrying a feature is enough.
    const std::vector<devsim::DeviceConfig> devices = devsim::readDevices(fixture);
    // These are sets rather than counts: the codec checks compare exact sets, so a fixture that
    // adds an unexpected codec value fails as surely as one that drops one.
    std::set<int> videoCodecs, audioCodecs, fpsValues, widths;
    bool recorder = false, offlineDevice = false, offlineChannel = false, mute = false, talk = false,
         ptzWithPresets = false, scheduleWithGaps = false, streamDownload = false;
    for (const devsim::DeviceConfig &d : devices) {
        // A device with more than one channel counts as a recorder.
        recorder |= d.channels.size() > 1;
        offlineDevice |= !d.online;
        streamDownload |= d.streamDownload;
        EXPECT_FALSE(d.model.empty()) << d.sn;
        for (const devsim::ChannelConfig &c : d.channels) {
            offlineChannel |= !c.online;
            videoCodecs.insert(c.main.codec);
            videoCodecs.insert(c.sub.codec);
            fpsValues.insert(c.main.fps);
            fpsValues.insert(c.sub.fps);
            widths.insert(c.main.width);
            widths.insert(c.sub.width);
            // A negative audio codec marks a channel without sound; only non-negative codecs go
            // into the set.
            if (c.audioCodec >= 0)
                audioCodecs.insert(c.audioCodec);
            else
                mute = true;
            talk |= c.talk;
            ptzWithPresets |= c.ptz && !c.presets.empty();
            // Recorded seconds are the sum of second minus first over the schedule's segments. For
            // example, (0,3600) and (7200,86400) add up to 82800, which is under the 86400 of a
            // day, so that channel has a gap. An empty schedule never counts as having gaps.
            int recorded = 0;
            for (const auto &segment : c.schedule)
                recorded += segment.second - segment.first;
            scheduleWithGaps |= !c.schedule.empty() && recorded < 86400;
        }
    }
    EXPECT_TRUE(recorder);
    EXPECT_TRUE(offlineDevice);
    EXPECT_TRUE(offlineChannel);
    EXPECT_EQ(videoCodecs, (std::set<int>{1, 4})) << "H.264 and H.265";
    EXPECT_EQ(audioCodecs, (std::set<int>{0, 4, 5, 6})) << "PCM, AAC, G.711 A and u";
    EXPECT_TRUE(mute) << "a camera without sound";
    EXPECT_TRUE(talk);
    EXPECT_TRUE(ptzWithPresets);
    EXPECT_TRUE(scheduleWithGaps);
    EXPECT_TRUE(streamDownload);
    // Each channel adds a main and a sub value, so three distinct frame rates and widths need
    // variety across streams, not just one camera.
    EXPECT_GE(fpsValues.size(), 3u);
    EXPECT_GE(widths.size(), 3u);
}

// The login password as the client sends it: Base64 of AES-128-ECB with PKCS#7.
std::string encodePassword(const std::string &plain, const QString &key)
{
    // The key's Latin-1 bytes go to AES-128 as they are, and EVP reads 16 key bytes from them, so
    // the fixture's key must be at least that long.
    const QByteArray k = key.toLatin1();
    // PKCS#7 adds 1 to 16 bytes of padding, so plain.size() + 32 always has room. For example, the
    // 9 bytes of "Admin@123" encrypt to one 16-byte block.
    std::string out(plain.size() + 32, '\0');
    int n = 0;
    int tail = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char *>(k.constData()),
                           nullptr) == 1 &&
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(&out[0]), &n,
                          reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(&out[0]) + n, &tail) == 1;
    // The context is freed on both paths before ok is looked at.
    EVP_CIPHER_CTX_free(ctx);
    // Any failed EVP step gives an empty string; the login built from it then fails, not this
    // helper.
    if (!ok)
        return std::string();
    // Shrinks the buffer to the exact ciphertext length, which is a multiple of 16 here.
    out.resize(static_cast<size_t>(n + tail));
    return QByteArray::fromStdString(out).toBase64().toStdString();
}

// One command on the device control port; the answer line without its newline, or
// "no answer" after timeoutMs.
std::string controlCommand(int port, const std::string &command, int timeoutMs = 5000)
{
    // Each command opens a fresh loopback connection to the control port that halvex_sim wrote to
    // its port file.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    const std::string line = command + "\n";
    // Nothing is read unless the socket, the connect and a full send all succeed. If any of them
    // fails, the answer stays empty instead of becoming "no answer".
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        char c = 0;
        // Reads one byte at a time, so nothing past the first newline is consumed. The 100 ms poll
        // slices let the deadline be checked even while the device stays silent.
        while (Clock::now() < deadline) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0)
                continue;
            // A closed or failed connection ends the wait early.
            if (::recv(fd, &c, 1, 0) != 1)
                break;
            if (c == '\n')
                break;
            answer.push_back(c);
        }
        // c holds '\n' only when the loop ended on a newline. A timeout, a closed socket or a
        // partial line all give "no answer".
        if (c != '\n')
            answer = "no answer";
    }
    if (fd >= 0)
        ::close(fd);
    return answer;
}

// Packets and login events delivered by Quorral's threads; waits are bounded.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> frameTypes;  // NetFrameType of each video packet
    // Login handles passed to the reconnect callback, in arrival order.
    std::vector<unsigned> reconnected;

    // Runs on Quorral's threads, with this Events object as its user data; a null packet is
    // ignored.
    static void onPacket(unsigned, unsigned, const NetRawPacket *p, void *user)
    {
        auto *self = static_cast<Events *>(user);
        if (!p)
            return;
        {
            // The push happens under the mutex and the notify after it, so waitFor's predicate
            // only ever sees the vectors while holding the same lock.
            std::lock_guard<std::mutex> lock(self->mutex);
            self->frameTypes.push_back(p->frameType);
        }
        self->changed.notify_all();
    }
    static void onReconnected(unsigned handle, void *user)
    {
        auto *self = static_cast<Events *>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->reconnected.push_back(handle);
        }
        self->changed.notify_all();
    }
    // Status changes are not checked by these tests.
    static void onStatus(int, unsigned, void *) {}

    // wait_for with a predicate re-checks it after every notify and returns its last value, so
    // false means the scaled timeout ran out. The predicate runs with the mutex held.
    bool waitFor(const std::function<bool()> &pred, int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(halvextest::scaledMs(ms)), pred);
    }
    // Takes no lock itself: callers reach it through waitFor's predicate or under their own lock.
    // It searches from first, so a key frame from an earlier stream does not count.
    bool hasKeyFrameFrom(size_t first)
    {
        for (size_t i = first; i < frameTypes.size(); ++i)
            if (frameTypes[i] == 1 || frameTypes[i] == 33)  // H.264 or H.265 key frame
                return true;
        return false;
    }
};

// The program, stopped with SIGTERM by the test or killed when the test fails early.
class SimProgram {
public:
    // Only a program that is still running is killed; after a successful stop() there is nothing
    // left to do.
    ~SimProgram()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // Starts halvex_sim with the platform and the devices on free ports and waits (at most
    // 60 s) for its port file.
    bool start(const QString &dir)
    {
        // dir_ is kept because caFile() and errors() read files under it after start returns.
        dir_ = dir;
        const QString portFile = dir + QStringLiteral("/ports");
        process_.setStandardOutputFile(dir + QStringLiteral("/sim.out"));
        process_.setStandardErrorFile(dir + QStringLiteral("/sim.err"));
        // Port 0 for each service lets the program pick free ports; it reports them in the port
        // file and writes its CA certificate to caFile().
        process_.start(QStringLiteral(HALVEX_SIM_BIN),
                       {QStringLiteral("--fixture"), QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json"),
                        QStringLiteral("--platform-port"), QStringLiteral("0"), QStringLiteral("--device-port"),
                        QStringLiteral("0"), QStringLiteral("--device-control-port"), QStringLiteral("0"),
                        QStringLiteral("--port-file"), portFile, QStringLiteral("--ca-out"), caFile()});
        if (!process_.waitForStarted(10000))
            return false;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        // Polls until the port file opens, the deadline passes, or the program exits.
        while (Clock::now() < deadline && process_.state() == QProcess::Running) {
            QFile file(portFile);
            if (file.open(QIODevice::ReadOnly)) {
                // The file is read once it opens, as platform, device and control ports in that
                // order; a missing or non-positive port fails start.
                std::istringstream in(file.readAll().toStdString());
                in >> platformPort >> devicePort >> controlPort;
                return platformPort > 0 && devicePort > 0 && controlPort > 0;
            }
            process_.waitForFinished(100);  // a bounded pause that also notices an early exit
        }
        return false;
    }
    // SIGTERM; true when the program exits by itself with code 0 within 30 s.
    bool stop()
    {
        // terminate sends SIGTERM. A crash or a non-zero exit code counts as failure, and the
        // destructor kills a program that has not exited.
        process_.terminate();
        return process_.waitForFinished(30000) && process_.exitStatus() == QProcess::NormalExit &&
               process_.exitCode() == 0;
    }
    QString caFile() const { return dir_ + QStringLiteral("/ca.pem"); }
    // The program's captured stderr, or empty if the file can't be opened; it is attached to
    // failure messages.
    std::string errors() const
    {
        QFile file(dir_ + QStringLiteral("/sim.err"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }

    // Each port stays 0 until start reads it from the port file.
    int platformPort = 0;
    int devicePort = 0;
    int controlPort = 0;

private:
    QString dir_;
    halvextest::TestProcess process_;
};

TEST(SimProgramDevicesTest, PlatformPlayUrlReachesTheDevicesOfTheSameProcess)
{
    // Short link timings so the reconnect below is quick.
    ::setenv("QUORRAL_DEAD_MS", "2500", 1);
    ::setenv("QUORRAL_PING_MS", "500", 1);
    ::setenv("QUORRAL_RETRY_MS", "10000", 1);
    ::setenv("QUORRAL_RETRY_INTERVAL_MS", "100", 1);
    // The temporary directory holds the port file, the CA and the program's output, and is removed
    // when the test ends.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SimProgram program;
    ASSERT_TRUE(program.start(dir.path())) << program.errors();

    // (a) The play URL as the client gets it: sign in to the platform, ask for the device.
    sim::SimFixture fixture;
    // The test loads the fixture itself only to get the login cipher key that the platform
    // expects.
    ASSERT_TRUE(fixture.load(QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json")));
    // HTTPS against the program's own CA with verification on, so a certificate problem fails the
    // request.
    httplib::SSLClient platform("127.0.0.1", program.platformPort);
    platform.set_ca_cert_path(program.caFile().toStdString());
    platform.enable_server_certificate_verification(true);
    platform.set_connection_timeout(10, 0);
    platform.set_read_timeout(10, 0);
    const QJsonObject credentials{
        {QStringLiteral("enterpriseCode"), QStringLiteral("demo")},
        {QStringLiteral("account"), QStringLiteral("admin")},
        {QStringLiteral("password"), QString::fromStdString(encodePassword("Admin@123", fixture.loginCipherKey()))},
        {QStringLiteral("deviceFingerprint"), QStringLiteral("sim-devices-test")}};
    // The password field carries the encrypted form; the access token taken from the JSON reply is
    // then sent as a bearer header.
    auto token = platform.Post("/webapp/client/pc/oauth/token",
                               QJsonDocument(credentials).toJson(QJsonDocument::Compact).toStdString(),
                               "application/json");
    ASSERT_TRUE(token);
    ASSERT_EQ(token->status, 200) << token->body;
    const std::string accessToken = QJsonDocument::fromJson(QByteArray::fromStdString(token->body))
                                        .object().value(QStringLiteral("accessToken")).toString().toStdString();
    ASSERT_FALSE(accessToken.empty());
    const httplib::Headers bearer{{"Authorization", "Bearer " + accessToken}};
    auto device = platform.Get("/webapp/devices/sn/HVX1002?playUrlProtocol=zq", bearer);
    ASSERT_TRUE(device);
    ASSERT_EQ(device->status, 200) << device->body;
    const QJsonObject item = QJsonDocument::fromJson(QByteArray::fromStdString(device->body)).object();
    const std::string playUrl = item.value(QStringLiteral("playUrl")).toString().toStdString();
    EXPECT_EQ(item.value(QStringLiteral("relayHost")).toString(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(item.value(QStringLiteral("relayPort")).toInt(), program.devicePort)
        << "the platform hands out the device port chosen at run time, not the fixture's";
    // rfind starting at 0 tests a prefix: the URL must begin with loopback, the run-time device
    // port, and the serial followed by its query.
    ASSERT_EQ(playUrl.rfind("zq://127.0.0.1:" + std::to_string(program.devicePort) + "/HVX1002?", 0), 0u) << playUrl;

    // (b) Quorral login with that URL, live sub-stream of the H.265 dome camera.
    ASSERT_EQ(QUORRAL_Init(), 0);
    // Declared right after a successful init, so UnInit runs on every exit, including a failed
    // ASSERT.
    struct UnInit {
        ~UnInit() { QUORRAL_UnInit(); }
    } uninit;
    // Its address is the user data of every callback registered below.
    Events events;
    const QuorralLoginCallbacks callbacks{&Events::onStatus, &Events::onReconnected};
    LoginParamsV2 params{};
    params.loginType = 1;
    // The URL is passed as a pointer with an explicit length.
    params.playUrl = playUrl.c_str();
    params.playUrlLength = playUrl.size();
    params.connectTimeoutMs = 5000;
    params.replyTimeoutMs = 10000;
    unsigned login = 0;
    ASSERT_EQ(QUORRAL_LoginV2(&params, &login, &callbacks, &events), 0);
    ASSERT_NE(login, 0u);
    // The same request is reused to reopen the stream after the drop.
    const QuorralVideoRequest request{1, 2, 1, 5, 0};
    QuorralVideoResult result{};
    unsigned video = 0;
    ASSERT_EQ(QUORRAL_OpenVideo(login, &request, &result, &video, &Events::onPacket, &events), 0);
    // Unary plus promotes the field to int, so a narrow field prints as a number.
    EXPECT_EQ(+result.codec, 4) << "H.265 as the fixture says";
    EXPECT_EQ(+result.width, 640);
    EXPECT_EQ(+result.fps, 25);
    ASSERT_TRUE(events.waitFor([&] { return events.hasKeyFrameFrom(0); }, 20000)) << "a key frame arrives";
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        // front() is the first packet ever received; the wait above guaranteed at least one.
        EXPECT_EQ(events.frameTypes.front(), 33u) << "the stream starts with a key frame";
    }

    // (c) The control port: a dropped link comes back on the same login handle, on which
    // a new live stream opens; talk frames and PTZ commands are read back.
    EXPECT_EQ(controlCommand(program.controlPort, "presets HVX1002 1"), "ok 3 1=大门 2=停车位 3=收银台");
    // drop cuts the device's link. With the short dead and retry timings set above, Quorral
    // reconnects and reports it through onReconnected.
    EXPECT_EQ(controlCommand(program.controlPort, "drop HVX1002"), "ok");
    ASSERT_TRUE(events.waitFor([&] { return !events.reconnected.empty(); }, 20000)) << "reconnected";
    // The link comes back under the original login handle, not a new one.
    EXPECT_EQ(events.reconnected.front(), login);
    EXPECT_EQ(QUORRAL_CloseVideo(video), 0);
    // before marks where the reopened stream's packets begin, so a key frame from the first stream
    // cannot satisfy the next wait.
    size_t before = 0;
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        before = events.frameTypes.size();
    }
    ASSERT_EQ(QUORRAL_OpenVideo(login, &request, &result, &video, &Events::onPacket, &events), 0);
    ASSERT_TRUE(events.waitFor([&] { return events.hasKeyFrameFrom(before); }, 20000)) << "live again after the drop";
    EXPECT_EQ(QUORRAL_CloseVideo(video), 0);

    const QuorralTalkRequest talkRequest{1, 2, 8000, 1, 0};
    QuorralTalkResult talkResult{};
    unsigned talk = 0;
    ASSERT_EQ(QUORRAL_OpenTalk(login, &talkRequest, &talkResult, &talk), 0);
    // Three frames of 36, 54 and 54 bytes: the sizes that the talk control query reads back below.
    const int frameSizes[] = {16 + 20, 16 + 38, 16 + 38};
    for (int size : frameSizes) {
        std::vector<uint8_t> frame(static_cast<size_t>(size), 0x5A);
        frame[0] = 1;
        frame[1] = 0;
        ASSERT_EQ(QUORRAL_SendTalk(talk, frame.data(), size), 0);
    }
    // This is the PTZ command that the ptz control query later reads back as command:1:4.
    EXPECT_EQ(QUORRAL_PtzCtrl(login, QUORRAL_PTZ_LEFT, 1, 4, nullptr, 10000), 0);
    // A reply round trip: everything sent before it has been read by the device.
    auto info = std::make_unique<QuorralDeviceInfo>();
    ASSERT_EQ(QUORRAL_GetDeviceInfo(login, info.get(), 10000), 0);
    EXPECT_STREQ(info->serial, "HVX1002");
    // The answer gives the frame count, then each frame's size in the order sent.
    EXPECT_EQ(controlCommand(program.controlPort, "talk HVX1002"), "ok 3 36 54 54");
    EXPECT_EQ(controlCommand(program.controlPort, "ptz HVX1002"),
              "ok 1 " + std::to_string(QUORRAL_PTZ_LEFT) + ":1:4");
    // An unknown serial gets an error line rather than "no answer".
    EXPECT_EQ(controlCommand(program.controlPort, "drop NOSUCH"), "error unknown device");
    EXPECT_EQ(QUORRAL_CloseTalk(talk), 0);
    EXPECT_EQ(QUORRAL_Logout(login), 0);

    // stop comes last, so any failing step above leaves the kill to SimProgram's destructor.
    EXPECT_TRUE(program.stop()) << "clean exit on SIGTERM\n" << program.errors();
}

} // namespace
