#pragma once
// A NAT-PMP (RFC 6886) client for one IPv4 mapping, through libnatpmp,
// on the reactor: the library's socket (non-blocking, connected to the
// gateway) is watched for replies, and its retransmission deadline is a
// reactor timer, so nothing waits. The gateway's external address is asked
// first, then the mapping, at each request and renewal. A reply is believed only from the gateway's
// address (the library checks) and only for our request: its type, our
// internal port.
//
// The schedule is ours (a retransmit policy, lease_timing.h): each
// transmission is the library's send made again, and the request ends in
// NoAnswer after the last one's wait. By default it follows the library's
// own, 250 ms doubling, over MaxTransmissions, as PCP has been tried for a
// while before this client runs. At most MaxDatagramsPerTurn are read a
// turn. An error answer to a delete is Refused.

#include "net/reactor.h"
#include "router/lease_timing.h"
#include "router/local_network.h"
#include "router/mapping_client.h"

#include <natpmp.h>
#include <optional>

namespace router {

class NatPmpClient : public MappingClient, public net::Channel {
public:
    static constexpr int MaxTransmissions = 5;
    static constexpr RetransmitPolicy LibrarySchedule{std::chrono::milliseconds(250), MaxTransmissions};
    static constexpr int MaxDatagramsPerTurn = 16;

    NatPmpClient(net::Reactor &reactor, const Gateway &gateway, MappingListener listener,
                 std::uint16_t serverPort = NATPMP_PORT, RetransmitPolicy policy = LibrarySchedule);
    ~NatPmpClient() override;

    void request(std::uint32_t lifetime) override;
    void release() override;
    void handleEvents(std::uint32_t epollEvents) override;

private:
    enum class Step { Idle, PublicAddress, Mapping, Deleting };

    bool open();
    void send(Step step);
    void transmit();
    void askAgain();
    void poll();
    void stopTimer();
    void finish(const MappingEvent &event);
    bool dropShortReplies();

    net::Reactor &m_reactor;
    Gateway m_gateway;
    std::uint16_t m_serverPort;
    MappingListener m_listener;
    RetransmitPolicy m_policy;
    natpmp_t m_natpmp{};
    int m_sent = 0;
    bool m_open = false;
    Step m_step = Step::Idle;
    std::uint32_t m_lifetime = 0;
    std::optional<net::PeerAddress> m_externalAddress;
    std::optional<net::Reactor::TimerId> m_timer;
};

// Whether a datagram is long enough for the reply its opcode names. The
// library reads a short one as if whole, past what arrived, so a short
// one is dropped before it sees it.
bool natPmpReplyComplete(const std::uint8_t *data, std::size_t size);

// What the library's reading of a reply to our mapping request means: the
// outcome, or none when it is no answer to that request (ask again).
std::optional<MappingEvent> natPmpMappingOutcome(int readResult, const natpmpresp_t &response);

} // namespace router
