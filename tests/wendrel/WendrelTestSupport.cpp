/*
 * Test helpers built on plain Linux sockets, processes and /proc. Scratch makes a temporary folder
 * and runs the openssl command line to fill it with a key and a self-signed certificate. Port
 * helpers let the kernel pick a free port, or read /proc/net/udp*, /proc/self/fd and socket
 * options to see what is bound and how much receive buffer a datagram costs. Child forks and stops
 * a process. Relay runs a thread that forwards datagrams between one client and a loopback server,
 * applying the drop, loss, delay and rebind settings that test threads set through atomics and
 * mutex_.
 */
#include "WendrelTestSupport.h"
#include "tests/EndWithParent.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wendrel_test {

Scratch::Scratch()
{
    // mkdtemp replaces the six X's in place, so tmpl then holds the created path; on failure dir_
    // stays empty, ok_ stays false and the destructor removes nothing.
    char tmpl[] = "/tmp/wendrel-test-XXXXXX";
    if (!mkdtemp(tmpl))
        return;
    dir_ = tmpl;
    // Paths are single-quoted for the shell and all output is discarded, so ok_ only records
    // whether the command exited with status 0.
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                            key() + "' -out '" + cert() +
                            "' -days 30 -subj /CN=localhost "
                            "-addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1 >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
}

Scratch::~Scratch()
{
    // Only a folder the constructor actually created is removed.
    if (!dir_.empty()) {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!std::system(cmd.c_str());
    }
}

uint16_t freeUdpPort(const std::string &host)
{
    const bool v6 = host.find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    // ss has a zero port, so the kernel picks one and getsockname reads it back; closing the
    // socket frees the port, but nothing reserves it afterwards.
    bind(fd, reinterpret_cast<sockaddr *>(&ss), len);
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                             : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    close(fd);
    return port;
}

// Lines look like "0: 0100007F:1151 ..."; the port is upper-case hex, so port 4433 gives the
// needle ":1151 ". The appended space makes it match only at the end of the local field, and the
// address part holds no colon.
static bool portListed(const char *file, uint16_t port)
{
    std::ifstream in(file);
    std::string line;
    char needle[16];
    std::snprintf(needle, sizeof needle, ":%04X ", port);
    // The first line is the column header.
    std::getline(in, line);
    while (std::getline(in, line)) {
        // "sl local_address rem_address ...": the port follows the local address.
        std::istringstream ls(line);
        std::string sl, local;
        ls >> sl >> local;
        if ((local + " ").find(needle) != std::string::npos)
            return true;
    }
    return false;
}

bool waitUdpBound(uint16_t port, int timeoutMs)
{
    // The deadline is scaled; both tables are checked every 10 ms, so an IPv4 or an IPv6 socket
    // satisfies the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(halvextest::scaledMs(timeoutMs));
    while (std::chrono::steady_clock::now() < end) {
        if (portListed("/proc/net/udp", port) || portListed("/proc/net/udp6", port))
            return true;
        usleep(10000);
    }
    return false;
}

int udpReceiveBufferOfPort(uint16_t port)
{
    // Each entry of /proc/self/fd is one of this process's descriptors; "." and ".." and the
    // directory's own descriptor are skipped by the next check.
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int size = -1;
    while (dirent *entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == dirfd(dir))
            continue;
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM)
            continue;
        sockaddr_storage local{};
        len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0)
            continue;
        uint16_t bound = 0;
        if (local.ss_family == AF_INET)
            bound = ntohs(reinterpret_cast<sockaddr_in *>(&local)->sin_port);
        else if (local.ss_family == AF_INET6)
            bound = ntohs(reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port);
        // The loop breaks on the first datagram socket bound to port whose SO_RCVBUF could be
        // read; any other entry resets size, so -1 comes back when none matched.
        len = sizeof size;
        if (bound == port && getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0)
            break;
        size = -1;
    }
    closedir(dir);
    return size;
}

// A receiver is bound to a kernel-chosen loopback port and one zero-filled datagram is sent to it.
// After it arrives, SK_MEMINFO_RMEM_ALLOC gives the memory charged to the receive queue, which
// includes overhead beyond the payload bytes.
int loopbackDatagramCharge(size_t bytes, int timeoutMs)
{
    const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int charge = -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t atLen = sizeof at;
    const std::vector<char> datagram(bytes, 0);
    // Each step runs only if the previous one succeeded, so any failure leaves charge at -1;
    // timeoutMs is used unscaled here.
    if (rx >= 0 && tx >= 0 && bind(rx, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 &&
        getsockname(rx, reinterpret_cast<sockaddr *>(&at), &atLen) == 0 &&
        sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&at), sizeof at) ==
            ssize_t(bytes)) {
        pollfd pfd{rx, POLLIN, 0};
        uint32_t meminfo[SK_MEMINFO_VARS] = {};
        socklen_t len = sizeof meminfo;
        if (poll(&pfd, 1, timeoutMs) == 1 && getsockopt(rx, SOL_SOCKET, SO_MEMINFO, meminfo, &len) == 0)
            charge = int(meminfo[SK_MEMINFO_RMEM_ALLOC]);
    }
    // Only descriptors that were opened are closed.
    if (rx >= 0)
        close(rx);
    if (tx >= 0)
        close(tx);
    return charge;
}

Child::Child(const std::vector<std::string> &argv, const std::string &outputFile) : outputFile_(outputFile)
{
    // The parent's pid is taken before fork so the child can hand it to halvextest::endWithParent.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        halvextest::endWithParent(parent);
        // The file is created or truncated with mode 0600. If it cannot be opened, the child keeps
        // the parent's stdout and stderr.
        int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // argv must not be empty: args[0] is the program that execvp looks up on PATH.
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if exec failed. _exit skips exit handlers and stdio flushing of buffers
        // copied from the parent.
        _exit(127);
    }
}

Child::Child(const std::function<int()> &body)
{
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        halvextest::endWithParent(parent);
        // A failed fork leaves pid_ negative, so running() is false and wait and stop return at
        // once.
        _exit(body());
    }
}

Child::~Child() { stop(); }

bool Child::wait(int timeoutMs, int *status)
{
    // Also taken once a previous wait reaped the child; *status is then left untouched.
    if (pid_ <= 0)
        return true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(halvextest::scaledMs(timeoutMs));
    for (;;) {
        int st = 0;
        // WNOHANG keeps the loop polling every 5 ms until the scaled deadline instead of blocking.
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            if (status)
                *status = st;
            return true;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        usleep(5000);
    }
}

void Child::stop()
{
    if (pid_ <= 0)
        return;
    // SIGTERM gets a scaled 2000 ms to work before SIGKILL; each wait clears pid_ on success.
    kill(pid_, SIGTERM);
    if (!wait(2000)) {
        kill(pid_, SIGKILL);
        wait(2000);
    }
}

std::string Child::output() const
{
    // For a Child made from a body, outputFile_ is empty, the open fails and an empty string comes
    // back.
    std::ifstream in(outputFile_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Relay::Relay(uint16_t serverPort) : serverPort_(serverPort)
{
    // fd_ faces the client on a kernel-chosen loopback port. upFd_ is connected to the server, so
    // plain send and recv reach only it. The eventfd lets other threads interrupt poll.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    upFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    wakeFd_ = eventfd(0, EFD_NONBLOCK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.sin_port = htons(serverPort_);
    connect(upFd_, reinterpret_cast<sockaddr *>(&s), sizeof s);
    // The thread starts last, once every descriptor it uses exists.
    thread_ = std::thread([this] { run(); });
}

Relay::~Relay()
{
    // quit_ alone would not end a poll with no timeout, so the eventfd write wakes it. The join
    // must come before the closes so the thread never uses a closed descriptor.
    quit_ = true;
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    thread_.join();
    close(fd_);
    close(upFd_);
    close(wakeFd_);
}

void Relay::injectToClient(const std::vector<uint8_t> &datagram)
{
    std::lock_guard<std::mutex> lk(mutex_);
    // Nothing can go out before the first client datagram records client_. Injected datagrams skip
    // the delay and loss rules, and they leave from fd_, the address the client talks to.
    if (clientLen_)
        sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&client_), clientLen_);
}

void Relay::rebind()
{
    // Only a flag is set; the relay thread swaps the socket, so upFd_ never changes under a
    // concurrent send.
    rebind_ = true;
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

std::vector<std::vector<uint8_t>> Relay::serverDatagrams()
{
    std::lock_guard<std::mutex> lk(mutex_);
    return seen_;
}

namespace {

// A QUIC variable-length integer at p (at most end); false when cut short.
bool readVarint(const uint8_t *&p, const uint8_t *end, uint64_t &v)
{
    if (p >= end)
        return false;
    // The top two bits give the length: 0 to 3 select 1, 2, 4 or 8 bytes. For example, 0x40 0x25
    // has length 2 and value 37. p moves only on success.
    const size_t len = size_t(1) << (*p >> 6);
    if (size_t(end - p) < len)
        return false;
    v = *p & 0x3f;
    for (size_t i = 1; i < len; ++i)
        v = (v << 8) | p[i];
    p += len;
    return true;
}

// Whether a UDP payload holds a 1-RTT (short header) packet: first, or after the long header
// packets coalesced before it (their Length fields are not protected).
bool holds1Rtt(const uint8_t *p, size_t n)
{
    // Each long-header packet is skipped: flags, four version bytes, then two length-prefixed
    // connection IDs; 7 bytes is the minimum for that prefix. Type bits 0 mean Initial and 3 mean
    // Retry. Reaching exactly end means no short header was found.
    const uint8_t *end = p + n;
    while (p < end) {
        if ((*p & 0x80) == 0)
            return true;
        const unsigned type = (*p >> 4) & 0x3;
        if (end - p < 7)
            return false;
        p += 5;  // flags, version
        p += 1 + *p;  // destination connection ID
        // The destination connection ID ran past the data, so the source ID's length byte cannot
        // be read.
        if (p >= end)
            return false;
        p += 1 + *p;  // source connection ID
        uint64_t v = 0;
        if (type == 3)
            return false;  // Retry: nothing after it
        if (type == 0 && (!readVarint(p, end, v) || uint64_t(end - p) < v))
            return false;  // the Initial's token
        if (type == 0)
            p += v;
        if (!readVarint(p, end, v) || uint64_t(end - p) < v)
            return false;
        p += v;  // packet number and payload
    }
    return false;
}

}  // namespace

void Relay::pass(bool toServer, const uint8_t *data, size_t n)
{
    const unsigned delay = delayMs_.load();
    // Once anything is held, later datagrams queue too, even with delay 0, so none overtakes an
    // earlier one.
    if (delay || !held_.empty()) {
        held_.push_back(Held{std::chrono::steady_clock::now() + std::chrono::milliseconds(delay), toServer,
                             std::vector<uint8_t>(data, data + n)});
        return;
    }
    if (toServer) {
        send(upFd_, data, n, 0);
        return;
    }
    std::lock_guard<std::mutex> lk(mutex_);
    if (clientLen_)
        sendto(fd_, data, n, 0, reinterpret_cast<sockaddr *>(&client_), clientLen_);
}

void Relay::run()
{
    std::vector<uint8_t> buf(65536);
    while (!quit_) {
        // What the delay held and is due now goes first.
        const auto now = std::chrono::steady_clock::now();
        // Held datagrams go front first; the loop stops at the first one not yet due.
        while (!held_.empty() && held_.front().due <= now) {
            Held &h = held_.front();
            if (h.toServer) {
                send(upFd_, h.data.data(), h.data.size(), 0);
            } else {
                std::lock_guard<std::mutex> lk(mutex_);
                if (clientLen_)
                    sendto(fd_, h.data.data(), h.data.size(), 0, reinterpret_cast<sockaddr *>(&client_), clientLen_);
            }
            held_.pop_front();
        }
        int timeoutMs = -1;
        if (!held_.empty())
            timeoutMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(held_.front().due - now).count()) + 1;
        pollfd fds[3] = {{fd_, POLLIN, 0}, {upFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // A timeout loops back so that due held datagrams are sent.
        if (poll(fds, 3, timeoutMs) <= 0)
            continue;
        if (fds[2].revents & POLLIN) {
            uint64_t v;
            (void)!read(wakeFd_, &v, sizeof v);
        }
        if (rebind_.exchange(false)) {
            // Relay thread only: the old upstream socket goes, a new one takes its place.
            int fresh = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_in srv{};
            srv.sin_family = AF_INET;
            srv.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            srv.sin_port = htons(serverPort_);
            connect(fresh, reinterpret_cast<sockaddr *>(&srv), sizeof srv);
            close(upFd_);
            upFd_ = fresh;
            // Reading is skipped this round; poll reports pending data again on the next pass.
            continue;
        }
        if (fds[0].revents & POLLIN) {
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            ssize_t n;
            // The non-blocking socket is drained until recvfrom fails, and the client address is
            // updated from every datagram.
            while ((n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fromLen)) >= 0) {
                {
                    std::lock_guard<std::mutex> lk(mutex_);
                    client_ = from;
                    clientLen_ = fromLen;
                }
                if (size_t(n) > largestFromClient_.load())
                    largestFromClient_ = size_t(n);
                const unsigned every = lossEvery_.load();
                // With every = 3 the counter values 0 and 3 are dropped, that is, the 1st, 4th,
                // 7th datagram.
                bool lost = every && fromClient_++ % every == 0;  // the first one too
                if (const unsigned oneIn = lossOneIn_.load()) {
                    // Xorshift with shifts 13, 17 and 5; the setters never seed it with 0, which
                    // would stay 0.
                    uint32_t x = lossDraw_.load();
                    x ^= x << 13;
                    x ^= x >> 17;
                    x ^= x << 5;
                    lossDraw_ = x;
                    lost = lost || x % oneIn == 0;
                }
                const bool shortHeader = n > 0 && (buf[0] & 0x80) == 0;
                // dropNext_ is spent only on short-header datagrams that are large enough.
                if (dropNext_.load() && shortHeader && size_t(n) >= dropNextAtLeast_.load()) {
                    --dropNext_;
                    lost = true;
                }
                if (dropNextWith1Rtt_.load() && holds1Rtt(buf.data(), size_t(n))) {
                    --dropNextWith1Rtt_;
                    lost = true;
                }
                {
                    std::lock_guard<std::mutex> lk(mutex_);
                    // Only datagrams that meet the size and short-header conditions use up a
                    // pattern character.
                    if (shortHeader && patternAt_ < pattern_.size() && size_t(n) >= patternAtLeast_)
                        lost = pattern_[patternAt_++] == 'x' || lost;
                }
                const size_t atLeast = dropAtLeast_.load();
                const bool large = atLeast && size_t(n) >= atLeast;
                // All rules are applied first, so a datagram that several rules drop is counted
                // once.
                if (!drop_ && !lost && !large)
                    pass(true, buf.data(), size_t(n));
                else
                    ++droppedFromClient_;
                // recvfrom overwrote fromLen with the address size, so it is reset before the next
                // call.
                fromLen = sizeof from;
            }
        }
        if (fds[1].revents & POLLIN) {
            ssize_t n;
            while ((n = recv(upFd_, buf.data(), buf.size(), 0)) >= 0) {
                bool lost = false;
                if (const unsigned oneIn = lossToClientOneIn_.load()) {
                    uint32_t x = lossToClientDraw_.load();
                    x ^= x << 13;
                    x ^= x >> 17;
                    x ^= x << 5;
                    lossToClientDraw_ = x;
                    lost = x % oneIn == 0;
                }
                bool clientKnown;
                {
                    std::lock_guard<std::mutex> lk(mutex_);
                    // Copies are kept for at most 256 server datagrams, recorded before loss or
                    // drop are applied.
                    if (seen_.size() < 256)
                        seen_.emplace_back(buf.begin(), buf.begin() + n);
                    clientKnown = clientLen_ != 0;
                }
                if (clientKnown && !drop_ && !lost) {
                    pass(false, buf.data(), size_t(n));
                    // Counts datagrams handed to pass, including those still held by the delay.
                    ++toClient_;
                }
            }
        }
    }
}

}  // namespace wendrel_test
