#pragma once
// A NAT-PMP (RFC 6886) client for one IPv4 mapping, through libnatpmp,
// on the reactor: the library's socket (non-blocking, connected to the
// gateway) is watched for replies, and its retransmission deadline is a
// reactor timer, so nothing waits. The gateway's external address is asked
// first, then the mapping. A reply is believed only from the gateway's
// address (the library checks) and only for our request: its type, our
// internal port.
//
// The library resends at 250 ms, doubling; PCP has been tried for a while
// before this client runs, so it gives up after MaxTransmissions.

#include "router/local_network.h"
#include "router/mapping_client.h"

#include "net/reactor.h"

#include <natpmp.h>

#include <optional>

namespace router {

class NatPmpClient : public MappingClient, public net::Channel {
public:
    static constexpr int MaxTransmissions = 5;

    NatPmpClient(net::Reactor &reactor, const Gateway &gateway, MappingListener listener,
                 std::uint16_t serverPort = NATPMP_PORT);
    ~NatPmpClient() override;

    void request(std::uint32_t lifetime) override;
    void release() override;
    void handleEvents(std::uint32_t epollEvents) override;

private:
    enum class Step { Idle, PublicAddress, Mapping, Deleting };

    bool open();
    void send(Step step);
    void poll();
    void armTimer();
    void stopTimer();
    void finish(const MappingEvent &event);
    void onResponse(const natpmpresp_t &response);

    net::Reactor &m_reactor;
    Gateway m_gateway;
    std::uint16_t m_serverPort;
    MappingListener m_listener;
    natpmp_t m_natpmp{};
    bool m_open = false;
    Step m_step = Step::Idle;
    std::uint32_t m_lifetime = 0;
    std::optional<net::PeerAddress> m_externalAddress;
    std::optional<net::Reactor::TimerId> m_timer;
};

// What a NAT-PMP result code means for the mapping.
MappingEvent NatPmpRefusal(int libraryError);

} // namespace router
