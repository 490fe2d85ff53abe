#include "net/connection_lookup.h"

#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

std::uint64_t cookieOf(const inet_diag_msg &socket)
{
    return std::uint64_t(socket.id.idiag_cookie[1]) << 32 | socket.id.idiag_cookie[0];
}

bool isUnspecified(const PeerAddress &address)
{
    return std::all_of(address.bytes.begin(), address.bytes.end(), [](std::uint8_t byte) { return byte == 0; });
}

// Whether an IPv6 listener is IPv6-only: the kernel tells it of every
// listening IPv6 socket.
bool isIPv6Only(const nlmsghdr *message)
{
    bool only = false;
    mnl_attr_parse(
        message, sizeof(inet_diag_msg),
        [](const nlattr *attribute, void *data) {
            if (mnl_attr_get_type(attribute) == INET_DIAG_SKV6ONLY && mnl_attr_get_payload_len(attribute) >= 1)
                *static_cast<bool *>(data) = mnl_attr_get_u8(attribute) != 0;
            return MNL_CB_OK;
        },
        &only);
    return only;
}

int collectListener(const nlmsghdr *message, void *into)
{
    const inet_diag_msg *socket = socketOf(message);
    if (!socket || socket->idiag_state != TCP_LISTEN)
        return MNL_CB_OK;
    if (const std::optional<ConnectionLookup::Endpoint> local = localEndOf(*socket)) {
        const bool ipv6Only = socket->idiag_family == AF_INET6 && isIPv6Only(message);
        static_cast<OutboundRule::Listeners *>(into)->emplace(
            local->port, OutboundRule::Listener::of(socket->idiag_family, local->address, ipv6Only));
    }
    return MNL_CB_OK;
}

// The four values go in the pair's own family; an IPv4 pair also finds an
// IPv6 (dual-stack) socket that holds it IPv4-mapped.
void putAddress(__be32 (&field)[4], const PeerAddress &address)
{
    std::memcpy(field, address.bytes.data(), std::size_t(addressLength(address)));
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

OutboundRule::Listener OutboundRule::Listener::of(int socketFamily, const PeerAddress &address, bool ipv6Only)
{
    // Only an IPv6 socket bound to every address takes IPv4 connections
    // too; one bound to an IPv4-mapped address is an IPv4 listener.
    return {address, socketFamily == AF_INET6 && address.family == AF_INET6 && isUnspecified(address) && !ipv6Only};
}

bool OutboundRule::listened(const Listeners &listeners, const PeerAddress &address, std::uint16_t port)
{
    const auto [first, last] = listeners.equal_range(port);
    return std::any_of(first, last, [&](const Listeners::value_type &entry) {
        const Listener &listener = entry.second;
        if (listener.address.family != address.family)
            return address.family == AF_INET && listener.alsoIPv4;
        return isUnspecified(listener.address) || listener.address == address;
    });
}

bool OutboundRule::readEphemeralRange()
{
    std::FILE *file = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re");
    if (!file)
        return false;
    unsigned first = 0;
    unsigned last = 0;
    const bool read = std::fscanf(file, "%u %u", &first, &last) == 2 && first <= last && last <= 65535;
    std::fclose(file);
    if (read) {
        firstEphemeral = std::uint16_t(first);
        lastEphemeral = std::uint16_t(last);
    }
    return read;
}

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
    m_rule.user = ::geteuid();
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
    m_rule.readEphemeralRange();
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
    // A signal's handler interrupts the wait but ends nothing here.
    auto *request = reinterpret_cast<nlmsghdr *>(m_buffer.data());
    ssize_t sent;
    do
        sent = mnl_socket_sendto(m_exact, request, request->nlmsg_len);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        refuse("cannot send the connection lookup to the kernel", errno);
        closeExactSocket();
        return -1;
    }
    const unsigned sequence = request->nlmsg_seq;
    ssize_t received;
    do
        received = mnl_socket_recvfrom(m_exact, m_buffer.data(), m_buffer.size());
    while (received < 0 && errno == EINTR);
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

int ConnectionLookup::lookUpOne(const Endpoint &local, const Endpoint &remote, Found &found)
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

    // A lookup of one socket reports it in whatever state it is in.
    return exchange(
        [](const nlmsghdr *message, void *into) {
            const inet_diag_msg *socket = socketOf(message);
            auto *found = static_cast<Found *>(into);
            if (socket && socket->idiag_state == found->state) {
                found->found = true;
                found->owner = socket->idiag_uid;
                found->cookie = cookieOf(*socket);
            }
            return MNL_CB_OK;
        },
        &found);
}

ConnectionLookup::Answer ConnectionLookup::holdsOutbound(const Endpoint &local, const Endpoint &remote)
{
    if (local.port == m_ignoredPort || remote.port == m_ignoredPort || local.address.family != remote.address.family)
        return Answer::NotHeld;
    if (!m_exact && !openExactSocket())
        return Answer::Refused;
    // The kernel looks a pair up as it does an arriving segment: the
    // connection first; with no connection on remote port 0, the listener
    // of the pair's family that would take a new one at our end, which
    // makes ours an accepted connection (or one in its queue).
    Found connection{TCP_ESTABLISHED};
    int error = lookUpOne(local, remote, connection);
    if (error == ENOENT || (error == 0 && !connection.found))
        return Answer::NotHeld;
    if (error == 0) {
        if (!m_rule.mayCount(connection.owner, local.port) || m_seenInbound.count(connection.cookie))
            return Answer::NotHeld;
        Found listener{TCP_LISTEN};
        error = lookUpOne(local, {remote.address, 0}, listener);
        if (error == ENOENT || error == 0)
            return error == 0 && listener.found ? Answer::NotHeld : Answer::Held;
    }
    if (error > 0)
        refuse("the kernel refused the connection lookup", error);
    return Answer::Refused;
}

bool ConnectionLookup::sendWalkRequest(Phase phase)
{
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
    ssize_t sent;
    do
        sent = mnl_socket_sendto(m_walker, request, request->nlmsg_len);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        refuse("cannot send the connection lookup to the kernel", errno);
        m_phase = Phase::Idle; // nothing asked: nothing of it is read
        return false;
    }
    m_phase = phase;
    return true;
}

void ConnectionLookup::beginWalk(WalkDone done)
{
    const auto began = Reactor::Clock::now();
    m_walkDone = std::move(done);
    m_walkListeners.clear();
    m_walkPeers.clear();
    m_walkInbound.clear();
    m_walkBusy = {};
    m_rule.readEphemeralRange(); // kept as it was where it cannot be read (no descriptor left)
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

void ConnectionLookup::collectOutbound(const nlmsghdr *message)
{
    // The bytecode already left out the ignored port.
    const inet_diag_msg *socket = socketOf(message);
    if (!socket)
        return;
    const std::optional<Endpoint> local = localEndOf(*socket);
    if (!local || !m_rule.mayCount(socket->idiag_uid, local->port))
        return;
    const std::uint64_t cookie = cookieOf(*socket);
    if (m_seenInbound.count(cookie) || OutboundRule::listened(m_walkListeners, local->address, local->port)) {
        m_walkInbound.insert(cookie);
        return;
    }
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
    if (!refused) {
        walk.peers = std::move(m_walkPeers);
        // What this walk no longer saw has closed: its cookie is not reused.
        m_seenInbound = std::move(m_walkInbound);
    }
    m_walkPeers.clear();
    m_walkInbound.clear();
    m_walkListeners.clear();
    const WalkDone done = std::move(m_walkDone);
    m_walkDone = nullptr;
    done(std::move(walk)); // may begin the next walk
}

} // namespace net
