// WendrelClient: one outgoing connection with the application's hooks.
#include <cstring>

#include "include/WendrelApi.h"
#include "wendrel/WendrelConnection.h"
#include "wendrel/WendrelHooks.h"
#include "wendrel/WendrelRuntime.h"
#include "wendrel/WendrelStream.h"

namespace wendrel {
namespace {

// Application hooks that the client forwards connection events to. Any of them may be empty, and
// each forwarder checks for that before calling.
struct ClientHookSet {
    std::function<void()> connected;
    std::function<void()> disconnect;
    std::function<void(const uint8_t *, uint32_t)> ticket;
    std::function<void(const uint8_t *, uint32_t)> datagram;
    std::function<void(WendrelStreamChannel *)> streamShutdown;
};
using ClientHooks = WendrelHooks<ClientHookSet>;

// Credential flags that ask for checks Wendrel does not make: refused rather than ignored.
constexpr uint32_t kUnmetChecks = QUIC_CREDENTIAL_FLAG_ENABLE_OCSP | QUIC_CREDENTIAL_FLAG_REQUIRE_CLIENT_AUTHENTICATION |
                                  QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_END_CERT |
                                  QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_CHAIN |
                                  QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;

}  // namespace

// The connection is shared with the channel and the stream callbacks, and the channel is owned
// here and deleted with the client. The hook set sits behind a shared pointer so the connection's
// forwarders can hold weak references, and those fail to lock once the client is gone.
struct WendrelClient::Impl {
    std::shared_ptr<WendrelConnection> conn;
    WendrelConnChannel *channel = nullptr;
    std::shared_ptr<ClientHooks> hooks = std::make_shared<ClientHooks>();

    // A client counts as released when its connection could not be created or has shut down; every
    // operation below then refuses.
    bool released() const { return !conn || conn->isShutdown.load(); }
};

WendrelClient::WendrelClient() : impl_(new Impl)
{
    // create returns null when no worker can be picked. The client then stays invalid with no
    // channel, and CreateClient reports WENDREL_FAILED.
    impl_->conn = WendrelConnection::create(WendrelConnection::Side::Client);
    if (!impl_->conn)
        return;
    std::weak_ptr<ClientHooks> weak = impl_->hooks;
    auto &c = *impl_->conn;
    // The forwarders hold the hooks, never the client.
    c.onConnected = [weak] {
        if (auto h = weak.lock())
            h->call([](ClientHookSet &s) {
                if (s.connected)
                    s.connected();
            });
    };
    c.onShutdownComplete = [weak](WendrelConnection *) {
        if (auto h = weak.lock())
            h->call([](ClientHookSet &s) {
                if (s.disconnect)
                    s.disconnect();
            });
    };
    c.onTicket = [weak](const uint8_t *d, uint32_t n) {
        if (auto h = weak.lock())
            h->call([d, n](ClientHookSet &s) {
                if (s.ticket)
                    s.ticket(d, n);
            });
    };
    c.onDatagram = [weak](const uint8_t *d, uint32_t n) {
        if (auto h = weak.lock())
            h->call([d, n](ClientHookSet &s) {
                if (s.datagram)
                    s.datagram(d, n);
            });
    };
    // Once the connection detaches, the hook set is marked dead, so no later event reaches the
    // application.
    c.onDetach = [weak] {  // on the worker
        if (auto h = weak.lock())
            h->markDead();
    };
    // The channel is made after the forwarders are in place and holds its own share of the
    // connection.
    impl_->channel = new WendrelConnChannel(impl_->conn.get());
}

WendrelClient::~WendrelClient()
{
    if (!impl_)
        return;
    // From here no hook of this client runs (one in progress on another thread is waited
    // for; inside a hook the lock is ours and the hook's objects live until it returns),
    // nor any hook of its streams' channels: those are taken out on the worker before the
    // destructor returns, so events already queued there reach nobody.
    if (impl_->conn && impl_->conn->onWorker())
        impl_->hooks->markDead();  // every hook of this client runs on this thread
    else
        impl_->hooks->kill();
    // The hooks are stopped above before this shutdown, so its completion no longer calls the
    // disconnect hook. The application is then detached, and a connection still open is closed
    // with error code 0.
    if (impl_->conn) {
        impl_->conn->detachApplication();
        if (!impl_->conn->isShutdown.load())
            impl_->conn->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
    }
    delete impl_->channel;
    delete impl_;
}

bool WendrelClient::IsValid() const { return impl_ && !impl_->released(); }

int WendrelClient::Connect(const WendrelAddr &server, const WendrelCredentialConfig &credential, const char *alpn,
                           const WendrelSettings &settings)
{
    if (!impl_)
        return WENDREL_MISSING;
    if (impl_->released() || impl_->conn->started.load())
        return WENDREL_START;
    // Only a client credential with no certificate type and none of the kUnmetChecks flags is
    // accepted. Anything else gives WENDREL_CREDENTIAL before the connection is touched.
    if (!(credential.flags & QUIC_CREDENTIAL_FLAG_CLIENT) || credential.type != QUIC_CREDENTIAL_TYPE_NONE ||
        (credential.flags & kUnmetChecks))
        return WENDREL_CREDENTIAL;
    WendrelConnection::ClientStart start;
    std::memcpy(&start.server, &server, sizeof server);
    // A null ALPN falls back to "wendrel".
    start.alpn = alpn ? std::string(alpn) : std::string("wendrel");
    // Peer verification stays on unless the NO_CERTIFICATE_VALIDATION flag or skip_validation
    // turns it off.
    start.verifyPeer = !(credential.flags & QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION) && !credential.skip_validation;
    start.settings = settings.Raw();
    // startClient makes its own checks of ALPN length, settings, address family and host, and it
    // refuses a second start.
    return impl_->conn->startClient(start);
}

// The send flags are accepted but not passed on.
int WendrelClient::DatagramSend(const QUIC_BUFFER *buffers, uint32_t count, QUIC_SEND_FLAGS)
{
    if (!impl_)
        return WENDREL_MISSING;
    if (impl_->released())
        return WENDREL_START;
    return impl_->conn->sendDatagram(buffers, count);
}

WendrelStreamChannel *WendrelClient::NewClientStream(QUIC_STREAM_OPEN_FLAGS flags)
{
    if (!impl_ || impl_->released())
        return nullptr;
    std::weak_ptr<ClientHooks> weak = impl_->hooks;
    WendrelStreamChannel *made = nullptr;
    // openStream takes two callbacks: the first runs when the stream shuts down and the second
    // creates the stream's channel.
    auto stream = impl_->conn->openStream(
        flags,
        [weak](WendrelStream *s) {
            // The channel is read before the hook runs, since the hook is handed it and may keep
            // or delete it.
            WendrelStreamChannel *ch = s->channel();
            if (auto h = weak.lock())
                h->call([ch](ClientHookSet &set) {
                    if (set.streamShutdown)
                        set.streamShutdown(ch);
                });
            delete s->channel();  // the hook may have deleted it: look again
        },
        // On the worker before the stream's first event: the channel is in place for them.
        [&made](WendrelStream *s) { made = new WendrelStreamChannel(s); });
    if (!stream)
        return nullptr;
    // made stays null if the stream's initializer has not run, and the caller then gets null as
    // well.
    return made;
}

// Null when the client has no Impl or when its connection could not be created, because the
// constructor returns before making the channel.
WendrelConnChannel *WendrelClient::GetConnChannel() { return impl_ ? impl_->channel : nullptr; }

void WendrelClient::Shutdown(QUIC_CONNECTION_SHUTDOWN_FLAGS flags)
{
    if (!impl_ || impl_->released())
        return;
    // The application error code sent is always 0 here.
    impl_->conn->shutdown(flags, 0);
}

void WendrelClient::SetOnConnected(std::function<void()> hook)
{
    // The hook is replaced through edit. An empty function clears it, since every forwarder skips
    // empty hooks.
    if (impl_)
        impl_->hooks->edit([&](ClientHookSet &s) { s.connected = std::move(hook); });
}

void WendrelClient::SetOnDisconnect(std::function<void()> hook)
{
    if (impl_)
        impl_->hooks->edit([&](ClientHookSet &s) { s.disconnect = std::move(hook); });
}

void WendrelClient::SetOnDatagramReceived(std::function<void(const uint8_t *, uint32_t)> hook)
{
    if (impl_)
        impl_->hooks->edit([&](ClientHookSet &s) { s.datagram = std::move(hook); });
}

void WendrelClient::SetOnResumptionTicketReceived(std::function<void(const uint8_t *, uint32_t)> hook)
{
    if (impl_)
        impl_->hooks->edit([&](ClientHookSet &s) { s.ticket = std::move(hook); });
}

void WendrelClient::SetOnStreamShutdown(std::function<void(WendrelStreamChannel *)> hook)
{
    if (impl_)
        impl_->hooks->edit([&](ClientHookSet &s) { s.streamShutdown = std::move(hook); });
}

// ---------------------------------------------------------------------------------------
// Factories

int WendrelApi::CreateClient(WendrelClient **out)
{
    // Without a started runtime no client is made and *out is left as it was.
    if (!out || !WendrelRuntime::started())
        return WENDREL_MISSING;
    *out = new WendrelClient;
    // *out is set even when the client is invalid, so after WENDREL_FAILED the caller still has to
    // destroy it.
    return (*out)->IsValid() ? WENDREL_OK : WENDREL_FAILED;
}

void WendrelApi::DestoryClient(WendrelClient **client)
{
    // Null-safe. The caller's pointer is cleared, so a second call does nothing.
    if (!client || !*client)
        return;
    delete *client;
    *client = nullptr;
}

}  // namespace wendrel
