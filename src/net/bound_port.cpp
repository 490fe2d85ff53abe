/*
 * Makes a stream socket, binds it and keeps the descriptor in a move-only owner, so that one
 * object at a time closes it. A bind ends with a descriptor and error 0, or with descriptor -1 and
 * an errno. Nothing here listens.
 */
#include "net/bound_port.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace net {

namespace {

int openStreamSocket(BoundPort::SocketFunction makeSocket, int domain)
{
    return makeSocket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// 0 on success, else the errno; the descriptor is closed on failure.
int bindAnyAddress(int fd, int domain, std::uint16_t port)
{
    // Lets a restarted server bind while connections of its last run linger in TIME-WAIT.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int bound = -1;
    if (domain == AF_INET6) {
        // Set before the bind, since the system default may make IPv6 sockets refuse IPv4 peers.
        const int no = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    if (bound == 0)
        return 0;
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return error;
}

} // namespace

BoundPort BoundPort::bind(std::uint16_t port, SocketFunction makeSocket)
{
    if (!makeSocket)
        makeSocket = ::socket;
    BoundPort result;
    result.m_port = port;
    int domain = AF_INET6;
    int fd = openStreamSocket(makeSocket, domain);
    // Any other failure, such as EMFILE, is reported without trying IPv4.
    if (fd < 0 && errno == EAFNOSUPPORT) {
        domain = AF_INET; // no IPv6 on this machine: IPv4 alone, silently
        fd = openStreamSocket(makeSocket, domain);
    }
    if (fd < 0) {
        result.m_error = errno;
        return result;
    }
    // On failure fd is already closed, so m_fd stays -1 and the destructor cannot close a reused
    // number.
    result.m_error = bindAnyAddress(fd, domain, port);
    if (result.m_error == 0)
        result.m_fd = fd;
    return result;
}

BoundPort::BoundPort(BoundPort &&other) noexcept
    : m_port(other.m_port), m_fd(std::exchange(other.m_fd, -1)), m_error(other.m_error)
{
}

BoundPort &BoundPort::operator=(BoundPort &&other) noexcept
{
    // A self-move would otherwise close the descriptor and keep its number.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_port = other.m_port;
        m_fd = std::exchange(other.m_fd, -1);
        m_error = other.m_error;
    }
    return *this;
}

BoundPort::~BoundPort()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int BoundPort::release()
{
    // A second call gives -1.
    return std::exchange(m_fd, -1);
}

} // namespace net
