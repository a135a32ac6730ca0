// WendrelServer and WendrelSession: a listener whose accepted connections become sessions.
//
// Locks: the server's hook mutex (WendrelHooks) is held while its accept or disconnect hook
// runs; the session lock (ServerState::mutex) only around the session map and never while a
// hook runs. All of a server's connections live on its listener's worker.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>

#include "include/WendrelApi.h"
#include "wendrel/WendrelConnection.h"
#include "wendrel/WendrelHex.h"
#include "wendrel/WendrelHooks.h"
#include "wendrel/WendrelListener.h"
#include "wendrel/WendrelRuntime.h"
#include "wendrel/WendrelSettingsRules.h"
#include "wendrel/WendrelStream.h"

namespace wendrel {
namespace {

struct ServerHookSet {
    std::function<void(WendrelSession *)> accept;
    std::function<void(WendrelSession *)> disconnect;
};
using ServerHooks = WendrelHooks<ServerHookSet>;

struct SessionHookSet {
    std::function<void(WendrelStreamChannel *)> streamStart;
    std::function<void(WendrelStreamChannel *)> streamShutdown;
    std::function<void(const uint8_t *, uint32_t)> datagram;
};
using SessionHooks = WendrelHooks<SessionHookSet>;

constexpr uint32_t kUnmetChecks = QUIC_CREDENTIAL_FLAG_ENABLE_OCSP | QUIC_CREDENTIAL_FLAG_REQUIRE_CLIENT_AUTHENTICATION |
                                  QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_END_CERT |
                                  QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_CHAIN |
                                  QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;

}  // namespace

// The server's state, shared with its listener's accept function and its sessions' shutdown
// handlers, so that a handler still running never touches freed memory.
struct ServerState {
    std::shared_ptr<ServerHooks> hooks = std::make_shared<ServerHooks>();
    std::atomic<uint64_t> live{0};
    std::mutex mutex;  // the session lock
    std::condition_variable gone;
    std::map<WendrelSession *, uint64_t> sessions;  // guarded by mutex
    int handlersRunning = 0;                        // guarded by mutex
    // All sessions gone: derived under the lock (no session, no shutdown handler running).
    bool allGone() const { return sessions.empty() && handlersRunning == 0; }

    bool accept(const std::shared_ptr<WendrelConnection> &conn, const std::shared_ptr<ServerState> &self);
    void sessionEnded(WendrelConnection *conn);
};

struct WendrelServer::Impl {
    std::shared_ptr<WendrelListener> listener;
    std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
    std::atomic<bool> listening{false};
};

struct WendrelSession::Impl {
    std::shared_ptr<WendrelConnection> conn;
    WendrelConnChannel *channel = nullptr;
    std::shared_ptr<SessionHooks> hooks = std::make_shared<SessionHooks>();
};

// ---------------------------------------------------------------------------------------
// Session

WendrelSession::WendrelSession(void *connection) : impl_(new Impl)
{
    if (!connection)
        return;
    impl_->conn = static_cast<WendrelConnection *>(connection)->shared_from_this();
    std::weak_ptr<SessionHooks> weak = impl_->hooks;
    auto &c = *impl_->conn;
    c.onPeerStream = [weak](const std::shared_ptr<WendrelStream> &s, QUIC_STREAM_OPEN_FLAGS) {
        s->setShutdownHook([weak](WendrelStream *st) {
            WendrelStreamChannel *ch = st->channel();
            if (auto h = weak.lock())
                h->call([ch](SessionHookSet &set) {
                    if (set.streamShutdown)
                        set.streamShutdown(ch);
                });
            delete st->channel();
        });
        auto h = weak.lock();
        if (!h)
            return;
        h->call([&s](SessionHookSet &set) {
            if (!set.streamStart)
                return;  // no channel: the data is dropped
            auto *ch = new WendrelStreamChannel(s.get());
            set.streamStart(ch);
        });
    };
    c.onDatagram = [weak](const uint8_t *d, uint32_t n) {
        if (auto h = weak.lock())
            h->call([d, n](SessionHookSet &set) {
                if (set.datagram)
                    set.datagram(d, n);
            });
    };
    c.onDetach = [weak] {  // on the worker
        if (auto h = weak.lock())
            h->markDead();
    };
    impl_->channel = new WendrelConnChannel(impl_->conn.get());
}

WendrelSession::~WendrelSession()
{
    if (!impl_)
        return;
    impl_->hooks->kill();
    delete impl_->channel;
    delete impl_;
}

WendrelConnChannel *WendrelSession::GetConnChannel() { return impl_ ? impl_->channel : nullptr; }

void WendrelSession::SetOnStreamStart(std::function<void(WendrelStreamChannel *)> hook)
{
    if (impl_)
        impl_->hooks->edit([&](SessionHookSet &s) { s.streamStart = std::move(hook); });
}

void WendrelSession::SetOnStreamShutdown(std::function<void(WendrelStreamChannel *)> hook)
{
    if (impl_)
        impl_->hooks->edit([&](SessionHookSet &s) { s.streamShutdown = std::move(hook); });
}

void WendrelSession::SetOnDatagramReceived(std::function<void(const uint8_t *, uint32_t)> hook)
{
    if (impl_)
        impl_->hooks->edit([&](SessionHookSet &s) { s.datagram = std::move(hook); });
}

void WendrelSession::Shutdown()
{
    if (!impl_ || !impl_->conn || impl_->conn->isShutdown.load())
        return;
    impl_->conn->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
}

// ---------------------------------------------------------------------------------------
// Server

bool ServerState::accept(const std::shared_ptr<WendrelConnection> &conn, const std::shared_ptr<ServerState> &self)
{
    std::weak_ptr<ServerState> weak = self;
    conn->onShutdownComplete = [weak](WendrelConnection *c) {
        if (auto st = weak.lock()) {
            st->sessionEnded(c);
        } else {
            delete static_cast<WendrelSession *>(c->owner);  // the server is gone already
            c->owner = nullptr;
        }
    };
    auto *session = new WendrelSession(conn.get());
    conn->owner = session;
    {
        std::lock_guard<std::mutex> lk(mutex);
        const uint64_t n = ++live;
        sessions[session] = n;
    }
    hooks->call([session](ServerHookSet &s) {
        if (s.accept)
            s.accept(session);
    });
    return true;
}

void ServerState::sessionEnded(WendrelConnection *conn)
{
    auto *session = static_cast<WendrelSession *>(conn->owner);
    conn->owner = nullptr;
    if (!session)
        return;
    {
        std::lock_guard<std::mutex> lk(mutex);
        --live;
        sessions.erase(session);
        ++handlersRunning;
    }
    hooks->call([session](ServerHookSet &s) {
        if (s.disconnect)
            s.disconnect(session);
    });
    delete session;
    // The last step: only now may a waiting destructor go on.
    std::lock_guard<std::mutex> lk(mutex);
    --handlersRunning;
    if (allGone())
        gone.notify_all();
}

WendrelServer::WendrelServer() : impl_(new Impl)
{
    impl_->listener = WendrelListener::create();
    if (!impl_->listener)
        return;
    std::weak_ptr<ServerState> weak = impl_->state;
    impl_->listener->onAccept = [weak](const std::shared_ptr<WendrelConnection> &conn) {
        auto st = weak.lock();
        return st && st->accept(conn, st);
    };
}

namespace {

// The end of a server: the listener's worker shuts every session down silently (their
// handlers run there), then the listener closes.
void closeOnWorker(const std::shared_ptr<WendrelListener> &listener)
{
    listener->stopAccepting();
    listener->stop();  // on the worker: closes every accepted connection at once
}

}  // namespace

WendrelServer::~WendrelServer()
{
    if (!impl_)
        return;
    Impl *impl = impl_;
    impl_ = nullptr;
    auto listener = impl->listener;
    auto state = impl->state;
    delete impl;
    if (!listener)
        return;
    if (listener->worker()->inThread()) {
        // Inside a hook on the listener's worker (ours, a session's or a stream's): every
        // hook of the server, its sessions and their streams is taken out here, before the
        // return, so that the events still queued behind this hook reach nobody; the
        // sessions end after the hook has returned. Every server hook runs on this thread.
        state->hooks->markDead();
        listener->stopAccepting();
        listener->detachAll();
        listener->worker()->post([listener, state] { closeOnWorker(listener); });
        return;
    }
    listener->stopAccepting();
    {
        std::lock_guard<std::mutex> lk(state->mutex);
        if (!state->allGone())
            listener->shutdownAll();
    }
    {
        std::unique_lock<std::mutex> lk(state->mutex);
        for (uint64_t waited = 0; !state->allGone() && waited < 600000000; waited += 100) {
            if (state->gone.wait_for(lk, std::chrono::milliseconds(100), [&] { return state->allGone(); }))
                break;
            std::fputs("###server wait all connection disconnect complete======================\n", stdout);
            std::fflush(stdout);
        }
    }
    state->hooks->kill();
    listener->stop();
}

bool WendrelServer::IsValid() const { return impl_ && impl_->listener; }

int WendrelServer::Start(const WendrelAddr &bind, const WendrelCredentialConfig &credential, const char *alpn,
                         const WendrelSettings &settings)
{
    if (!impl_ || !impl_->listener)
        return WENDREL_MISSING;
    if (impl_->listening.load())
        return WENDREL_NO_REGISTRATION;
    WendrelListener::Config config;
    bool hashOnly = false;
    switch (credential.type) {
    case QUIC_CREDENTIAL_TYPE_CERTIFICATE_HASH: {
        uint8_t hash[20];
        if (WendrelHexDecode(credential.certificate, sizeof hash, hash) != sizeof hash)
            return WENDREL_CREDENTIAL;
        hashOnly = true;
        break;
    }
    case QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE:
    case QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE_PROTECTED:
        break;
    default:
        return WENDREL_INVALID_ARGUMENT;
    }
    // The configuration: settings and ALPN.
    config.alpn = alpn ? std::string(alpn) : std::string("wendrel");
    config.settings = settings.Raw();
    QUIC_SETTINGS merged = WendrelRuntime::globalSettings();
    WendrelSettingsRules::merge(merged, config.settings);
    if (!WendrelSettingsRules::valid(merged) || merged.ServerResumptionLevel > QUIC_SERVER_RESUME_AND_ZERORTT ||
        config.alpn.empty() || config.alpn.size() > 255)
        return WENDREL_CONFIGURATION;
    // The credential.
    if (hashOnly || (credential.flags & kUnmetChecks))
        return WENDREL_CREDENTIAL;  // no certificate store to look a hash up in
    if (!credential.certificate || !credential.private_key_file)
        return WENDREL_CREDENTIAL;
    config.certFile = credential.certificate;
    config.keyFile = credential.private_key_file;
    config.keyPassword = credential.private_key_password;
    config.bindHost.clear();
    config.family = int(uint32_t(bind.family) & 0xffffu);
    config.port = bind.port;
    const int rv = impl_->listener->start(config);
    if (rv == WENDREL_OK)
        impl_->listening = true;
    return rv;
}

void WendrelServer::Stop()
{
    if (impl_ && impl_->listener)
        impl_->listener->stopAccepting();
}

uint64_t WendrelServer::GetConnectionCount() const { return impl_ ? impl_->state->live.load() : 0; }

void WendrelServer::SetOnAccept(std::function<void(WendrelSession *)> hook)
{
    if (impl_)
        impl_->state->hooks->edit([&](ServerHookSet &s) { s.accept = std::move(hook); });
}

void WendrelServer::SetOnDisconnect(std::function<void(WendrelSession *)> hook)
{
    if (impl_)
        impl_->state->hooks->edit([&](ServerHookSet &s) { s.disconnect = std::move(hook); });
}

int WendrelApi::CreateServer(WendrelServer **out)
{
    if (!out || !WendrelRuntime::started())
        return WENDREL_MISSING;
    *out = new WendrelServer;
    return (*out)->IsValid() ? WENDREL_OK : WENDREL_FAILED;
}

void WendrelApi::DestroyServer(WendrelServer **server)
{
    if (!server || !*server)
        return;
    delete *server;
    *server = nullptr;
}

}  // namespace wendrel
