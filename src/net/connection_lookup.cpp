#include "net/connection_lookup.h"

#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/epoll.h>

namespace net {
namespace {

int addressLength(const PeerAddress &address)
{
    return address.family == AF_INET ? 4 : 16;
}

// The bytecode program, built op by op. Every op is a conditional jump
// forward: by `yes` when its test holds, by `no` when not. A program that
// runs exactly to its end accepts the socket; one that jumps past it
// rejects it. The kernel's check of the program wants each `yes` to step to
// the next op and each rejecting jump to land exactly 4 bytes past the end.
class Bytecode {
public:
    // The port that `code` compares (INET_DIAG_BC_S_EQ the local one,
    // INET_DIAG_BC_D_EQ the remote one) is not `port`.
    void portIsNot(int code, std::uint16_t port)
    {
        // Equal: on to the op that rejects; not equal: over it.
        op(code, PortOpLength, PortOpLength + JumpLength);
        op(INET_DIAG_BC_NOP, 0, port); // the operand of the comparison
        op(INET_DIAG_BC_JMP, JumpLength, Reject);
    }

    // Resolves every rejecting jump, now that the length is known.
    const std::vector<std::uint8_t> &finish()
    {
        for (const std::size_t at : m_rejects) {
            inet_diag_bc_op jump;
            std::memcpy(&jump, m_bytes.data() + at, sizeof jump);
            jump.no = std::uint16_t(m_bytes.size() - at + sizeof jump);
            std::memcpy(m_bytes.data() + at, &jump, sizeof jump);
        }
        return m_bytes;
    }

private:
    static constexpr int Reject = -1;
    static constexpr int PortOpLength = 2 * sizeof(inet_diag_bc_op);
    static constexpr int JumpLength = sizeof(inet_diag_bc_op);

    void op(int code, int yes, int no)
    {
        if (no == Reject)
            m_rejects.push_back(m_bytes.size());
        const inet_diag_bc_op instruction{std::uint8_t(code), std::uint8_t(yes), std::uint16_t(no == Reject ? 0 : no)};
        append(&instruction, sizeof instruction);
    }

    void append(const void *data, std::size_t size)
    {
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        m_bytes.insert(m_bytes.end(), bytes, bytes + size);
    }

    std::vector<std::uint8_t> m_bytes;
    std::vector<std::size_t> m_rejects;
};

// One end of a socket the kernel reports: its address in the socket's own
// family (an IPv4-mapped one as IPv4), a link-local one within the
// interface the socket is bound to.
std::optional<PeerAddress> addressOf(std::uint8_t family, const __be32 (&field)[4], std::uint32_t interface)
{
    sockaddr_in6 address{}; // large enough for either family, read as its own
    address.sin6_family = family;
    if (family == AF_INET) {
        std::memcpy(&reinterpret_cast<sockaddr_in *>(&address)->sin_addr, field, 4);
    } else {
        std::memcpy(&address.sin6_addr, field, 16);
        address.sin6_scope_id = interface;
    }
    return PeerAddress::fromSockaddr(reinterpret_cast<const sockaddr *>(&address));
}

const inet_diag_msg *socketOf(const nlmsghdr *message)
{
    if (mnl_nlmsg_get_payload_len(message) < sizeof(inet_diag_msg))
        return nullptr;
    return static_cast<const inet_diag_msg *>(mnl_nlmsg_get_payload(message));
}

std::optional<ConnectionLookup::Endpoint> localEndOf(const inet_diag_msg &socket)
{
    const std::optional<PeerAddress> address = addressOf(socket.idiag_family, socket.id.idiag_src, socket.id.idiag_if);
    if (!address)
        return std::nullopt;
    return ConnectionLookup::Endpoint{*address, ntohs(socket.id.idiag_sport)};
}

int collectListener(const nlmsghdr *message, void *into)
{
    const inet_diag_msg *socket = socketOf(message);
    if (socket && socket->idiag_state == TCP_LISTEN)
        if (const std::optional<ConnectionLookup::Endpoint> local = localEndOf(*socket))
            static_cast<ConnectionLookup::Listeners *>(into)->emplace(local->port, local->address);
    return MNL_CB_OK;
}

// A lookup of one socket reports it in whatever state it is in.
struct StateCount {
    int state;
    int count;
};

int countInState(const nlmsghdr *message, void *count)
{
    const inet_diag_msg *socket = socketOf(message);
    auto *found = static_cast<StateCount *>(count);
    if (socket && socket->idiag_state == found->state)
        ++found->count;
    return MNL_CB_OK;
}

// The four values go in the pair's own family; an IPv4 pair also finds an
// IPv6 (dual-stack) socket that holds it IPv4-mapped.
void putAddress(__be32 (&field)[4], const PeerAddress &address)
{
    std::memcpy(field, address.bytes.data(), std::size_t(addressLength(address)));
}

bool isUnspecified(const PeerAddress &address)
{
    return std::all_of(address.bytes.begin(), address.bytes.end(), [](std::uint8_t byte) { return byte == 0; });
}

// A request of the older form, which asks for both families in one walk of
// the kernel's table (the newer one would take a walk for each), for the
// sockets in `states`.
inet_diag_req *putDumpRequest(char *buffer, unsigned sequence, std::uint32_t states)
{
    nlmsghdr *request = mnl_nlmsg_put_header(buffer);
    request->nlmsg_type = TCPDIAG_GETSOCK;
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request->nlmsg_seq = sequence;
    auto *filter = static_cast<inet_diag_req *>(mnl_nlmsg_put_extra_header(request, sizeof(inet_diag_req)));
    filter->idiag_states = states;
    filter->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    filter->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return filter;
}

// Opens a socket-diagnostics netlink socket; nullptr with errno set.
mnl_socket *openDiagnostics(int flags, unsigned &portId)
{
    mnl_socket *socket = mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC | flags);
    if (socket && mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) != 0) {
        const int error = errno;
        mnl_socket_close(socket);
        errno = error;
        return nullptr;
    }
    if (socket)
        portId = mnl_socket_get_portid(socket);
    return socket;
}

} // namespace

class ConnectionLookup::WalkChannel : public Channel {
public:
    explicit WalkChannel(ConnectionLookup &lookup) : m_lookup(lookup) {}
    void handleEvents(std::uint32_t) override { m_lookup.readWalk(); }

private:
    ConnectionLookup &m_lookup;
};

ConnectionLookup::ConnectionLookup(Reactor &reactor, std::uint16_t ignoredPort)
    : m_reactor(reactor),
      m_ignoredPort(ignoredPort),
      m_walkChannel(std::make_unique<WalkChannel>(*this)),
      m_buffer(BufferSize),
      m_walkBuffer(BufferSize)
{
}

ConnectionLookup::~ConnectionLookup()
{
    if (m_walkDeadline)
        m_reactor.cancelTimer(*m_walkDeadline);
    closeWalkSocket();
    closeExactSocket();
    m_reactor.freeAfterBatch(std::move(m_walkChannel)); // the batch under way may still name it
}

bool ConnectionLookup::open()
{
    return (m_exact || openExactSocket()) && (m_walker || openWalkSocket());
}

bool ConnectionLookup::openExactSocket()
{
    m_exact = openDiagnostics(0, m_exactPortId);
    if (!m_exact) {
        refuse("cannot open a socket-diagnostics netlink socket", errno);
        return false;
    }
    const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(ReplyTimeout);
    const timeval wait{0, suseconds_t(timeout.count())};
    if (::setsockopt(mnl_socket_get_fd(m_exact), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        refuse("cannot set up the socket-diagnostics netlink socket", errno);
        closeExactSocket();
        return false;
    }
    return true;
}

bool ConnectionLookup::openWalkSocket()
{
    m_walker = openDiagnostics(SOCK_NONBLOCK, m_walkerPortId);
    if (!m_walker) {
        refuse("cannot open a socket-diagnostics netlink socket", errno);
        return false;
    }
    m_reactor.watch(mnl_socket_get_fd(m_walker), EPOLLIN, m_walkChannel.get());
    return true;
}

void ConnectionLookup::closeExactSocket()
{
    if (m_exact)
        mnl_socket_close(m_exact);
    m_exact = nullptr;
}

void ConnectionLookup::closeWalkSocket()
{
    if (!m_walker)
        return;
    m_reactor.unwatch(mnl_socket_get_fd(m_walker));
    mnl_socket_close(m_walker);
    m_walker = nullptr;
}

void ConnectionLookup::refuse(const char *what, int error)
{
    m_refusal = QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(error)));
}

int ConnectionLookup::exchange(int (*onMessage)(const nlmsghdr *, void *), void *data)
{
    // Whatever the kernel still sends after a failure belongs to a request
    // given up: the socket goes with it.
    auto *request = reinterpret_cast<nlmsghdr *>(m_buffer.data());
    if (mnl_socket_sendto(m_exact, request, request->nlmsg_len) < 0) {
        refuse("cannot send the connection lookup to the kernel", errno);
        closeExactSocket();
        return -1;
    }
    const unsigned sequence = request->nlmsg_seq;
    const ssize_t received = mnl_socket_recvfrom(m_exact, m_buffer.data(), m_buffer.size());
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            refuse("the kernel did not answer the connection lookup in time", ETIMEDOUT);
        else
            refuse("cannot read the kernel's answer to the connection lookup", errno);
        closeExactSocket();
        return -1;
    }
    // The reply to a request for one socket is one read.
    errno = 0;
    const int outcome = mnl_cb_run(m_buffer.data(), std::size_t(received), sequence, m_exactPortId, onMessage, data);
    return outcome == MNL_CB_ERROR ? (errno ? errno : EPROTO) : 0;
}

bool ConnectionLookup::isListening(const Listeners &listeners, const Endpoint &local)
{
    const auto [first, last] = listeners.equal_range(local.port);
    return std::any_of(first, last, [&](const Listeners::value_type &listener) {
        return isUnspecified(listener.second) || listener.second == local.address;
    });
}

int ConnectionLookup::lookUpOne(const Endpoint &local, const Endpoint &remote, int state)
{
    nlmsghdr *request = mnl_nlmsg_put_header(m_buffer.data());
    request->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request->nlmsg_flags = NLM_F_REQUEST;
    request->nlmsg_seq = ++m_sequence;
    auto *filter = static_cast<inet_diag_req_v2 *>(mnl_nlmsg_put_extra_header(request, sizeof(inet_diag_req_v2)));
    filter->sdiag_family = std::uint8_t(local.address.family);
    filter->sdiag_protocol = IPPROTO_TCP;
    filter->id.idiag_sport = htons(local.port);
    filter->id.idiag_dport = htons(remote.port);
    putAddress(filter->id.idiag_src, local.address);
    putAddress(filter->id.idiag_dst, remote.address);
    // The kernel finds a link-local pair only on its own interface.
    filter->id.idiag_if = remote.address.scopeId;
    filter->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    filter->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    StateCount found{state, 0};
    const int error = exchange(countInState, &found);
    if (error == ENOENT) // no socket with these values
        return 0;
    return error == 0 ? found.count : -1 - std::max(error, 0);
}

ConnectionLookup::Answer ConnectionLookup::holdsOutbound(const Endpoint &local, const Endpoint &remote)
{
    if (local.port == m_ignoredPort || remote.port == m_ignoredPort || local.address.family != remote.address.family)
        return Answer::NotHeld;
    if (!m_exact && !openExactSocket())
        return Answer::Refused;
    // The kernel looks a pair up as it does an arriving segment: the
    // connection first; with no connection on remote port 0, the listener
    // that would take a new one at our end, which makes ours an accepted
    // connection (or one in its queue).
    int found = lookUpOne(local, remote, TCP_ESTABLISHED);
    if (found == 0)
        return Answer::NotHeld;
    if (found > 0) {
        found = lookUpOne(local, {remote.address, 0}, TCP_LISTEN);
        if (found >= 0)
            return found > 0 ? Answer::NotHeld : Answer::Held;
    }
    if (found < -1)
        refuse("the kernel refused the connection lookup", -1 - found);
    return Answer::Refused;
}

bool ConnectionLookup::sendWalkRequest(Phase phase)
{
    m_phase = phase;
    if (phase == Phase::Listeners) {
        putDumpRequest(m_walkBuffer.data(), m_walkSequence = ++m_sequence, 1U << TCP_LISTEN);
    } else {
        Bytecode program;
        program.portIsNot(INET_DIAG_BC_S_EQ, m_ignoredPort);
        program.portIsNot(INET_DIAG_BC_D_EQ, m_ignoredPort);
        const std::vector<std::uint8_t> &bytecode = program.finish();
        putDumpRequest(m_walkBuffer.data(), m_walkSequence = ++m_sequence, 1U << TCP_ESTABLISHED);
        mnl_attr_put(reinterpret_cast<nlmsghdr *>(m_walkBuffer.data()), INET_DIAG_REQ_BYTECODE, bytecode.size(),
                     bytecode.data());
    }
    const auto *request = reinterpret_cast<const nlmsghdr *>(m_walkBuffer.data());
    if (mnl_socket_sendto(m_walker, request, request->nlmsg_len) < 0) {
        refuse("cannot send the connection lookup to the kernel", errno);
        return false;
    }
    return true;
}

void ConnectionLookup::beginWalk(WalkDone done)
{
    const auto began = Reactor::Clock::now();
    m_walkDone = std::move(done);
    m_walkListeners.clear();
    m_walkPeers.clear();
    m_walkBusy = {};
    if ((!m_walker && !openWalkSocket()) || !sendWalkRequest(Phase::Listeners)) {
        // Told from the loop, as a walk that ran would be.
        m_walkDeadline = m_reactor.runAfter(std::chrono::milliseconds(0), [this] {
            m_walkDeadline.reset();
            endWalk(true);
        });
        return;
    }
    m_walkDeadline = m_reactor.runAfter(WalkTimeout, [this] {
        m_walkDeadline.reset();
        refuse("the kernel did not answer the connection lookup in time", ETIMEDOUT);
        endWalk(true);
    });
    m_walkBusy += Reactor::Clock::now() - began;
}

void ConnectionLookup::readWalk()
{
    if (m_phase == Phase::Idle || !m_walker)
        return; // nothing asked: whatever comes belongs to a walk given up
    const auto began = Reactor::Clock::now();
    const ssize_t received = mnl_socket_recvfrom(m_walker, m_walkBuffer.data(), m_walkBuffer.size());
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        m_walkBusy += Reactor::Clock::now() - began;
        return;
    }
    if (received < 0) {
        refuse("cannot read the kernel's answer to the connection lookup", errno);
        endWalk(true);
        return;
    }
    errno = 0;
    const int outcome =
        m_phase == Phase::Listeners
            ? mnl_cb_run(m_walkBuffer.data(), std::size_t(received), m_walkSequence, m_walkerPortId, collectListener,
                         &m_walkListeners)
            : mnl_cb_run(m_walkBuffer.data(), std::size_t(received), m_walkSequence, m_walkerPortId,
                         [](const nlmsghdr *message, void *self) {
                             static_cast<ConnectionLookup *>(self)->collectOutbound(message);
                             return MNL_CB_OK;
                         },
                         this);
    bool refused = false;
    bool ended = false;
    if (outcome == MNL_CB_ERROR) {
        refuse("the kernel refused the connection lookup", errno ? errno : EPROTO);
        refused = ended = true;
    } else if (outcome == MNL_CB_STOP && m_phase == Phase::Listeners) {
        refused = ended = !sendWalkRequest(Phase::Connections);
    } else if (outcome == MNL_CB_STOP) {
        ended = true;
    }
    m_walkBusy += Reactor::Clock::now() - began;
    if (ended)
        endWalk(refused);
}

void ConnectionLookup::finishWalk()
{
    while (m_phase != Phase::Idle && m_walker && m_walkDeadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_walkDeadline->deadline() - Reactor::Clock::now());
        pollfd answer{mnl_socket_get_fd(m_walker), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&answer, 1, int(left.count())) == 0) {
            m_reactor.cancelTimer(*m_walkDeadline);
            m_walkDeadline.reset();
            refuse("the kernel did not answer the connection lookup in time", ETIMEDOUT);
            endWalk(true);
            return;
        }
        readWalk();
    }
}

void ConnectionLookup::collectOutbound(const nlmsghdr *message)
{
    // The bytecode already left out the ignored port.
    const inet_diag_msg *socket = socketOf(message);
    if (!socket)
        return;
    const std::optional<Endpoint> local = localEndOf(*socket);
    if (!local || isListening(m_walkListeners, *local))
        return;
    if (const std::optional<PeerAddress> remote = addressOf(socket->idiag_family, socket->id.idiag_dst, socket->id.idiag_if))
        m_walkPeers.insert(*remote);
}

void ConnectionLookup::endWalk(bool refused)
{
    if (m_walkDeadline)
        m_reactor.cancelTimer(*m_walkDeadline);
    m_walkDeadline.reset();
    if (refused)
        closeWalkSocket(); // the rest of a dump given up is not read
    m_phase = Phase::Idle;
    Walk walk;
    walk.refused = refused;
    walk.busy = m_walkBusy;
    if (!refused)
        walk.peers = std::move(m_walkPeers);
    m_walkPeers.clear();
    m_walkListeners.clear();
    const WalkDone done = std::move(m_walkDone);
    m_walkDone = nullptr;
    done(std::move(walk)); // may begin the next walk
}

} // namespace net
