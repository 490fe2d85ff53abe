#include "loopback_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::test {

namespace {

// Connects to the loopback address of the family, from `source` when one is given.
int Connect(std::uint16_t port, Loopback loopback, const sockaddr_in *source)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    if (loopback == Loopback::IPv6) {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_loopback;
        length = sizeof v6;
    } else {
        auto &v4 = reinterpret_cast<sockaddr_in &>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof v4;
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (source && ::bind(fd, reinterpret_cast<const sockaddr *>(source), sizeof *source) != 0) {
        ::close(fd);
        return -1;
    }
    // The kernel completes a loopback handshake from the backlog, so a
    // blocking connect returns without the server's event loop running.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

} // namespace

int ConnectLoopback(std::uint16_t port, Loopback loopback)
{
    return Connect(port, loopback, nullptr);
}

int ConnectLoopbackFrom(const char *source, std::uint16_t port)
{
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1)
        return -1;
    return Connect(port, Loopback::IPv4, &from);
}

int HoldPort(std::uint16_t port, Loopback family, std::uint16_t *bound)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == Loopback::IPv6) {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        length = sizeof v6;
    } else {
        auto &v4 = reinterpret_cast<sockaddr_in &>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        length = sizeof v4;
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (family == Loopback::IPv6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd, 1) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    if (bound)
        *bound = ntohs(family == Loopback::IPv6 ? reinterpret_cast<sockaddr_in6 &>(address).sin6_port
                                                : reinterpret_cast<sockaddr_in &>(address).sin_port);
    return fd;
}

ReadResult ReadUntilClosed(int fd, int timeoutMs)
{
    ReadResult result;
    WaitFor(
        [&] {
            char buffer[65536];
            for (;;) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got > 0) {
                    result.data.append(buffer, got);
                    continue;
                }
                if (got == 0) {
                    result.closed = true;
                    return true;
                }
                if (errno == ECONNRESET) {
                    result.reset = true;
                    return true;
                }
                return false; // EAGAIN: nothing yet
            }
        },
        timeoutMs);
    return result;
}

bool SendAll(int fd, const QByteArray &data, int timeoutMs)
{
    qsizetype sent = 0;
    return WaitFor(
        [&] {
            while (sent < data.size()) {
                const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                sent += n;
            }
            return true;
        },
        timeoutMs);
}

void ProcessEventsFor(int milliseconds)
{
    WaitFor([] { return false; }, milliseconds);
}

} // namespace tolvane::test
