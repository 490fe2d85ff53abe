/*
 * Turns bursts of rtnetlink messages into one delayed call to the owner. The constructor
 * subscribes, handleEvents() drains the socket, read() looks for a deleted default route, and
 * noteChange() starts the timer unless one is running. m_defaultRouteWent gathers over the burst
 * until the timer hands it over.
 */
#include "router/network_watcher.h"

#include <cerrno>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace router {

NetworkWatcher::NetworkWatcher(net::Reactor &reactor, Changed changed)
    : m_reactor(reactor), m_changed(std::move(changed))
{
    // Non-blocking, because handleEvents() reads until nothing is left.
    m_socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (!m_socket)
        return;
    const unsigned groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (mnl_socket_bind(m_socket, groups, MNL_SOCKET_AUTOPID) != 0) {
        mnl_socket_close(m_socket);
        // Null makes listening() false and keeps the destructor off the closed socket.
        m_socket = nullptr;
        return;
    }
    m_reactor.watch(mnl_socket_get_fd(m_socket), EPOLLIN, this);
}

NetworkWatcher::~NetworkWatcher()
{
    if (m_quiet)
        m_reactor.cancelTimer(*m_quiet);
    if (m_socket) {
        m_reactor.unwatch(mnl_socket_get_fd(m_socket));
        mnl_socket_close(m_socket);
    }
}

void NetworkWatcher::handleEvents(std::uint32_t)
{
    // What changed is read afresh by the owner: the messages are only a
    // sign, but for a default route's deletion.
    char buffer[8192];
    for (int messages = 0; messages < MaxMessagesPerTurn; ++messages) {
        const ssize_t received = mnl_socket_recvfrom(m_socket, buffer, sizeof buffer);
        if (received < 0) {
            // The lost messages cannot be inspected, so a deletion is assumed. Reading then goes
            // on, as the queue may still hold messages.
            if (errno == ENOBUFS) {
                m_defaultRouteWent = true;
                noteChange();
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            continue;
        }
        read(buffer, std::size_t(received));
        noteChange();
    }
}

void NetworkWatcher::read(const char *buffer, std::size_t size)
{
    auto *message = reinterpret_cast<const nlmsghdr *>(buffer);
    int left = int(size);
    for (; mnl_nlmsg_ok(message, left); message = mnl_nlmsg_next(message, &left)) {
        // The length is checked before the payload is read as an rtmsg.
        if (message->nlmsg_type != RTM_DELROUTE || mnl_nlmsg_get_payload_len(message) < sizeof(rtmsg))
            continue;
        const auto *route = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(message));
        // A destination length of 0 is the default route in either family; a /24 route is passed
        // over, and so are other tables.
        if (route->rtm_dst_len == 0 && route->rtm_table == RT_TABLE_MAIN)
            m_defaultRouteWent = true;
    }
}

void NetworkWatcher::noteChange()
{
    // Told once after the first of a burst, so a link that keeps flapping
    // cannot put the telling off for ever.
    if (m_quiet)
        return;
    m_quiet = m_reactor.runAfter(QuietTime, [this] {
        m_quiet.reset();
        // Flag and timer are cleared before the call, so a later change starts a new wait. A route
        // deleted at 0 ms and restored at 50 ms gives one call at 300 ms, with true.
        const bool went = m_defaultRouteWent;
        m_defaultRouteWent = false;
        m_changed(went);
    });
}

} // namespace router
