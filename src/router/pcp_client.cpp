/*
 * Runs one PCP mapping over a connected UDP socket, resending until an answer, an error or the end
 * of the policy. request() and release() share m_request, and a lifetime of zero marks a delete;
 * the later steps read that field to choose the outcome. m_pending tells whether an answer is
 * awaited, and replies that come without it are read and dropped. Outcomes go through finish(),
 * and its callers touch nothing of the client afterwards, because the listener may have destroyed
 * it.
 */
#include "router/pcp_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace router {

namespace {

// Returns the length of the structure actually filled, which is what bind() and connect() need.
// Address bytes are already in network order; only the port is converted.
socklen_t toSockaddr(const net::PeerAddress &address, std::uint16_t port, unsigned scopeId, sockaddr_storage &out)
{
    std::memset(&out, 0, sizeof out);
    if (address.family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        std::memcpy(&v4->sin_addr, address.bytes.data(), 4);
        return sizeof *v4;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    // A link-local gateway can be reached only with the interface's scope.
    v6->sin6_scope_id = scopeId;
    std::memcpy(&v6->sin6_addr, address.bytes.data(), 16);
    return sizeof *v6;
}

std::uint16_t portOf(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
}

// The address as PCP carries it: IPv6 as is, IPv4 mapped.
pcp::Address toPcpAddress(const net::PeerAddress &address)
{
    if (address.family == AF_INET6)
        return address.bytes;
    // Bytes 10 and 11 are already 0xff, and the four IPv4 bytes go into 12 to 15.
    pcp::Address mapped = pcp::mappedAnyIpv4();
    std::memcpy(mapped.data() + 12, address.bytes.data(), 4);
    return mapped;
}

// Goes through a sockaddr_in6 so that PeerAddress does its own conversion. The unchecked
// dereference relies on fromSockaddr() giving a value for AF_INET6.
net::PeerAddress fromPcpAddress(const pcp::Address &address)
{
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, address.data(), 16);
    return *net::PeerAddress::fromSockaddr(reinterpret_cast<const sockaddr *>(&v6));
}

} // namespace

PcpClient::PcpClient(net::Reactor &reactor, const Gateway &server, std::optional<net::PeerAddress> source,
                     const pcp::Nonce &nonce, MappingListener listener, RetransmitPolicy policy,
                     std::uint16_t serverPort)
    : m_reactor(reactor), m_server(server), m_serverPort(serverPort), m_source(source), m_listener(std::move(listener)),
      m_policy(policy)
{
    // These fields stay the same for the client's life. The client address is filled in by
    // openSocket(), the lifetime by each request or release.
    m_request.nonce = nonce;
    m_request.internalPort = MappedPort;
    m_request.suggestedExternalPort = MappedPort;
    // No particular address is wanted, but its form still tells the server the family: the
    // IPv4-mapped zero address for IPv4, all zeros for IPv6.
    m_request.suggestedExternalAddress = server.address.family == AF_INET ? pcp::mappedAnyIpv4() : pcp::Address{};
}

PcpClient::~PcpClient()
{
    stopWaiting();
    if (m_fd >= 0) {
        m_reactor.unwatch(m_fd);
        ::close(m_fd);
    }
}

bool PcpClient::openSocket()
{
    if (m_fd >= 0)
        return true;
    const int family = m_server.address.family;
    m_fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (m_fd < 0)
        return false;
    sockaddr_storage address;
    bool ready = true;
    if (m_source) {
        // Port 0 lets the kernel pick the local port.
        const socklen_t size = toSockaddr(*m_source, 0, 0, address);
        ready = ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), size) == 0;
    }
    const socklen_t size = toSockaddr(m_server.address, m_serverPort, m_server.scopeId, address);
    // A failed bind skips the connect, and a failure of either skips getsockname(), so all of them
    // meet in the one cleanup below.
    ready = ready && ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), size) == 0;
    // The client address in the header is the one the server sees.
    sockaddr_storage local{};
    socklen_t localSize = sizeof local;
    std::optional<net::PeerAddress> own;
    // Asked after connect(), as only then has the kernel settled the local address when no source
    // was given.
    if (ready && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &localSize) == 0)
        own = net::PeerAddress::fromSockaddr(reinterpret_cast<sockaddr *>(&local));
    if (!own) {
        ::close(m_fd);
        // Without this the next request would take the closed descriptor for an open socket.
        m_fd = -1;
        return false;
    }
    m_request.client = toPcpAddress(*own);
    m_reactor.watch(m_fd, EPOLLIN, this);
    return true;
}

void PcpClient::request(std::uint32_t lifetime)
{
    // A renewal may come while an earlier request is still waiting; its timer is cancelled so that
    // only one schedule runs.
    stopWaiting();
    if (!openSocket()) {
        // The listener runs before request() returns in this case.
        finish(mappingEvent(MappingEvent::Kind::NoNetwork, QStringLiteral("no route to the router")));
        return;
    }
    m_request.lifetime = lifetime;
    m_pending = true;
    m_sent = 0;
    transmit();
}

void PcpClient::release()
{
    stopWaiting();
    // With no socket nothing was ever sent, so there is nothing to delete.
    if (m_fd < 0) {
        finish(mappingEvent(MappingEvent::Kind::Released));
        return;
    }
    m_request.lifetime = 0;
    m_pending = true;
    // With four transmissions m_sent starts at 3 and transmit() makes it 4, so onWaitOver() finds
    // none left and ends in NoAnswer. The wait is the one the policy gives its last transmission.
    m_sent = m_policy.transmissions - 1; // once: the exit does not wait for a resend
    transmit();
}

void PcpClient::transmit()
{
    const auto message = pcp::buildMapRequest(m_request);
    // A full send buffer or a transient error counts as a lost datagram;
    // no route is no network, told from the loop rather than from inside
    // the caller's request.
    const bool sent = ::send(m_fd, message.data(), message.size(), 0) >= 0;
    if (!sent && isNoRouteError(errno)) {
        // Kept in m_timer like any wait, so a new request, a release or the destructor can still
        // cancel the telling.
        m_timer = m_reactor.runAfter(std::chrono::milliseconds(0), [this] {
            m_timer.reset();
            const bool deleting = m_request.lifetime == 0;
            finish(mappingEvent(deleting ? MappingEvent::Kind::NoAnswer : MappingEvent::Kind::NoNetwork,
                                QStringLiteral("no route to the router")));
        });
        return;
    }
    ++m_sent;
    // m_sent already counts this transmission, so the first wait is asked for with 1. The jitter
    // keeps clients from resending in step.
    m_timer = m_reactor.runAfter(retransmitWait(m_policy, m_sent, randomJitter()), [this] {
        m_timer.reset();
        onWaitOver();
    });
}

void PcpClient::onWaitOver()
{
    if (m_sent < m_policy.transmissions) {
        transmit();
        return;
    }
    finish(mappingEvent(MappingEvent::Kind::NoAnswer));
}

void PcpClient::stopWaiting()
{
    if (m_timer)
        m_reactor.cancelTimer(*m_timer);
    m_timer.reset();
    m_pending = false;
}

void PcpClient::finish(const MappingEvent &event)
{
    // Done before the listener is called: it may start a new request, whose timer and m_pending
    // must not be cleared afterwards.
    stopWaiting();
    m_listener(event);
}

void PcpClient::handleEvents(std::uint32_t)
{
    // Bounded per turn: a flood from the gateway cannot hold the loop.
    for (int datagrams = 0; datagrams < 16; ++datagrams) {
        // The four spare octets let an oversized datagram show a size above the maximum, which the
        // parser rejects; cut to the maximum it could pass for a whole one.
        std::uint8_t buffer[pcp::MaxMessageSize + 4];
        sockaddr_storage from{};
        socklen_t fromSize = sizeof from;
        const ssize_t size = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
        if (size < 0) {
            // On a connected UDP socket an ICMP port unreachable shows up as this error. When
            // nothing is pending it is merely consumed and reading goes on.
            if (errno == ECONNREFUSED && m_pending) {
                const bool deleting = m_request.lifetime == 0;
                finish(mappingEvent(deleting ? MappingEvent::Kind::Released : MappingEvent::Kind::Unsupported,
                                    QStringLiteral("no PCP server")));
                return; // the listener may have dropped this client
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            continue;
        }
        const std::optional<net::PeerAddress> source =
            net::PeerAddress::fromSockaddr(reinterpret_cast<sockaddr *>(&from));
        // Checked after the read, so that unwanted datagrams still leave the socket.
        if (!m_pending || !source || *source != m_server.address || portOf(from) != m_serverPort)
            continue;
        // A datagram that is no answer to m_request changes nothing: the wait goes on and no
        // resend is provoked.
        if (const auto reply = pcp::parseMapReply(buffer, std::size_t(size), m_request)) {
            onReply(*reply);
            return; // the listener may have dropped this client
        }
    }
}

void PcpClient::onReply(const pcp::MapReply &reply)
{
    using Kind = MappingEvent::Kind;
    // The delete is tested first below, so even an unsupported version counts as Refused there.
    // For a request that same reply is Unsupported.
    MappingEvent event;
    const net::PeerAddress external = fromPcpAddress(reply.externalAddress);
    // An all-zero address names no external address, so the field is left empty.
    if (!isUnspecified(external))
        event.externalAddress = external;
    event.externalPort = reply.externalPort;
    event.lifetime = reply.lifetime;
    // A reply of this kind is made up by the parser without reading an epoch, so there is none to
    // pass on.
    if (!reply.unsupportedVersion)
        event.epoch = reply.epoch;
    // Any answer to a delete but success leaves the mapping on the router
    // (miniupnpd answers NOT_AUTHORIZED for a pinhole it renewed).
    if (m_request.lifetime == 0)
        event.kind = reply.result == std::uint8_t(pcp::Result::Success) ? Kind::Released : Kind::Refused;
    else if (reply.unsupportedVersion)
        event.kind = Kind::Unsupported;
    else if (reply.result == std::uint8_t(pcp::Result::Success))
        event.kind = Kind::Granted;
    else if (reply.result == std::uint8_t(pcp::Result::NoResources) ||
             reply.result == std::uint8_t(pcp::Result::CannotProvideExternal))
        event.kind = Kind::HeldElsewhere;
    else
        event.kind = Kind::Refused;
    event.reason = QString::fromLatin1(pcp::resultText(reply.result));
    finish(event);
}

} // namespace router
