// A host program of the exit tests: it ends in the way its first argument names, mostly
// without CleanUp, after printing "probe: <way> done" to stdout (buffered when stdout is a
// file: lost if the process aborts at exit). Exit status 0 unless a step failed (3).
//   wendrel_exit_probe <way> <cert.pem> <key.pem>
// ways:
//   init          Init, return
//   cleanup       Init, CleanUp, return
//   reinit        Init, CleanUp, Init, a client connected to a server and both destroyed, return
//   client        a client connected to a server by host name and both destroyed, return
//   live          a client connected to a server, both left alive, return
//   hook-exit     exit(0) from the client's connected hook, on the library's worker thread
//   fork-cleanup  a client connected to a server; a forked child calls CleanUp and _exit
//                 (status 0 when the library then reports itself not started); the probe
//                 waits for the child, fails unless it ended with status 0, and returns
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "WendrelTestSupport.h"
#include "include/WendrelApi.h"

using namespace wendrel;

namespace {

int fail(const char *step)
{
    std::printf("probe: %s failed\n", step);
    return 3;
}

WendrelAddr addr(QUIC_ADDRESS_FAMILY family, const char *host, uint16_t port)
{
    WendrelAddr a{};
    a.family = family;
    std::strncpy(a.host, host, sizeof a.host - 1);
    a.port = port;
    return a;
}

// A server on a free port of the wildcard IPv4 address and a client connected to it
// (by name when `host` is not numeric: through the resolver thread).
struct Pair {
    WendrelServer *server = nullptr;
    WendrelClient *client = nullptr;
    const char *failed = nullptr;

    Pair(const char *cert, const char *key, const char *host, std::function<void()> onConnected = nullptr)
    {
        if (WendrelApi::CreateServer(&server) != 0) {
            failed = "CreateServer";
            return;
        }
        WendrelCredentialConfig sc{};
        sc.type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE;
        sc.certificate = cert;
        sc.private_key_file = key;
        // A port that was free a moment ago may be taken by another test before the bind
        // (-10): another one then.
        uint16_t port = 0;
        int started = -10;
        for (int attempt = 0; attempt < 20 && started == -10; ++attempt) {
            port = wendrel_test::freeUdpPort("127.0.0.1");
            started = server->Start(addr(QUIC_ADDRESS_FAMILY_INET, "", port), sc, nullptr, WendrelSettings());
        }
        if (started != 0) {
            failed = "Start";
            return;
        }
        if (WendrelApi::CreateClient(&client) != 0) {
            failed = "CreateClient";
            return;
        }
        if (onConnected)
            client->SetOnConnected(std::move(onConnected));
        WendrelCredentialConfig cc{};
        cc.type = QUIC_CREDENTIAL_TYPE_NONE;
        cc.flags = QUIC_CREDENTIAL_FLAG_CLIENT;
        cc.skip_validation = 1;
        if (client->Connect(addr(QUIC_ADDRESS_FAMILY_INET, host, port), cc, nullptr, WendrelSettings()) != 0)
            failed = "Connect";
        else if (!client->GetConnChannel()->WaitForConnectionComplete(20000))
            failed = "handshake";
    }

    void destroy()
    {
        WendrelApi::DestoryClient(&client);
        WendrelApi::DestroyServer(&server);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const std::string way = argv[1];
    const char *cert = argv[2];
    const char *key = argv[3];
    if (WendrelApi::Init() != 0)
        return fail("Init");
    if (way == "cleanup" || way == "reinit") {
        WendrelApi::CleanUp();
        if (way == "reinit" && WendrelApi::Init() != 0)
            return fail("second Init");
    }
    if (way == "reinit" || way == "client" || way == "live") {
        // Kept where a leak checker sees it when the program leaves it alive.
        static Pair *pair = nullptr;
        pair = new Pair(cert, key, way == "client" ? "localhost" : "127.0.0.1");
        if (pair->failed)
            return fail(pair->failed);
        if (way != "live") {
            pair->destroy();
            delete pair;
            pair = nullptr;
        }
    } else if (way == "hook-exit") {
        std::printf("probe: %s done\n", way.c_str());
        std::mutex mu;
        std::condition_variable cv;
        Pair pair(cert, key, "127.0.0.1", [] { std::exit(0); });
        // The hook ends the process; this thread only waits, boundedly.
        std::unique_lock<std::mutex> lk(mu);
        cv.wait_for(lk, std::chrono::seconds(20));
        return fail("exit from the hook");
    } else if (way == "fork-cleanup") {
        // The workers and the resolver run, and a connection is live on one of them.
        static Pair *pair = nullptr;
        pair = new Pair(cert, key, "127.0.0.1");
        if (pair->failed)
            return fail(pair->failed);
        wendrel_test::Child child([] {
            WendrelApi::CleanUp();
            WendrelClient *client = nullptr;
            return WendrelApi::CreateClient(&client) == -4 && !client ? 0 : 4;
        });
        int status = 0;
        if (!child.wait(20000, &status))
            return fail("forked child still running");
        if (WIFSIGNALED(status)) {
            std::printf("probe: forked child ended by signal %d\n", WTERMSIG(status));
            return 3;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return fail("forked child's status");
        pair->destroy();
        delete pair;
        pair = nullptr;
    } else if (way != "init" && way != "cleanup") {
        return 2;
    }
    std::printf("probe: %s done\n", way.c_str());
    return 0;
}
