#pragma once
// Tells when the machine's network changed: a link, an address or a route
// appeared, went or changed (rtnetlink multicast groups, through libmnl).
// The kernel's messages come in bursts; the owner is told QuietTime after the
// first message of a burst, and then reads what it needs afresh, told
// only whether a default route was deleted within the burst: one that went
// and came back looks unchanged afterwards, yet the router may have been
// left meanwhile. A socket whose buffer overran (ENOBUFS) lost messages:
// that too is a change, and may have hidden such a deletion. At most
// MaxMessagesPerTurn datagrams are read a turn.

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

    using Changed = std::function<void(bool defaultRouteWent)>;
    NetworkWatcher(net::Reactor &reactor, Changed changed);
    ~NetworkWatcher() override;
    // False when the kernel would not let us listen: no change is told.
    bool listening() const { return m_socket != nullptr; }

    void handleEvents(std::uint32_t epollEvents) override;

private:
    void noteChange();
    void read(const char *buffer, std::size_t size);

    net::Reactor &m_reactor;
    Changed m_changed;
    bool m_defaultRouteWent = false;
    mnl_socket *m_socket = nullptr;
    std::optional<net::Reactor::TimerId> m_quiet;
};

} // namespace router
