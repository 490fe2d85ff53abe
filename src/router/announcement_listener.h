#pragma once
// Hears the router say that it (re)started: PCP ANNOUNCE and NAT-PMP's
// unasked public address reply, sent to UDP 5350 at 224.0.0.1 (and PCP's
// to ff02::1). Other programs on the machine listen there too, so the
// sockets are bound with address and port reuse. Only a datagram from the
// gateway of its family counts (anyone on the LAN can send one): over IPv6
// the default route's next hop itself, its link-local address with its
// interface, never any link-local source. The owner is told the family and
// the epoch, to judge it against the router's last word. At most
// MaxDatagramsPerTurn are read a turn. It is freed only outside its own
// events (the owner lives as long as it).

#include "net/reactor.h"
#include "router/local_network.h"
#include "router/pcp_message.h"

#include <functional>
#include <optional>

namespace router {

class AnnouncementListener {
public:
    static constexpr int MaxDatagramsPerTurn = 16;
    // Told once for each announcement from a gateway: its family, its epoch.
    using Heard = std::function<void(int family, std::uint32_t epoch)>;

    AnnouncementListener(net::Reactor &reactor, std::uint16_t port, Heard heard);
    ~AnnouncementListener();
    AnnouncementListener(const AnnouncementListener &) = delete;
    AnnouncementListener &operator=(const AnnouncementListener &) = delete;

    // The gateways whose word counts; set again after a network change.
    void setGateways(std::optional<Gateway> ipv4, std::optional<Gateway> ipv6);

private:
    struct Socket : net::Channel {
        AnnouncementListener *owner = nullptr;
        int fd = -1;
        void handleEvents(std::uint32_t) override { owner->drain(fd); }
    };
    void open(Socket &socket, int family, std::uint16_t port);
    void drain(int fd);

    net::Reactor &m_reactor;
    Heard m_heard;
    Socket m_ipv4;
    Socket m_ipv6;
    std::optional<Gateway> m_ipv4Gateway;
    std::optional<Gateway> m_ipv6Gateway;
};

} // namespace router
