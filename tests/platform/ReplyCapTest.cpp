// The reply size cap: hostile bodies from the platform simulator (a gzip bomb, long plain
// bodies with and without a length) fail their request without the process's peak memory
// following them, and the client goes on working; bodies up to the cap arrive whole.
#include "halvex/core/Ciphers.h"
#include "halvex/core/System.h"
#include "halvex/platform/PlatformHelper.h"
#include "sim/PlatformServer.h"
#include "sim/SimTls.h"
#include "tests/WaitScale.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

const char kTokenPath[] = "/webapp/client/pc/oauth/token";
constexpr uint64_t kMiB = 1u << 20;

#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kShadowFactor = 6;  // ThreadSanitizer's shadow of every byte touched
#elif defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kShadowFactor = 2;  // freed buffers stay in the quarantine
#else
constexpr uint64_t kShadowFactor = 1;
#endif

// A line "Key:   123 kB" of /proc/self/status, in bytes; 0 when absent.
uint64_t procStatusBytes(const char *key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::istringstream fields(line.substr(prefix.size()));
        uint64_t kb = 0;
        fields >> kb;
        return kb * 1024;
    }
    return 0;
}

// Resets VmHWM to the current resident size (Linux 4.0+); when the kernel refuses, the
// old mark stays and the checks below still hold against it.
void resetPeakResident()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

class ReplyCapTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        sim::SimFixture fixture;
        QString error;
        ASSERT_TRUE(fixture.load(QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json"), &error)) << error.toStdString();
        server_ = std::make_unique<sim::PlatformServer>(fixture);
        ASSERT_TRUE(server_->start());
        caFile_ = dir_.filePath(QStringLiteral("ca.pem"));
        ASSERT_TRUE(sim::writeTextFile(caFile_.toStdString(), server_->caPem()));
        configure(QString());
        helper()->setAccessToken("");
        helper()->setRefreshToken("");
        server_->clearFaults();
    }

    void TearDown() override
    {
        server_->clearFaults();
        server_->stop();
        System::instance().load(dir_.filePath(QStringLiteral("absent.ini")));
        helper()->init();
    }

    // Points the client at the simulator; extra lines go into the [platform] group. A new
    // file each time: QSettings may not see a rewrite of the same size within a second.
    void configure(const QString &extra)
    {
        const QString ini = dir_.filePath(QStringLiteral("system-%1.ini").arg(++configured_));
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral("[platform]\nurl=%1\ncaFile=%2\n%3")
                       .arg(QString::fromStdString(server_->baseUrl()), caFile_, extra)
                       .toUtf8());
        file.close();
        System::instance().load(ini);
        helper()->init();
    }

    static PlatformHelper *helper() { return PlatformHelper::instance(); }

    static std::string loginBody()
    {
        const char zeros[16] = {};
        const QJsonObject body{
            {QStringLiteral("account"), QStringLiteral("admin")},
            {QStringLiteral("enterpriseCode"), QStringLiteral("demo")},
            {QStringLiteral("password"),
             QString::fromStdString(encryptLoginPassword("Admin@123", loginCipherKey().c_str(), zeros))},
            {QStringLiteral("deviceFingerprint"), QStringLiteral("fp-cap")}};
        return QJsonDocument(body).toJson().toStdString();
    }

    // A real sign-in; its token serves the requests that follow.
    void signIn()
    {
        int status = 0;
        QString body;
        ASSERT_TRUE(helper()->login(loginBody(), [&](int s, const QString &b) {
            status = s;
            body = b;
        }, halvextest::scaledSec(10)));
        ASSERT_EQ(status, 200);
        helper()->setAccessToken(QJsonDocument::fromJson(body.toUtf8())
                                     .object().value(QStringLiteral("accessToken")).toString().toStdString());
    }

    // A routed request gets its whole answer: the client still works.
    void expectClientWorks()
    {
        int status = 0;
        QString body;
        ASSERT_TRUE(helper()->allDevices([&](int s, const QString &b) {
            status = s;
            body = b;
        }, halvextest::scaledSec(10)));
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(body.contains(QStringLiteral("\"content\"")));
    }

    sim::Fault fault(const std::string &method, const std::string &path, sim::FaultKind kind, uint64_t size,
                     bool chunked = false) const
    {
        sim::Fault f;
        f.method = method;
        f.path = path;
        f.kind = kind;
        f.status = 200;
        f.sizeBytes = size;
        f.chunked = chunked;
        f.count = 1;
        return f;
    }

    QTemporaryDir dir_;
    QString caFile_;
    std::unique_ptr<sim::PlatformServer> server_;
    int configured_ = 0;
};

TEST_F(ReplyCapTest, HostileBodiesFailWithoutFollowingThemInMemory)
{
    ASSERT_EQ(helper()->maxReplyBytes(), 64 * kMiB);  // the default
    using Send = std::function<bool(const PlatformHelper::Callback &)>;
    const long long timeoutSec = halvextest::scaledSec(15);
    const Send login = [=](const PlatformHelper::Callback &cb) { return helper()->login(loginBody(), cb, timeoutSec); };
    const Send devices = [=](const PlatformHelper::Callback &cb) { return helper()->allDevices(cb, timeoutSec); };
    const Send storeTree = [=](const PlatformHelper::Callback &cb) { return helper()->storeTree("{}", cb, timeoutSec); };
    struct Case {
        const char *name;
        sim::Fault fault;
        Send send;
        uint64_t capBytes;  // a chunked body is read up to the cap over TLS: a smaller one is quicker
    } cases[] = {
        {"gzip bomb, 1 GiB inflated", fault("POST", kTokenPath, sim::FaultKind::GzipBomb, 1024 * kMiB), login,
         64 * kMiB},
        {"600 MiB plain with its length", fault("GET", "/webapp/devices", sim::FaultKind::Oversize, 600 * kMiB),
         devices, 64 * kMiB},
        {"600 MiB plain, chunked", fault("POST", "/webapp/stores/native/tree", sim::FaultKind::Oversize,
                                         600 * kMiB, true),
         storeTree, 4 * kMiB},
    };
    signIn();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        helper()->setMaxReplyBytes(c.capBytes);
        server_->clearFaults();  // none left over from a case that went wrong
        server_->addFault(c.fault);
        resetPeakResident();
        const uint64_t residentBefore = procStatusBytes("VmRSS");
        const uint64_t peakBefore = procStatusBytes("VmHWM");
        int calls = 0;
        EXPECT_FALSE(c.send([&calls](int, const QString &) { ++calls; }));
        EXPECT_EQ(calls, 0);  // nothing partial reaches a parser
        // The body grows to the cap at most (plus the string's last doubling); a client
        // that took the whole body would add hundreds of MiB to a GiB and more.
        const uint64_t peak = procStatusBytes("VmHWM");
        ASSERT_GT(peak, 0u);
        EXPECT_LE(peak, std::max(peakBefore, residentBefore + kShadowFactor * 200 * kMiB))
            << "peak " << (peak >> 20) << " MiB, resident before " << (residentBefore >> 20) << " MiB";
        expectClientWorks();
    }
}

TEST_F(ReplyCapTest, BodiesUpToTheCapArriveWhole)
{
    signIn();
    helper()->setMaxReplyBytes(1 * kMiB);
    struct Case {
        const char *name;
        sim::FaultKind kind;
        uint64_t size;
        bool chunked;
        bool taken;
    } cases[] = {
        {"plain at the cap", sim::FaultKind::Oversize, kMiB, false, true},
        {"plain one byte over", sim::FaultKind::Oversize, kMiB + 1, false, false},
        {"chunked at the cap", sim::FaultKind::Oversize, kMiB, true, true},
        {"chunked one byte over", sim::FaultKind::Oversize, kMiB + 1, true, false},
        {"gzip inflating to the cap", sim::FaultKind::GzipBomb, kMiB, false, true},
        {"gzip inflating past the cap", sim::FaultKind::GzipBomb, 2 * kMiB, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearFaults();
        server_->addFault(fault("GET", "/webapp/devices", c.kind, c.size, c.chunked));
        int status = 0;
        QString body;
        const bool answered = helper()->allDevices([&](int s, const QString &b) {
            status = s;
            body = b;
        }, halvextest::scaledSec(15));
        EXPECT_EQ(answered, c.taken);
        if (!c.taken)
            continue;
        EXPECT_EQ(status, 200);
        EXPECT_EQ(uint64_t(body.size()), c.size);
        if (c.kind == sim::FaultKind::Oversize)
            EXPECT_TRUE(body.startsWith(QLatin1Char('[')) && body.endsWith(QLatin1Char(']')));
        else
            EXPECT_EQ(body.count(QChar(0)), body.size());
    }
    expectClientWorks();
}

TEST_F(ReplyCapTest, CapComesFromSystemIni)
{
    struct Case {
        const char *line;
        uint64_t bytes;
    } cases[] = {
        {"maxReplyMiB=8\n", 8 * kMiB},       {"maxReplyMiB= 1\n", 1 * kMiB},
        {"maxReplyMiB=4096\n", 4096 * kMiB}, {"maxReplyMiB=4097\n", 64 * kMiB},
        {"maxReplyMiB=0\n", 64 * kMiB},      {"maxReplyMiB=-5\n", 64 * kMiB},
        {"maxReplyMiB=lots\n", 64 * kMiB},   {"", 64 * kMiB},
    };
    for (const Case &c : cases) {
        configure(QString::fromLatin1(c.line));
        EXPECT_EQ(helper()->maxReplyBytes(), c.bytes) << c.line;
    }
    // The cap is taken by every request made afterwards.
    configure(QStringLiteral("maxReplyMiB=1\n"));
    server_->addFault(fault("GET", "/webapp/devices", sim::FaultKind::Oversize, 2 * kMiB));
    EXPECT_FALSE(helper()->allDevices(nullptr, halvextest::scaledSec(15)));
}

} // namespace
