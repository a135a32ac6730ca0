/*
 * Unit tests of the simulator's parts, and one end-to-end check of the halvex_sim program. TOTP
 * codes are checked against fixed vectors. The gzip bomb and the oversize body generators are
 * checked by decoding their output, and fixture loading and generation are checked by counting
 * what comes back. gunzippedZeros is the shared decoder: it reads both the generator's bytes and
 * the body the running program sends. The program test starts halvex_sim on a free port, reads
 * that port from its port file, drives the /__sim endpoints over HTTPS, and stops the program with
 * SIGTERM when the scope exits.
 */
#include "sim/HostileBodies.h"
#include "sim/SimFixture.h"
#include "sim/Totp.h"
#include "tests/TestProcess.h"

#include <httplib.h>
#include <zlib.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// RFC 6238 appendix B, SHA-1 rows (8 digits) and the 6-digit form of the first.
TEST(TotpTest, Rfc6238Vectors)
{
    // The key is taken as raw bytes; only base32Decode below deals with the encoded form.
    const std::string key = "12345678901234567890";
    struct Case {
        int64_t time;
        const char *code;
    } cases[] = {{59, "94287082"}, {1111111109, "07081804"}, {1111111111, "14050471"},
                 {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000LL, "65353130"}};
    for (const Case &c : cases)
        EXPECT_EQ(sim::totpCode(key, c.time, 8), c.code) << c.time;
    EXPECT_EQ(sim::totpCode(key, 59, 6), "287082");
    EXPECT_TRUE(sim::totpCheck(key, "287082", 59 + 30));  // one step of clock skew
    // A code 90 s off, three 30-second steps, is rejected.
    EXPECT_FALSE(sim::totpCheck(key, "287082", 59 + 90));
    EXPECT_EQ(sim::base32Decode("GEZDGNBVGY3TQOJQ"), "1234567890");
    // Input that is not Base32 decodes to an empty string.
    EXPECT_EQ(sim::base32Decode("not base32!"), "");
}

// Inflates a whole gzip member (header, CRC-32 and length checked by zlib); -1 when the
// stream is broken or does not end.
long long gunzippedZeros(const std::string &gz)
{
    z_stream zs{};
    // windowBits 31 is 15 plus 16, which makes zlib expect a gzip header and trailer rather than a
    // zlib one.
    inflateInit2(&zs, 31);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    // Output goes through one 64 KiB buffer that is reused every round and only counted, so even a
    // very large bomb uses little memory.
    std::string out(1 << 16, '\0');
    long long total = 0;
    int ret = Z_OK;
    while (ret == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
        zs.avail_out = static_cast<uInt>(out.size());
        ret = inflate(&zs, Z_NO_FLUSH);
        const size_t n = out.size() - zs.avail_out;
        // Any non-zero byte among the n just written is turned into a data error, so the total
        // counts zero bytes only.
        if (out.find_first_not_of('\0') < n)
            ret = Z_DATA_ERROR;
        total += static_cast<long long>(n);
    }
    inflateEnd(&zs);
    // Success needs Z_STREAM_END with all input used up; a truncated stream or trailing bytes give
    // -1.
    return ret == Z_STREAM_END && zs.avail_in == 0 ? total : -1;
}

// Joins pieces by offset until size() bytes are collected; each piece starts where the previous
// one ended.
std::string wholeBomb(const sim::GzipBomb &bomb)
{
    std::string all;
    while (all.size() < bomb.size())
        all += bomb.piece(all.size());
    return all;
}

TEST(HostileBodiesTest, GzipBombInflatesToItsSizeFromAFractionOfIt)
{
    // mib << 20 turns 1 and 3 into byte counts.
    for (uint64_t mib : {1, 3}) {
        const sim::GzipBomb bomb(mib << 20);
        const std::string gz = wholeBomb(bomb);
        ASSERT_EQ(gz.size(), bomb.size());
        EXPECT_EQ(gunzippedZeros(gz), static_cast<long long>(mib << 20)) << mib;
        // Pieces from any offset continue the same bytes.
        EXPECT_EQ(bomb.piece(gz.size() - 5), gz.substr(gz.size() - 5));
        const size_t middle = gz.size() / 2;
        EXPECT_EQ(bomb.piece(middle).substr(0, 10), gz.substr(middle, 10));
        // A piece at the end offset is empty, which is what ends such loops.
        EXPECT_TRUE(bomb.piece(gz.size()).empty());
    }
    EXPECT_EQ(sim::GzipBomb(1).inflatedSize(), 1u << 20);  // whole MiB
    const sim::GzipBomb giant(1ull << 30);
    EXPECT_EQ(giant.inflatedSize(), 1ull << 30);
    // 1 GiB of output must come from under 1100000 compressed bytes.
    EXPECT_LT(giant.size(), 1100000u);
}

TEST(HostileBodiesTest, PlainBodyIsJsonOfExactlyItsSize)
{
    // Includes 2, the size of the smallest JSON array "[]", and both odd and even sizes.
    for (uint64_t size : {2, 3, 4, 5, 6, 7, 100, 101}) {
        std::string whole;
        while (true) {
            // Pieces are requested at the running offset until an empty one marks the end.
            const std::string piece = sim::plainBodyPiece(size, whole.size(), 3);
            if (piece.empty())
                break;
            whole += piece;
        }
        ASSERT_EQ(whole.size(), size);
        QJsonParseError error{};
        EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(whole), &error).isArray())
            << whole << " " << error.errorString().toStdString();
    }
}

TEST(SimFixtureTest, DemoFixtureCoversTheFeatures)
{
    sim::SimFixture fixture;
    QString error;
    ASSERT_TRUE(fixture.load(QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json"), &error)) << error.toStdString();
    const int demo = fixture.enterpriseIndex(QStringLiteral("demo"));
    ASSERT_GE(demo, 0);
    const QJsonArray devices = fixture.deviceItems(demo, 2000000000);
    bool recorder = false, offline = false, h265 = false, h264 = false, ptz = false, talk = false, mute = false;
    for (const QJsonValue &v : devices) {
        const QJsonObject d = v.toObject();
        recorder |= !d.value(QStringLiteral("channel")).toArray().isEmpty();
        offline |= !d.value(QStringLiteral("online")).toBool();
        h265 |= d.value(QStringLiteral("codec")).toString() == QLatin1String("H265");
        h264 |= d.value(QStringLiteral("codec")).toString() == QLatin1String("H264");
        ptz |= d.value(QStringLiteral("ptz")).toBool();
        talk |= d.value(QStringLiteral("talk")).toBool();
        mute |= d.contains(QStringLiteral("audio")) && !d.value(QStringLiteral("audio")).toBool();
        // The fixture's play URLs carry port 17554; the running program instead hands out its
        // run-time device port.
        EXPECT_TRUE(d.value(QStringLiteral("playUrl")).toString().startsWith(QStringLiteral("zq://127.0.0.1:17554/")));
    }
    EXPECT_TRUE(recorder && offline && h265 && h264 && ptz && talk && mute);
    const QJsonArray tree = fixture.storeTree(demo);
    ASSERT_FALSE(tree.isEmpty());
    EXPECT_FALSE(tree.at(0).toObject().value(QStringLiteral("children")).toArray().isEmpty());
    EXPECT_EQ(fixture.deviceBySn(demo, QStringLiteral("HVX1002"), 1).value(QStringLiteral("id")).toString(),
              QStringLiteral("d-1002"));
    // The play URL's signature depends on the secret and the expiry.
    EXPECT_NE(sim::SimFixture::signPlayUrl("h", 1, "SN", 10, "a"), sim::SimFixture::signPlayUrl("h", 1, "SN", 10, "b"));
}

TEST(SimFixtureTest, GeneratorWritesALoadableLargeFixture)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("big.json"));
    // 600 stores and 6000 cameras.
    ASSERT_TRUE(sim::generateFixture(path, 600, 6000));
    sim::SimFixture fixture;
    ASSERT_TRUE(fixture.load(path));
    const int bench = fixture.enterpriseIndex(QStringLiteral("bench"));
    ASSERT_GE(bench, 0);
    EXPECT_EQ(fixture.deviceItems(bench, 1).size(), 6000 + 60);  // cameras plus a recorder per ten stores
    int stores = 0;
    // A std::function lets the lambda call itself, so stores are summed at every depth of the
    // tree.
    std::function<void(const QJsonObject &)> count = [&](const QJsonObject &group) {
        stores += group.value(QStringLiteral("context")).toObject().value(QStringLiteral("stores")).toArray().size();
        for (const QJsonValue &child : group.value(QStringLiteral("children")).toArray())
            count(child.toObject());
    };
    for (const QJsonValue &group : fixture.storeTree(bench))
        count(group.toObject());
    EXPECT_EQ(stores, 600);
}

// The program: started on a free port, told about through its port file, driven through
// its control interface, stopped with SIGTERM.
TEST(SimProgramTest, ControlInterfaceOverHttps)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString portFile = dir.filePath(QStringLiteral("port"));
    const QString caFile = dir.filePath(QStringLiteral("ca.pem"));
    halvextest::TestProcess process;
    process.start(QStringLiteral(HALVEX_SIM_BIN),
                  {QStringLiteral("--fixture"), QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json"),
                   QStringLiteral("--platform-port"), QStringLiteral("0"), QStringLiteral("--port-file"), portFile,
                   QStringLiteral("--ca-out"), caFile});
    ASSERT_TRUE(process.waitForStarted(10000));
    // On any exit from the test the guard sends SIGTERM, then kills the program if it has not
    // exited within 10 s.
    struct Stop {
        QProcess &p;
        ~Stop()
        {
            p.terminate();
            if (!p.waitForFinished(10000)) {
                p.kill();
                p.waitForFinished(5000);
            }
        }
    } stop{process};

    QElapsedTimer timer;
    timer.start();
    int port = 0;
    // toInt gives 0 for an empty or half-written file, so the loop keeps polling until 30 s pass
    // or the program exits.
    while (port == 0 && timer.elapsed() < 30000 && process.state() == QProcess::Running) {
        QFile file(portFile);
        if (file.open(QIODevice::ReadOnly))
            port = file.readAll().trimmed().toInt();
        if (port == 0)
            process.waitForReadyRead(100);  // bounded wait for the program's first output
    }
    ASSERT_GT(port, 0) << process.readAllStandardError().toStdString();

    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(caFile.toStdString());
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(10, 0);
    client.set_connection_timeout(10, 0);

    // This fault makes the next GET to /webapp/devices answer 418 with the given body, once.
    auto fault = client.Post("/__sim/faults", R"({"method":"GET","path":"/webapp/devices","kind":"status","status":418,"body":"{\"x\":1}","count":1})",
                             "application/json");
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->status, 200);
    auto faulted = client.Get("/webapp/devices?display=true");
    ASSERT_TRUE(faulted);
    EXPECT_EQ(faulted->status, 418);
    EXPECT_EQ(faulted->body, "{\"x\":1}");
    auto unauthorized = client.Get("/webapp/devices?display=true");  // the fault was used up
    ASSERT_TRUE(unauthorized);
    // Without a bearer token, the normal handler answers 401.
    EXPECT_EQ(unauthorized->status, 401);

    auto log = client.Get("/__sim/requests");
    ASSERT_TRUE(log);
    const QJsonArray requests = QJsonDocument::fromJson(QByteArray::fromStdString(log->body)).array();
    // Only the two /webapp requests are logged; the /__sim calls are not.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests.at(0).toObject().value(QStringLiteral("target")).toString(),
              QStringLiteral("/webapp/devices?display=true"));

    auto totp = client.Get("/__sim/totp?enterprise=demo&account=mfa");
    ASSERT_TRUE(totp);
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(totp->body))
                  .object().value(QStringLiteral("code")).toString().size(), 6);
    // The hostile bodies, as sent (not decoded here).
    client.set_decompress(false);
    ASSERT_TRUE(client.Post("/__sim/faults",
                            R"({"path":"/webapp/devices","kind":"gzipbomb","sizeBytes":2097152,"count":1})",
                            "application/json"));
    auto bomb = client.Get("/webapp/devices");
    ASSERT_TRUE(bomb);
    EXPECT_EQ(bomb->status, 200);
    EXPECT_EQ(bomb->get_header_value("Content-Encoding"), "gzip");
    // 2 MiB of zeros arrive in under 4 KiB.
    EXPECT_LT(bomb->body.size(), 4096u);
    EXPECT_EQ(gunzippedZeros(bomb->body), 2097152);
    ASSERT_TRUE(client.Post("/__sim/faults",
                            R"({"path":"/webapp/devices","kind":"oversize","sizeBytes":100001,)"
                            R"("chunked":true,"count":1})",
                            "application/json"));
    auto oversize = client.Get("/webapp/devices");
    ASSERT_TRUE(oversize);
    EXPECT_EQ(oversize->status, 200);
    // A chunked reply carries no Content-Length header, yet the body is still exactly sizeBytes of
    // valid JSON.
    EXPECT_FALSE(oversize->has_header("Content-Length"));
    EXPECT_EQ(oversize->body.size(), 100001u);
    EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(oversize->body)).isArray());

    // DELETE clears the request log.
    ASSERT_TRUE(client.Delete("/__sim/requests"));
    auto empty = client.Get("/__sim/requests");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->body, "[]");
}

} // namespace
