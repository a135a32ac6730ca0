// A listening UDP socket that turns valid first Initials into server-side connections and
// routes every later datagram to its connection by destination connection ID. The listener
// and all its connections live on one worker.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "wendrel/WendrelConnection.h"
#include "wendrel/WendrelTls.h"

namespace wendrel {

class WendrelListener : public WendrelRouter,
                        public WendrelWorker::Client,
                        public std::enable_shared_from_this<WendrelListener> {
public:
    struct Config {
        std::string bindHost = "127.0.0.1";  // numeric address; empty: the family's wildcard
        int family = AF_UNSPEC;              // with an empty bindHost: UNSPEC binds dual-stack [::]
        uint16_t port = 0;                   // 0: any free port
        std::string alpn = "wendrel";
        std::string certFile;
        std::string keyFile;
        const char *keyPassword = nullptr;
        QUIC_SETTINGS settings{};  // fields with bits on override the global settings
    };

    // Null when the library is not started.
    static std::shared_ptr<WendrelListener> create();
    ~WendrelListener() override;

    // 0; -7 certificate or key cannot be loaded; -9 invalid settings; -10 socket/bind failure.
    int start(const Config &config);
    // Stops listening and silently shuts down every connection it accepted; waits for that.
    void stop();
    // Takes no new connection from now on (their Initials are dropped); live ones go on.
    void stopAccepting() { accepting_ = false; }
    // Silently shuts down every connection it accepted (queued; returns at once).
    void shutdownAll();
    // Worker only: detachApplication on every connection it accepted.
    void detachAll();
    std::shared_ptr<WendrelWorker> worker() const { return worker_; }
    uint16_t port() const { return port_; }
    // The listener's datagram entry point without its socket (tests, fuzzing): handles one
    // datagram as if it had arrived from `from`, on the worker; returns when it is done.
    void injectDatagram(const uint8_t *data, size_t length, const sockaddr_storage &from, socklen_t fromLen);

    // Runs on the worker for each new connection before its first packet is processed;
    // hooks set on the connection here are in place for the handshake. False refuses it:
    // the client gets CONNECTION_CLOSE with CONNECTION_REFUSED in an Initial packet.
    std::function<bool(const std::shared_ptr<WendrelConnection> &)> onAccept;

    // WendrelRouter (worker only)
    int socketFd() const override { return fd_; }
    void addCid(const ngtcp2_cid &cid, const std::shared_ptr<WendrelConnection> &conn) override;
    void removeCid(const ngtcp2_cid &cid) override;

    // WendrelWorker::Client
    void onReadable(int fd) override;
    uint64_t deadlineNs() override { return UINT64_MAX; }
    void onDeadline(uint64_t) override {}
    void flush() override {}
    void abandon() override;

private:
    explicit WendrelListener(std::shared_ptr<WendrelWorker> worker) : worker_(std::move(worker)) {}
    int setup(const Config &config);
    void route(const uint8_t *data, size_t length, const sockaddr_storage &from, socklen_t fromLen);
    void sendVersionNegotiation(const ngtcp2_version_cid &vc, const sockaddr_storage &to, socklen_t toLen);
    void close();
    void sendRefusal(const ngtcp2_pkt_hd &hd, const sockaddr_storage &to, socklen_t toLen);

    const std::shared_ptr<WendrelWorker> worker_;
    std::atomic<uint16_t> port_{0};
    std::atomic<bool> accepting_{true};
    // worker only
    int fd_ = -1;
    Config config_;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    std::shared_ptr<WendrelTickets> tickets_;  // with ServerResumptionLevel 1 or 2
    sockaddr_storage local_{};
    socklen_t localLen_ = 0;
    std::map<std::string, std::weak_ptr<WendrelConnection>> routes_;
    std::unique_ptr<uint8_t[]> rxBuf_;
};

}  // namespace wendrel
