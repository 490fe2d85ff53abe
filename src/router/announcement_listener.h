#pragma once
// Hears the router say that it (re)started: PCP ANNOUNCE and NAT-PMP's
// unasked public address reply, sent to UDP 5350 at 224.0.0.1 (and PCP's
// to ff02::1). Other programs on the machine listen there too, so the
// sockets are bound with address and port reuse. Only a datagram from one
// of the gateways counts (anyone on the LAN can send one), over IPv6 also
// one from a link-local address while there is an IPv6 gateway; at most
// MaxDatagramsPerTurn are read a turn. It is freed only outside its own
// events (the owner lives as long as it).

#include "router/local_network.h"
#include "router/pcp_message.h"

#include "net/reactor.h"

#include <functional>
#include <optional>

namespace router {

class AnnouncementListener {
public:
    static constexpr int MaxDatagramsPerTurn = 16;
    // Told once for each announcement believed.
    using Heard = std::function<void()>;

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
