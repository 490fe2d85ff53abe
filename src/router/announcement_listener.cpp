#include "router/announcement_listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace router {

AnnouncementListener::AnnouncementListener(net::Reactor &reactor, std::uint16_t port, Heard heard)
    : m_reactor(reactor), m_heard(std::move(heard))
{
    open(m_ipv4, AF_INET, port);
    open(m_ipv6, AF_INET6, port);
}

AnnouncementListener::~AnnouncementListener()
{
    for (Socket *socket : {&m_ipv4, &m_ipv6})
        if (socket->fd >= 0) {
            // Unwatched before the close, while the number still means this socket; once closed,
            // it can be given to another descriptor.
            m_reactor.unwatch(socket->fd);
            ::close(socket->fd);
        }
}

void AnnouncementListener::open(Socket &socket, int family, std::uint16_t port)
{
    socket.owner = this;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    bool bound = false;
    if (family == AF_INET) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0;
        // 224.0.0.1 is joined by every host already; asked anyway, in case.
        ip_mreqn group{};
        ::inet_pton(AF_INET, "224.0.0.1", &group.imr_multiaddr);
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        // IPV6_V6ONLY is set before the bind, so this socket leaves the IPv4 side of the port to
        // m_ipv4.
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0;
    }
    // Without it only a renewal's epoch tells of a restart.
    if (!bound) {
        ::close(fd);
        return;
    }
    // Stored only once the bind has succeeded: a socket that failed keeps -1, which the destructor
    // takes as nothing to unwatch or close.
    socket.fd = fd;
    m_reactor.watch(fd, EPOLLIN, &socket);
}

void AnnouncementListener::setGateways(std::optional<Gateway> ipv4, std::optional<Gateway> ipv6)
{
    m_ipv4Gateway = ipv4;
    m_ipv6Gateway = ipv6;
}

void AnnouncementListener::drain(int fd)
{
    for (int datagrams = 0; datagrams < MaxDatagramsPerTurn; ++datagrams) {
        std::uint8_t buffer[pcp::MaxMessageSize + 4];
        sockaddr_storage from{};
        socklen_t fromSize = sizeof from;
        const ssize_t size = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
        if (size < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            continue;
        }
        const std::optional<net::PeerAddress> source =
            net::PeerAddress::fromSockaddr(reinterpret_cast<sockaddr *>(&from));
        if (!source)
            continue;
        const std::optional<Gateway> &gateway = source->family == AF_INET ? m_ipv4Gateway : m_ipv6Gateway;
        // A link-local gateway is one on its own link: the interface counts too.
        const unsigned scope = from.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(from).sin6_scope_id : 0;
        const bool fromGateway =
            gateway && gateway->address == *source && (!gateway->scopeId || gateway->scopeId == scope);
        if (!fromGateway)
            continue;
        if (const auto announcement = pcp::parseAnnouncement(buffer, std::size_t(size)))
            m_heard(source->family, announcement->epoch);
    }
}

} // namespace router
