// A connection's events reach the hooks here, after ngtcp2 has returned, one at a time;
// local streams are opened and shut down here too. Worker thread only, except openStream.
#include <ngtcp2/ngtcp2.h>

#include "wendrel/WendrelConnection.h"
#include "wendrel/WendrelConnectionCall.h"
#include "wendrel/WendrelStream.h"

namespace wendrel {

// ---------------------------------------------------------------------------------------
// Dispatch: hooks run here, after ngtcp2 has returned, one event at a time.

void WendrelConnection::dispatchEvents()
{
    if (dispatching_)
        return;
    dispatching_ = true;
    while (!events_.empty()) {
        Event ev = std::move(events_.front());
        events_.pop_front();
        handleEvent(ev);
    }
    dispatching_ = false;
}

void WendrelConnection::handleEvent(Event &ev)
{
    std::shared_ptr<WendrelStream> s = ev.streamId >= 0 ? streamById(ev.streamId) : nullptr;
    switch (ev.kind) {
    case Event::Connected:
        connected = true;
        connectionComplete.signal();
        // Datagrams queued before the handshake: now the peer's limit is known.
        for (auto it = dgramQueue_.begin(); it != dgramQueue_.end();) {
            if (datagramFits(it->data.size())) {
                ++it;
            } else {
                ++datagramsCanceled;
                it = dgramQueue_.erase(it);
            }
        }
        if (tickets_ && tls_ && gnutls_session_ticket_send(tls_, 1, 0) == 0)
            needWrite_ = true;  // one ticket, now that the handshake is done
        if (onConnected)
            onConnected();
        openPendingStreams();
        break;
    case Event::Ticket:
        if (onTicket)
            onTicket(ev.data.data(), uint32_t(ev.data.size()));
        break;
    case Event::EarlyRejected:
        rewindEarlyStreams();
        break;
    case Event::PeerAddressChanged:
        peerAddressChanged = true;
        break;
    case Event::PeerStreamStarted:
        if (!s)
            break;
        if (!onPeerStream) {
            // Nobody takes peer streams here: refuse it.
            s->refused = true;
            ++peerStreamsRefused;
            if (conn_)
                ngtcp2_conn_shutdown_stream(conn_, ev.streamId, 0);
            needWrite_ = true;
        } else {
            onPeerStream(s, s->unidirectional ? QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL : QUIC_STREAM_OPEN_FLAG_NONE);
        }
        break;
    case Event::Receive:
        if (s && !s->refused) {
            if (ev.flag)
                s->usedZeroRtt = true;
            s->deliverRead(ev.data.data(), uint32_t(ev.data.size()));
        }
        // Credit goes back only now that the hook has taken the bytes.
        if (conn_ && phase_ == Phase::Open) {
            ngtcp2_conn_extend_max_stream_offset(conn_, ev.streamId, ev.data.size());
            ngtcp2_conn_extend_max_offset(conn_, ev.data.size());
            needWrite_ = true;
        }
        break;
    case Event::Acked:
        if (s) {
            s->deliverWritable(s->acknowledge(ev.value));
            if (s->finWritten() && s->ackedOffset() >= s->queuedOffset() && s->queuedOffset() > 0 &&
                !s->sendShutdown.load()) {
                s->allDataSent = true;
                s->sendShutdown = true;
            }
        }
        break;
    case Event::PeerSendShutdown:
        if (s) {
            s->allDataReceived = true;
            // Our side finishes too (bidirectional streams).
            if (!s->refused && !s->unidirectional.load())
                shutdownStream(s, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL);
            else if (!s->local)
                closeStream(s);  // a peer's unidirectional stream ends with its only direction
        }
        break;
    case Event::PeerSendAborted:
        if (s) {
            s->allDataReceived = true;
            if (!s->local && s->unidirectional.load())
                closeStream(s);
        }
        break;
    case Event::SendShutdownComplete:
        if (s && !s->sendShutdown.load()) {
            if (ev.flag)
                s->allDataSent = true;
            s->sendShutdown = true;
            s->deliverWritable(s->dropAll());
        }
        break;
    case Event::StreamClosed:
        if (s)
            closeStream(s);
        break;
    case Event::Datagram:
        if (onDatagram) {
            // An empty datagram still comes with a pointer that may be read (no byte of it).
            static const uint8_t kNoBytes = 0;
            onDatagram(ev.data.empty() ? &kNoBytes : ev.data.data(), uint32_t(ev.data.size()));
        }
        break;
    case Event::LocalStreamsCredit:
        openPendingStreams();
        break;
    }
}

void WendrelConnection::closeStream(const std::shared_ptr<WendrelStream> &s)
{
    // ngtcp2 0.12 keeps a peer's unidirectional stream after its FIN; such a stream ends
    // here, and ngtcp2's later stream_close (if any) finds it gone.
    if (streams_.erase(s->id.load()) == 0)
        return;
    for (auto it = order_.begin(); it != order_.end(); ++it) {
        if (*it == s) {
            order_.erase(it);
            break;
        }
    }
    s->deliverWritable(s->dropAll());
    if (!s->sendShutdown.load()) {
        if (s->finWritten())
            s->allDataSent = true;
        s->sendShutdown = true;
    }
    s->allDataReceived = true;
    s->isShutdown = true;
    if (conn_ && !s->local) {
        // ngtcp2 does not give the credit back: one closed peer stream, one more.
        if (s->unidirectional.load())
            ngtcp2_conn_extend_max_streams_uni(conn_, 1);
        else
            ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
        needWrite_ = true;
    }
    s->deliverShutdown();
}

void WendrelConnection::openPendingStreams()
{
    while (conn_ && phase_ == Phase::Open && !pendingOpen_.empty()) {
        auto s = pendingOpen_.front();
        int64_t id = -1;
        int rv = s->unidirectional.load() ? ngtcp2_conn_open_uni_stream(conn_, &id, nullptr)
                                          : ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
        if (rv != 0)
            break;  // NGTCP2_ERR_STREAM_ID_BLOCKED: wait for the peer's credit
        pendingOpen_.pop_front();
        s->id = id;
        streams_[id] = s;
        order_.push_back(s);
        needWrite_ = true;
    }
}

std::shared_ptr<WendrelStream> WendrelConnection::openStream(QUIC_STREAM_OPEN_FLAGS flags,
                                                             std::function<void(WendrelStream *)> onShutdown,
                                                             std::function<void(WendrelStream *)> onOpened)
{
    auto self = shared_from_this();
    return runOnWorker<std::shared_ptr<WendrelStream>>(
        [self, flags, onShutdown, onOpened]() -> std::shared_ptr<WendrelStream> {
            if (self->phase_ != Phase::Open && self->phase_ != Phase::Idle)
                return nullptr;
            auto s = std::make_shared<WendrelStream>(self, true, (flags & QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL) != 0);
            s->setShutdownHook(onShutdown);
            if (onOpened)
                onOpened(s.get());
            self->pendingOpen_.push_back(s);
            self->openPendingStreams();
            return s;
        },
        nullptr);
}

void WendrelConnection::detachApplication()
{
    auto self = shared_from_this();
    runOnWorker<bool>(
        [self] {
            // The forwarders stay (one of them may be running now); what they forward to
            // goes dead.
            if (!self->detached_) {
                self->detached_ = true;
                if (self->onDetach)
                    self->onDetach();
            }
            for (auto &kv : self->streams_)
                kv.second->detachHooks();
            for (auto &s : self->pendingOpen_)
                s->detachHooks();
            return true;
        },
        false);
}

void WendrelConnection::streamChanged() { needWrite_ = true; }

void WendrelConnection::shutdownStream(const std::shared_ptr<WendrelStream> &s, QUIC_STREAM_SHUTDOWN_FLAGS flags)
{
    if (s->isShutdown.load())
        return;
    const int64_t id = s->id.load();
    if (id < 0) {
        // Never opened: it ends here.
        for (auto it = pendingOpen_.begin(); it != pendingOpen_.end(); ++it) {
            if (*it == s) {
                pendingOpen_.erase(it);
                break;
            }
        }
        s->deliverWritable(s->dropAll());
        s->sendShutdown = true;
        s->allDataReceived = true;
        s->isShutdown = true;
        s->deliverShutdown();
        return;
    }
    if (!conn_ || phase_ != Phase::Open)
        return;
    if (flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND) {
        if (!s->sendShutdown.load() && ngtcp2_conn_shutdown_stream_write(conn_, id, 0) == 0) {
            Event ev(Event::SendShutdownComplete);
            ev.streamId = id;
            ev.flag = false;
            events_.push_back(std::move(ev));
        }
    } else if (flags & QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL) {
        s->requestFin();
    }
    if (flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE)
        ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
    needWrite_ = true;
    dispatchEvents();
}

}  // namespace wendrel
