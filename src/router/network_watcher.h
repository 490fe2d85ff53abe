#pragma once
// Tells when the machine's network changed: a link, an address or a route
// appeared, went or changed (rtnetlink multicast groups, through libmnl).
// The kernel's messages come in bursts; the owner is told QuietTime after the
// first message of a burst, and then reads what it needs afresh. A
// socket whose buffer overran (ENOBUFS) lost messages: that too is a
// change. At most MaxMessagesPerTurn datagrams are read a turn.

#include "net/reactor.h"

#include <chrono>
#include <functional>
#include <optional>

struct mnl_socket;

namespace router {

class NetworkWatcher : public net::Channel {
public:
    static constexpr int MaxMessagesPerTurn = 16;
    static constexpr std::chrono::milliseconds QuietTime{300};

    NetworkWatcher(net::Reactor &reactor, std::function<void()> changed);
    ~NetworkWatcher() override;
    // False when the kernel would not let us listen: no change is told.
    bool listening() const { return m_socket != nullptr; }

    void handleEvents(std::uint32_t epollEvents) override;

private:
    void noteChange();

    net::Reactor &m_reactor;
    std::function<void()> m_changed;
    mnl_socket *m_socket = nullptr;
    std::optional<net::Reactor::TimerId> m_quiet;
};

} // namespace router
