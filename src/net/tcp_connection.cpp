#include "net/tcp_connection.h"

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace net {

namespace {
// Input buffers of connections that ended, kept with their room for the
// next ones; one that grew past a query's size goes back to the heap.
constexpr std::size_t MaxSpareInputs = 64;
constexpr qsizetype MaxSpareInputRoom = 1024;

std::vector<QByteArray> &spareInputs()
{
    static std::vector<QByteArray> spares = [] {
        std::vector<QByteArray> reserved;
        reserved.reserve(MaxSpareInputs);
        return reserved;
    }();
    return spares;
}

QByteArray takeSpareInput()
{
    std::vector<QByteArray> &spares = spareInputs();
    if (spares.empty())
        return {};
    QByteArray input = std::move(spares.back());
    spares.pop_back();
    return input;
}

void keepSpareInput(QByteArray &input)
{
    std::vector<QByteArray> &spares = spareInputs();
    if (input.capacity() == 0 || input.capacity() > MaxSpareInputRoom || !input.isDetached()
        || spares.size() >= MaxSpareInputs)
        return;
    input.resize(0);
    spares.push_back(std::move(input));
}
} // namespace

TcpConnection::TcpConnection(Reactor &reactor, int fd, std::optional<PeerAddress> peer, Client *client)
    : m_reactor(reactor), m_fd(fd), m_peer(peer), m_client(client), m_input(takeSpareInput())
{
    updateInterest();
}

TcpConnection::~TcpConnection()
{
    if (m_drainTimer)
        m_reactor.cancelTimer(*m_drainTimer);
    if (m_fd >= 0)
        ::close(m_fd);
    keepSpareInput(m_input);
}

std::uint32_t TcpConnection::wantedEvents() const
{
    std::uint32_t events = 0;
    const bool wantInput = m_state == State::Draining || (!m_peerClosed && m_input.size() < MaxArrival);
    if (wantInput)
        events |= EPOLLIN | EPOLLRDHUP;
    if (!m_output.isEmpty())
        events |= EPOLLOUT;
    return events;
}

void TcpConnection::updateInterest()
{
    // A descriptor that wants nothing leaves the epoll set: hang-ups are
    // reported whatever is asked for and would otherwise come every turn.
    const std::uint32_t wanted = wantedEvents();
    if (wanted == m_interest && m_watched == (wanted != 0))
        return;
    if (wanted == 0) {
        m_reactor.unwatch(m_fd);
        m_watched = false;
    } else if (!m_watched) {
        m_reactor.watch(m_fd, wanted, this);
        m_watched = true;
    } else {
        m_reactor.rewatch(m_fd, wanted, this);
    }
    m_interest = wanted;
}

void TcpConnection::inputConsumed()
{
    updateInterest();
}

void TcpConnection::write(const char *data, qsizetype size)
{
    if (m_state != State::Open || size <= 0)
        return;
    m_written = true;
    if (m_output.isEmpty()) {
        const ssize_t sent = ::send(m_fd, data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == size)
            return;
        if (sent > 0) {
            data += sent;
            size -= sent;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return; // the peer is gone; the read side will tell the client
        }
    }
    m_output.append(data, size);
    updateInterest();
}

void TcpConnection::handleEvents(std::uint32_t epollEvents)
{
    if (m_state == State::Draining) {
        drainInput();
        return;
    }
    if (m_state == State::Flushing) {
        if (epollEvents & (EPOLLERR | EPOLLHUP)) {
            finish();
            return;
        }
        // Input must be consumed even now: the epoll set is level-triggered,
        // and unread input would report itself on every turn.
        if ((epollEvents & (EPOLLIN | EPOLLRDHUP)) && discardInput()) {
            m_peerClosed = true; // a half-closed peer may still read the rest of the reply
            updateInterest();
        }
        if (epollEvents & EPOLLOUT)
            flushOutput();
        return;
    }
    const bool peerWasClosed = m_peerClosed; // and the client told so
    if (epollEvents & EPOLLOUT)
        flushOutput();
    if (peerWasClosed)
        return;
    // A send that found the peer gone (a reset) is told as a read tells it:
    // what arrived before, then the close.
    if (m_peerClosed || (epollEvents & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
        readInput();
}

void TcpConnection::readInput()
{
    bool arrived = false;
    while (m_input.size() < MaxArrival) {
        char buffer[16384];
        const qsizetype room = std::min<qsizetype>(sizeof buffer, MaxArrival - m_input.size());
        const ssize_t got = ::recv(m_fd, buffer, static_cast<size_t>(room), MSG_DONTWAIT);
        if (got > 0) {
            m_input.append(buffer, got);
            arrived = true;
            if (got < room)
                break; // drained for now: epoll says when more comes, which saves a recv
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (got < 0 && errno == EINTR)
            continue;
        m_peerClosed = true; // orderly close or an error: either way the peer is gone
        break;
    }
    updateInterest();
    // The client may close this connection from inside either call.
    Client *client = m_client;
    if (arrived && client)
        client->connectionReadable();
    if (m_peerClosed && m_client)
        m_client->connectionPeerClosed();
}

void TcpConnection::flushOutput()
{
    while (!m_output.isEmpty()) {
        const ssize_t sent = ::send(m_fd, m_output.constData(), static_cast<size_t>(m_output.size()),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            m_output.remove(0, sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        m_output.clear(); // the peer is gone: nothing more can be delivered
        m_peerClosed = true;
        break;
    }
    if (m_state == State::Flushing && m_output.isEmpty()) {
        shutDownWriteAndDrain();
        return;
    }
    updateInterest();
}

void TcpConnection::closeGracefully(Keeper &keeper, std::chrono::milliseconds drainTimeout)
{
    m_client = nullptr;
    m_keeper = &keeper;
    m_input.resize(0); // its room is kept for the next connection
    if (!m_written) {
        finish();
        return;
    }
    m_drainTimer = m_reactor.runAfter(drainTimeout, [this] {
        m_drainTimer.reset();
        finish();
    });
    if (m_output.isEmpty()) {
        shutDownWriteAndDrain();
    } else {
        m_state = State::Flushing;
        updateInterest();
    }
}

void TcpConnection::shutDownWriteAndDrain()
{
    m_state = State::Draining;
    ::shutdown(m_fd, SHUT_WR);
    if (m_peerClosed) {
        // Nothing more can arrive: what is queued is read and the close follows.
        drainInput();
        return;
    }
    updateInterest();
}

bool TcpConnection::discardInput()
{
    // A peer that never stops sending must not hold the loop: past this
    // much, the rest waits for the next turn (the epoll set reports it again).
    for (qsizetype discarded = 0; discarded < MaxArrival;) {
        char discard[4096];
        const auto room = std::min<qsizetype>(sizeof discard, MaxArrival - discarded);
        const ssize_t got = ::recv(m_fd, discard, static_cast<size_t>(room), MSG_DONTWAIT);
        if (got > 0) {
            discarded += got;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return !(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
    return false;
}

void TcpConnection::drainInput()
{
    if (discardInput())
        finish(); // the peer closed (or reset): the close can no longer hurt the reply
}

void TcpConnection::finish()
{
    // The drain bound may fall due later in this same batch: finish once.
    if (m_drainTimer) {
        m_reactor.cancelTimer(*m_drainTimer);
        m_drainTimer.reset();
    }
    // Closing the descriptor also takes it off the epoll set: it is never
    // duplicated, so this is its last reference.
    ::close(m_fd);
    m_fd = -1;
    m_keeper->connectionFinished(*this); // may free this object: touch nothing after
}

} // namespace net
