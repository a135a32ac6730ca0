// Wendrel against Debian's ngtcp2 examples on loopback, one run:
//   download: gtlsclient <- gtlsserver  vs  Wendrel client <- Wendrel server (one stream)
//   upload:   gtlsclient -m POST -d FILE to gtlsserver  vs  to a Wendrel server
//   handshakes per second: N gtlsclient runs against either server; the Wendrel client in
//   process, sequential and 16 at once, against either server
// Prints MB/s, CPU seconds per GiB (the process's own plus its children's) and the ratios
// (Wendrel / reference; the throughput goal is >= 1.0).
//
//   bench_wendrel [--bytes N] [--handshakes N]     (defaults: 1 GiB, 200)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/WendrelApi.h"

extern char **environ;
using namespace wendrel;

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu(int who)
{
    rusage ru{};
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
double cpuAll() { return cpu(RUSAGE_SELF) + cpu(RUSAGE_CHILDREN); }

std::string program(const char *name)
{
    for (const char *dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/"}) {
        std::string p = std::string(dir) + name;
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return {};
}

pid_t spawn(const std::vector<std::string> &args, const std::string &log)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits at most seconds; kills the child when it overstays. True when it exited by itself.
bool reap(pid_t pid, double seconds)
{
    const double end = now() + seconds;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return true;
        if (now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (!reap(pid, 3))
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

struct Result {
    double seconds = 0, cpu = 0;
};

struct Dir {
    std::string path;
    Dir()
    {
        char t[] = "/tmp/bench-wendrel-XXXXXX";
        path = mkdtemp(t);
        const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                                path + "/key.pem -out " + path + "/cert.pem -days 2 -subj /CN=localhost >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "openssl failed\n");
    }
    ~Dir() { (void)!std::system(("rm -rf " + path).c_str()); }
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

// An HTTP/3-enough Wendrel server: answers every request stream with 200; for a download
// (a stream opened by a Wendrel client with ALPN "wendrel") it sends `download` bytes.
struct WServer {
    WendrelServer *server = nullptr;
    uint16_t port = 0;
    uint64_t download = 0;
    WServer(const Dir &d, const char *alpn, uint64_t downloadBytes) : download(downloadBytes)
    {
        WendrelApi::CreateServer(&server);
        server->SetOnAccept([this](WendrelSession *s) {
            s->SetOnStreamStart([this](WendrelStreamChannel *ch) {
                if (ch->GetIsUnidirectional())
                    return;
                auto started = std::make_shared<bool>(false);
                ch->SetOnRead([this, ch, started](const uint8_t *, uint32_t) {
                    if (*started)
                        return;
                    *started = true;
                    if (!download) {
                        const uint8_t answer[] = {0x01, 0x03, 0x00, 0x00, 0xd9};
                        ch->Send(answer, sizeof answer, QUIC_SEND_FLAG_FIN);
                        return;
                    }
                    // Keep 8 MiB queued; each completed send queues the next.
                    auto left = std::make_shared<uint64_t>(download);
                    auto chunk = std::make_shared<std::vector<uint8_t>>(1 << 20, 0x5a);
                    auto pump = std::make_shared<std::function<void()>>();
                    *pump = [ch, left, chunk] {
                        if (!*left)
                            return;
                        const uint32_t n = uint32_t(std::min<uint64_t>(*left, chunk->size()));
                        *left -= n;
                        ch->Send(chunk->data(), n, *left ? QUIC_SEND_FLAG_NONE : QUIC_SEND_FLAG_FIN);
                    };
                    ch->SetOnWritable([pump] { (*pump)(); });
                    for (int i = 0; i < 8; ++i)
                        (*pump)();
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
        if (server->Start(a, c, alpn, s) != 0)
            std::fprintf(stderr, "Wendrel server did not start\n");
    }
    ~WServer() { WendrelApi::DestroyServer(&server); }
};

// One Wendrel client connection; `download`: read one stream to its end.
bool wendrelClient(uint16_t port, const char *alpn, bool download, uint64_t *bytes = nullptr)
{
    WendrelClient *c = nullptr;
    if (WendrelApi::CreateClient(&c) != 0)
        return false;
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::atomic<uint64_t> got{0};
    c->SetOnStreamShutdown([&](WendrelStreamChannel *) {
        std::lock_guard<std::mutex> lk(mu);
        ended = true;
        cv.notify_all();
    });
    WendrelAddr a{};
    a.family = QUIC_ADDRESS_FAMILY_INET;
    std::strcpy(a.host, "127.0.0.1");
    a.port = port;
    WendrelCredentialConfig cred{};
    cred.flags = QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION;
    WendrelSettings s;
    s.SetPeerUnidiStreamCount(3).SetConnFlowControlWindow(64u << 20);
    bool ok = c->Connect(a, cred, alpn, s) == 0 && c->GetConnChannel()->WaitForConnectionComplete(10000) &&
              c->GetConnChannel()->GetIsConnected();
    if (ok && download) {
        WendrelStreamChannel *ch = c->NewClientStream(QUIC_STREAM_OPEN_FLAG_NONE);
        ch->SetOnRead([&](const uint8_t *, uint32_t n) { got += n; });
        // No FIN: a peer's FIN ends our direction of the stream too, and the answer is long.
        // The server's FIN ends the client's direction in turn.
        const uint8_t req = 1;
        ch->Send(&req, 1, QUIC_SEND_FLAG_NONE);
        std::unique_lock<std::mutex> lk(mu);
        ok = cv.wait_for(lk, std::chrono::minutes(5), [&] { return ended; });
        if (bytes)
            *bytes = got.load();
    }
    c->Shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT);
    c->GetConnChannel()->WaitForShutdownComplete(5000);
    WendrelApi::DestoryClient(&c);
    return ok;
}

void line(const char *what, const Result &ref, const Result &w, uint64_t bytes)
{
    const double mb = bytes / 1e6, gib = bytes / double(1ull << 30);
    std::printf("%-34s reference %8.1f MB/s %6.2f CPU s/GiB | Wendrel %8.1f MB/s %6.2f CPU s/GiB | ratio %.2f\n", what,
                mb / ref.seconds, ref.cpu / gib, mb / w.seconds, w.cpu / gib, ref.seconds / w.seconds);
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t bytes = 1ull << 30;
    int handshakes = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--bytes"))
            bytes = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--handshakes"))
            handshakes = std::atoi(argv[i + 1]);
    }
    if (program("gtlsserver").empty() || program("gtlsclient").empty()) {
        std::fprintf(stderr, "needs ngtcp2-server and ngtcp2-client\n");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    if (WendrelApi::Init() != 0)
        return 1;
    Dir dir;
    const std::string gc = program("gtlsclient");

    // Download.
    Result refDown, wDown;
    {
        const uint16_t port = freePort();
        double c0 = cpuAll(), t0 = now();
        pid_t server = startGtlsServer(dir, port);
        t0 = now();
        pid_t client = spawn({gc, "-q", "--exit-on-all-streams-close", "--max-data=67108864", "127.0.0.1",
                              std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + "/" +
                                                        std::to_string(bytes)},
                             dir.path + "/down.log");
        reap(client, 600);
        refDown.seconds = now() - t0;
        stop(server);
        refDown.cpu = cpuAll() - c0;
    }
    {
        WServer server(dir, "wendrel", bytes);
        const double c0 = cpuAll(), t0 = now();
        uint64_t got = 0;
        if (!wendrelClient(server.port, "wendrel", true, &got) || got != bytes)
            std::fprintf(stderr, "Wendrel download got %llu bytes\n", (unsigned long long)got);
        wDown.seconds = now() - t0;
        wDown.cpu = cpuAll() - c0;
    }
    line("download, one stream", refDown, wDown, bytes);

    // Upload of a file of zeros (sparse on disk).
    const std::string up = dir.path + "/up.bin";
    {
        int fd = open(up.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        (void)!ftruncate(fd, off_t(bytes));
        close(fd);
    }
    auto upload = [&](uint16_t port) {
        Result r;
        const double c0 = cpuAll(), t0 = now();
        pid_t client = spawn({gc, "-q", "--exit-on-all-streams-close", "-m", "POST", "-d", up, "127.0.0.1",
                              std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + "/1"},
                             dir.path + "/up.log");
        reap(client, 600);
        r.seconds = now() - t0;
        r.cpu = cpuAll() - c0;
        return r;
    };
    Result refUp, wUp;
    {
        const uint16_t port = freePort();
        pid_t server = startGtlsServer(dir, port);
        const double c0 = cpuAll();
        refUp = upload(port);
        stop(server);
        refUp.cpu = cpuAll() - c0;
    }
    {
        WServer server(dir, "h3", 0);
        wUp = upload(server.port);
    }
    line("upload by gtlsclient (server side)", refUp, wUp, bytes);

    // Handshakes per second.
    auto gtlsRuns = [&](uint16_t port) {
        const double t0 = now();
        for (int i = 0; i < handshakes; ++i) {
            pid_t c = spawn({gc, "-q", "--exit-on-all-streams-close", "--timeout=1s", "127.0.0.1",
                             std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + "/"},
                            dir.path + "/hs.log");
            reap(c, 10);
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
                    if (!wendrelClient(port, "h3", false))
                        ++failed;
            });
        for (auto &t : threads)
            t.join();
        if (failed)
            std::fprintf(stderr, "%d Wendrel handshakes failed\n", failed.load());
        return handshakes / (now() - t0);
    };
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
        WServer server(dir, "h3", 0);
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
    WendrelApi::CleanUp();
    return 0;
}
