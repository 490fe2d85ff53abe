#pragma once
// A PCP MAP client for one mapping, on the reactor.
//
// Its own non-blocking UDP socket is connected to the server (the default
// gateway, port 5351), so the kernel drops datagrams from anyone else, and
// each datagram's source is checked again before its content is read. For
// an IPv6 pinhole the socket is bound to the internal address first: the
// server takes a request's source as the address to open; for IPv4 it is
// bound to the source the mapping is for. The nonce is the mapping's own,
// given by the owner and kept by it from client to client, so renewals,
// the delete, and a request after the machine's address moved all name the
// same mapping.
//
// Transmissions follow the retransmit policy (lease_timing.h); an ICMP
// port unreachable ends the request at once, as no PCP server listens, and
// a send that finds no route ends it in NoNetwork. A delete is Released
// only when the server answers it with success.

#include "net/reactor.h"
#include "router/lease_timing.h"
#include "router/local_network.h"
#include "router/mapping_client.h"
#include "router/pcp_message.h"

#include <optional>

namespace router {

class PcpClient : public MappingClient, public net::Channel {
public:
    // source: the address to send from, or none to let the kernel choose.
    PcpClient(net::Reactor &reactor, const Gateway &server, std::optional<net::PeerAddress> source,
              const pcp::Nonce &nonce, MappingListener listener, RetransmitPolicy policy = {},
              std::uint16_t serverPort = pcp::ServerPort);
    ~PcpClient() override;

    void request(std::uint32_t lifetime) override;
    void release() override;
    void handleEvents(std::uint32_t epollEvents) override;

private:
    bool openSocket();
    void transmit();
    void onWaitOver();
    void stopWaiting();
    void finish(const MappingEvent &event);
    void onReply(const pcp::MapReply &reply);

    net::Reactor &m_reactor;
    Gateway m_server;
    std::uint16_t m_serverPort;
    std::optional<net::PeerAddress> m_source;
    MappingListener m_listener;
    RetransmitPolicy m_policy;
    int m_fd = -1;
    pcp::MapRequest m_request;
    bool m_pending = false;
    int m_sent = 0;
    std::optional<net::Reactor::TimerId> m_timer;
};

} // namespace router
