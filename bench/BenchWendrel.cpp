// Wendrel against Debian's ngtcp2 example programs on loopback, like for like: the same
// bytes (default 100 MB) over one stream, one program swapped at a time.
//   download: gtlsclient fetching from gtlsserver (reference) | from a Wendrel server
//   upload:   gtlsclient posting to a Wendrel server (reference) | a Wendrel client doing so
//   handshakes per second: gtlsclient runs against either server; the Wendrel client in
//   process, sequential and 16 at once, against either server
// The transfers run in rounds that alternate which side goes first; each line prints the
// median MB/s of either side and the median of the per-round ratios (Wendrel's speed over
// the reference's; the goal is >= 0.95).
//
//   bench_wendrel [--bytes N] [--rounds N] [--handshakes N]   (defaults: 100 MB, 7, 200)
//
// The example programs run as children that end with the bench (bench/BenchChild.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <functional>

#include "bench/BenchSupport.h"
#include "include/WendrelApi.h"

using namespace wendrel;

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string program(const char *name)
{
    for (const char *dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/"}) {
        std::string p = std::string(dir) + name;
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return {};
}

// Starts a child (bench::startChild) with its standard output and error in the log file.
pid_t spawn(const std::vector<std::string> &args, const std::string &log)
{
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    const pid_t pid = bench::startChild(args, fd, fd);
    close(fd);
    return pid;
}

void stop(pid_t pid)
{
    if (pid > 0 && !bench::stopChild(pid, 3000))
        std::fprintf(stderr, "a server had to be killed\n");
}

uint16_t freePort()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), len);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

struct Dir {
    std::string path;
    Dir()
    {
        char t[] = "/tmp/bench-wendrel-XXXXXX";
        path = mkdtemp(t);
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (bench::runChild({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-keyout", key(), "-out", cert(), "-days", "2", "-subj", "/CN=localhost"},
                            quiet, quiet) != 0)
            std::fprintf(stderr, "openssl failed\n");
        close(quiet);
    }
    ~Dir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string cert() const { return path + "/cert.pem"; }
    std::string key() const { return path + "/key.pem"; }
};

pid_t startGtlsServer(const Dir &d, uint16_t port)
{
    pid_t pid = spawn({program("gtlsserver"), "-q", "--max-dyn-length=4G", "-d", d.path, "127.0.0.1",
                       std::to_string(port), d.key(), d.cert()},
                      d.path + "/server.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // binding
    return pid;
}

// HTTP/3 framing, as much as the bench needs: a frame is a varint type, a varint length
// and the payload. The server reads none of the QPACK fields.
size_t putVarint(uint8_t *out, uint64_t v)
{
    if (v < 64) {
        out[0] = uint8_t(v);
        return 1;
    }
    if (v < 16384) {
        out[0] = uint8_t(0x40 | (v >> 8));
        out[1] = uint8_t(v);
        return 2;
    }
    if (v < 1073741824) {
        for (int i = 0; i < 4; ++i)
            out[i] = uint8_t(v >> (24 - 8 * i));
        out[0] |= 0x80;
        return 4;
    }
    for (int i = 0; i < 8; ++i)
        out[i] = uint8_t(v >> (56 - 8 * i));
    out[0] |= 0xc0;
    return 8;
}

// HEADERS of ":status 200" (QPACK: no dynamic table, static entry 25).
const uint8_t kStatus200[] = {0x01, 0x03, 0x00, 0x00, 0xd9};

// Counts the payload of the DATA frames of a request stream as its bytes arrive.
class BodyCounter {
public:
    // The bytes of the body seen so far.
    uint64_t feed(const uint8_t *p, size_t n)
    {
        while (n) {
            if (left_) {  // inside a frame's payload
                const size_t take = size_t(std::min<uint64_t>(left_, n));
                if (type_ == 0)
                    body_ += take;
                left_ -= take;
                p += take;
                n -= take;
                continue;
            }
            // A varint: the first byte gives its length.
            if (!need_) {
                need_ = size_t(1) << (p[0] >> 6);
                value_ = p[0] & 0x3f;
                ++p;
                --n;
            } else {
                value_ = (value_ << 8) | *p++;
                --n;
            }
            if (--need_ == 0) {
                if (!haveType_) {
                    type_ = value_;
                    haveType_ = true;
                } else {
                    left_ = value_;
                    haveType_ = false;
                }
            }
        }
        return body_;
    }

private:
    size_t need_ = 0;
    uint64_t value_ = 0, type_ = 0, left_ = 0, body_ = 0;
    bool haveType_ = false;
};

// A Wendrel server that speaks enough HTTP/3 (ALPN "h3") for gtlsclient: a request whose path
// is a number of bytes is answered with that many bytes; a request with a body is answered
// once the whole body has arrived. The answer's bytes are one shared buffer sent without a
// copy.
struct WServer {
    WendrelServer *server = nullptr;
    uint16_t port = 0;
    uint64_t download = 0;    // bytes answered to a GET
    uint64_t uploadBody = 0;  // a request carries this many body bytes (0: none)
    std::vector<uint8_t> chunk = std::vector<uint8_t>(1 << 20, 0x5a);

    struct Request {
        BodyCounter counter;
        bool answered = false;
        uint8_t head[32];
        std::vector<QUIC_BUFFER> buffers;
    };

    void answer(WendrelStreamChannel *ch, Request &r)
    {
        r.answered = true;
        size_t n = 0;
        std::memcpy(r.head, kStatus200, sizeof kStatus200);
        n = sizeof kStatus200;
        if (download) {
            r.head[n++] = 0x00;  // DATA
            n += putVarint(r.head + n, download);
        }
        r.buffers.push_back({uint32_t(n), r.head});
        for (uint64_t left = download; left;) {
            const uint32_t take = uint32_t(std::min<uint64_t>(left, chunk.size()));
            r.buffers.push_back({take, chunk.data()});
            left -= take;
        }
        WendrelSendBuffer record{uint32_t(r.buffers.size()), r.buffers.data()};
        ch->Send(&record, QUIC_SEND_FLAG_FIN);
    }

    WServer(const Dir &d, uint64_t downloadBytes, uint64_t uploadBytes) : download(downloadBytes), uploadBody(uploadBytes)
    {
        WendrelApi::CreateServer(&server);
        server->SetOnAccept([this](WendrelSession *s) {
            s->SetOnStreamStart([this](WendrelStreamChannel *ch) {
                if (ch->GetIsUnidirectional())
                    return;  // the client's control and QPACK streams: read and dropped
                auto r = std::make_shared<Request>();
                ch->SetOnRead([this, ch, r](const uint8_t *p, uint32_t n) {
                    // A GET comes with its end; the library ends our direction right
                    // after this hook, so the whole answer is queued here.
                    if (!r->answered && r->counter.feed(p, n) >= uploadBody)
                        answer(ch, *r);
                });
            });
        });
        WendrelSettings s;
        s.SetPeerBidiStreamCount(100).SetPeerUnidiStreamCount(100).SetConnFlowControlWindow(64u << 20);
        WendrelCredentialConfig c{};
        c.type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE;
        const std::string cert = d.cert(), key = d.key();
        c.certificate = cert.c_str();
        c.private_key_file = key.c_str();
        WendrelAddr a{};
        a.family = QUIC_ADDRESS_FAMILY_INET;
        port = a.port = freePort();
        if (server->Start(a, c, "h3", s) != 0)
            std::fprintf(stderr, "Wendrel server did not start\n");
    }
    ~WServer() { WendrelApi::DestroyServer(&server); }
};

WendrelClient *connectClient(uint16_t port)
{
    WendrelClient *c = nullptr;
    if (WendrelApi::CreateClient(&c) != 0) {
        WendrelApi::DestoryClient(&c);
        return nullptr;
    }
    WendrelAddr a{};
    a.family = QUIC_ADDRESS_FAMILY_INET;
    std::strcpy(a.host, "127.0.0.1");
    a.port = port;
    WendrelCredentialConfig cred{};
    cred.flags = QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION;
    WendrelSettings s;
    s.SetPeerUnidiStreamCount(3).SetConnFlowControlWindow(64u << 20);
    if (c->Connect(a, cred, "h3", s) != 0 || !c->GetConnChannel()->WaitForConnectionComplete(10000) ||
        !c->GetConnChannel()->GetIsConnected()) {
        WendrelApi::DestoryClient(&c);
        return nullptr;
    }
    return c;
}

void closeClient(WendrelClient *c)
{
    c->Shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE);
    c->GetConnChannel()->WaitForShutdownComplete(5000);
    WendrelApi::DestoryClient(&c);
}

// A Wendrel client's handshake and minimal request ("/"), as gtlsclient's runs do.
bool wendrelHandshake(uint16_t port)
{
    WendrelClient *c = connectClient(port);
    if (!c)
        return false;
    closeClient(c);
    return true;
}

// A Wendrel client posting `bytes` on one stream, as gtlsclient -m POST -d does: HEADERS,
// one DATA frame, FIN; done when the server's answer has ended the stream. The body is one
// shared buffer sent without a copy.
bool wendrelUpload(uint16_t port, uint64_t bytes, const std::vector<uint8_t> &chunk)
{
    WendrelClient *c = connectClient(port);
    if (!c)
        return false;
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    c->SetOnStreamShutdown([&](WendrelStreamChannel *) {
        std::lock_guard<std::mutex> lk(mu);
        ended = true;
        cv.notify_all();
    });
    WendrelStreamChannel *ch = c->NewClientStream(QUIC_STREAM_OPEN_FLAG_NONE);
    // ":method POST" (static 20), ":scheme https" (23), ":path /" (1), ":authority" literal.
    uint8_t head[64] = {0x01, 0x00, 0x00, 0x00, 0xd4, 0xd7, 0xc1, 0x50, 0x09};
    size_t n = 9;
    std::memcpy(head + n, "127.0.0.1", 9);
    n += 9;
    head[1] = uint8_t(n - 2);
    head[n++] = 0x00;  // DATA
    n += putVarint(head + n, bytes);
    std::vector<QUIC_BUFFER> buffers{{uint32_t(n), head}};
    for (uint64_t left = bytes; left;) {
        const uint32_t take = uint32_t(std::min<uint64_t>(left, chunk.size()));
        buffers.push_back({take, const_cast<uint8_t *>(chunk.data())});
        left -= take;
    }
    WendrelSendBuffer record{uint32_t(buffers.size()), buffers.data()};
    bool ok = ch && ch->Send(&record, QUIC_SEND_FLAG_FIN) == 0;
    if (ok) {
        std::unique_lock<std::mutex> lk(mu);
        ok = cv.wait_for(lk, std::chrono::minutes(5), [&] { return ended; });
    }
    closeClient(c);
    return ok;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

// Runs the two sides `rounds` times, alternating which goes first; prints the medians.
void compare(const char *what, const char *refName, const char *oursName, uint64_t bytes, int rounds,
             const std::function<double()> &reference, const std::function<double()> &ours)
{
    std::vector<double> ref, our, ratio;
    for (int i = 0; i < rounds; ++i) {
        double r, o;
        if (i % 2 == 0) {
            r = reference();
            o = ours();
        } else {
            o = ours();
            r = reference();
        }
        ref.push_back(bytes / 1e6 / r);
        our.push_back(bytes / 1e6 / o);
        ratio.push_back(r / o);
    }
    std::printf("%-10s %-28s %8.1f MB/s | %-28s %8.1f MB/s | median ratio %.2f\n", what, refName, median(ref),
                oursName, median(our), median(ratio));
    bench::flushOutput();
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t bytes = 100000000;
    int rounds = 7;
    int handshakes = 200;
    bench::parseOptions(
        argc, argv,
        "Wendrel against Debian's ngtcp2 example programs (gtlsclient, gtlsserver) on loopback:\n"
        "download and upload rates over one stream and handshakes per second, each side's\n"
        "median and the median of the per-round ratios.",
        {{"--bytes", "N", "bytes moved over the one stream (100000000)", bench::countValue(&bytes)},
         {"--rounds", "N", "rounds of each transfer, alternating which side goes first (7)",
          bench::intValue(&rounds, 1)},
         {"--handshakes", "N", "handshakes per measure; 0 leaves them out (200)", bench::intValue(&handshakes, 0)}});
    if (program("gtlsserver").empty() || program("gtlsclient").empty()) {
        std::fprintf(stderr, "needs ngtcp2-server and ngtcp2-client\n");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    if (WendrelApi::Init() != 0)
        return 1;
    Dir dir;
    const std::string gc = program("gtlsclient");
    const std::string window = "--max-data=67108864";

    // gtlsclient runs until every stream it opened has closed; seconds from spawn to exit.
    auto gtlsclient = [&](uint16_t port, const std::vector<std::string> &extra, const std::string &path) {
        std::vector<std::string> args{gc, "-q", "--exit-on-all-streams-close", window};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("127.0.0.1");
        args.push_back(std::to_string(port));
        args.push_back("https://127.0.0.1:" + std::to_string(port) + path);
        const double t0 = now();
        pid_t client = spawn(args, dir.path + "/client.log");
        if (!bench::waitChild(client, 600000))
            std::fprintf(stderr, "gtlsclient had to be killed\n");
        return now() - t0;
    };

    std::printf("%llu bytes over one stream, %d rounds (machine shared with other work: ratios only)\n",
                (unsigned long long)bytes, rounds);
    // Download: the server's role is swapped.
    {
        const uint16_t port = freePort();
        pid_t server = startGtlsServer(dir, port);
        WServer ours(dir, bytes, 0);
        const std::string path = "/" + std::to_string(bytes);
        compare("download", "gtlsclient <- gtlsserver", "gtlsclient <- Wendrel server", bytes, rounds,
                [&] { return gtlsclient(port, {}, path); }, [&] { return gtlsclient(ours.port, {}, path); });
        stop(server);
    }
    // Upload: the client's role is swapped.
    {
        const std::string up = dir.path + "/up.bin";
        int fd = open(up.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        (void)!ftruncate(fd, off_t(bytes));  // zeros, sparse on disk
        close(fd);
        WServer server(dir, 0, bytes);
        const std::vector<uint8_t> chunk(1 << 20, 0);
        compare("upload", "gtlsclient -> Wendrel server", "Wendrel client -> Wendrel server", bytes, rounds,
                [&] { return gtlsclient(server.port, {"-m", "POST", "-d", up}, "/"); },
                [&] {
                    const double t0 = now();
                    if (!wendrelUpload(server.port, bytes, chunk))
                        std::fprintf(stderr, "Wendrel upload failed\n");
                    return now() - t0;
                });
    }

    // Handshakes per second.
    auto gtlsRuns = [&](uint16_t port) {
        const double t0 = now();
        for (int i = 0; i < handshakes; ++i) {
            pid_t c = spawn({gc, "-q", "--exit-on-all-streams-close", "--timeout=1s", "127.0.0.1",
                             std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + "/"},
                            dir.path + "/hs.log");
            bench::waitChild(c, 10000);
        }
        return handshakes / (now() - t0);
    };
    auto wendrelRuns = [&](uint16_t port, int parallel) {
        const double t0 = now();
        std::atomic<int> next{0}, failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < parallel; ++t)
            threads.emplace_back([&] {
                while (next.fetch_add(1) < handshakes)
                    if (!wendrelHandshake(port))
                        ++failed;
            });
        for (auto &t : threads)
            t.join();
        if (failed)
            std::fprintf(stderr, "%d Wendrel handshakes failed\n", failed.load());
        return handshakes / (now() - t0);
    };
    if (handshakes > 0) {
        double gtlsToGtls, gtlsToW, wToGtls1, wToW1, wToGtls16, wToW16;
        {
            const uint16_t port = freePort();
            pid_t server = startGtlsServer(dir, port);
            gtlsToGtls = gtlsRuns(port);
            wToGtls1 = wendrelRuns(port, 1);
            wToGtls16 = wendrelRuns(port, 16);
            stop(server);
        }
        {
            WServer server(dir, 0, 0);
            gtlsToW = gtlsRuns(server.port);
            wToW1 = wendrelRuns(server.port, 1);
            wToW16 = wendrelRuns(server.port, 16);
        }
        std::printf("handshakes/s, %d gtlsclient runs:        gtlsserver %7.1f | Wendrel server %7.1f | ratio %.2f\n",
                    handshakes, gtlsToGtls, gtlsToW, gtlsToW / gtlsToGtls);
        std::printf("handshakes/s, Wendrel client sequential: gtlsserver %7.1f | Wendrel server %7.1f | ratio %.2f\n",
                    wToGtls1, wToW1, wToW1 / wToGtls1);
        std::printf("handshakes/s, Wendrel client 16 at once: gtlsserver %7.1f | Wendrel server %7.1f | ratio %.2f\n",
                    wToGtls16, wToW16, wToW16 / wToGtls16);
    }
    WendrelApi::CleanUp();
    return 0;
}
