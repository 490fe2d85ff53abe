#pragma once
// A TCP port bound on every local address, ready to listen on.
//
// Address family 2 of the socket settings means "the Internet": one dual-
// stack IPv6 socket that also takes IPv4 peers (as mapped addresses), or an
// IPv4 socket alone where the machine has no IPv6. Another server holding
// the port on either family makes the bind fail.
//
// Binding a port below 1024 needs a privilege that listening does not, so
// the program binds its port first, before any code that the environment
// can choose is loaded, and hands the bound port to its listener later.

#include <cstdint>

namespace net {

class BoundPort {
public:
    // How a socket is made; tests stand in for a machine without IPv6.
    using SocketFunction = int (*)(int domain, int type, int protocol);

    BoundPort() = default;
    // Binds `port` (0: an ephemeral one) with SO_REUSEADDR.
    static BoundPort bind(std::uint16_t port, SocketFunction makeSocket = nullptr);

    BoundPort(BoundPort &&other) noexcept;
    BoundPort &operator=(BoundPort &&other) noexcept;
    BoundPort(const BoundPort &) = delete;
    BoundPort &operator=(const BoundPort &) = delete;
    ~BoundPort();

    // The port asked for, whether or not the bind succeeded.
    std::uint16_t port() const { return m_port; }
    bool isBound() const { return m_fd >= 0; }
    // The errno of a failed bind; 0 when bound.
    int error() const { return m_error; }
    // The bound descriptor, now the caller's; -1 when not bound.
    int release();

private:
    std::uint16_t m_port = 0;
    int m_fd = -1;
    int m_error = 0;
};

} // namespace net
