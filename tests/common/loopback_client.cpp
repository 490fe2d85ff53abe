#include "loopback_client.h"

#include <QProcess>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::test {

namespace {

enum class Host { Loopback, Any };

// An address of the family at `port`: its loopback address, or the
// wildcard address that every local address matches.
struct FamilyAddress {
    // The family's own structure is written in place inside `storage`, and `length` records that
    // structure's size for bind and connect. Port 0 in a source or listening address leaves the
    // choice to the kernel.
    FamilyAddress(Loopback family, Host host, std::uint16_t port)
    {
        if (family == Loopback::IPv6) {
            auto &v6 = reinterpret_cast<sockaddr_in6 &>(storage);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(port);
            v6.sin6_addr = host == Host::Loopback ? in6addr_loopback : in6addr_any;
            length = sizeof v6;
        } else {
            auto &v4 = reinterpret_cast<sockaddr_in &>(storage);
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port);
            v4.sin_addr.s_addr = htonl(host == Host::Loopback ? INADDR_LOOPBACK : INADDR_ANY);
            length = sizeof v4;
        }
    }
    sockaddr *get() { return reinterpret_cast<sockaddr *>(&storage); }
    std::uint16_t port() const
    {
        return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 &>(storage).sin6_port
                                                   : reinterpret_cast<const sockaddr_in &>(storage).sin_port);
    }

    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Connects to the loopback address of the family, from `source` when one is given.
int connectTo(std::uint16_t port, Loopback loopback, const FamilyAddress *source)
{
    FamilyAddress address(loopback, Host::Loopback, port);
    const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // An IPv6 source of a prefix routed to this machine is no address of
    // an interface: it is bound freely.
    const int on = 1;
    if (source && loopback == Loopback::IPv6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    if (source && ::bind(fd, reinterpret_cast<const sockaddr *>(&source->storage), source->length) != 0) {
        ::close(fd);
        return -1;
    }
    // The kernel completes a loopback handshake from the backlog, so a
    // blocking connect returns without the server's event loop running.
    if (::connect(fd, address.get(), address.length) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Only the finished connection is made non-blocking: set earlier, the flag could have connect
    // report EINPROGRESS, which the check above takes for a failure.
    return fd;
}

} // namespace

int connectLoopback(std::uint16_t port, Loopback loopback)
{
    return connectTo(port, loopback, nullptr);
}

int connectLoopbackFrom(const char *source, std::uint16_t port)
{
    FamilyAddress from(Loopback::IPv4, Host::Any, 0);
    if (::inet_pton(AF_INET, source, &reinterpret_cast<sockaddr_in &>(from.storage).sin_addr) == 1)
        return connectTo(port, Loopback::IPv4, &from);
    // Not IPv4 text, so the address is built afresh: family and length must be IPv6's before the
    // parsed bytes go in.
    from = FamilyAddress(Loopback::IPv6, Host::Any, 0);
    if (::inet_pton(AF_INET6, source, &reinterpret_cast<sockaddr_in6 &>(from.storage).sin6_addr) == 1)
        return connectTo(port, Loopback::IPv6, &from);
    return -1;
}

int connectBetween(const char *source, const char *destination, std::uint16_t port)
{
    FamilyAddress from(Loopback::IPv4, Host::Any, 0);
    FamilyAddress to(Loopback::IPv4, Host::Any, port);
    if (::inet_pton(AF_INET, source, &reinterpret_cast<sockaddr_in &>(from.storage).sin_addr) != 1 ||
        ::inet_pton(AF_INET, destination, &reinterpret_cast<sockaddr_in &>(to.storage).sin_addr) != 1)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, from.get(), from.length) == 0 && ::connect(fd, to.get(), to.length) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

bool localPrefixRoute(const QString &prefix)
{
    return QProcess::execute("ip", {"-6", "route", "add", "local", prefix, "dev", "lo"}) == 0;
}

int holdPort(std::uint16_t port, Loopback family, std::uint16_t *bound)
{
    FamilyAddress address(family, Host::Any, port);
    const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (family == Loopback::IPv6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(fd, address.get(), address.length) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, address.get(), &address.length) != 0) {
        ::close(fd);
        return -1;
    }
    if (bound)
        *bound = address.port();
    return fd;
}

ReadResult readUntilClosed(int fd, int timeoutMs)
{
    // Whatever arrived before the time-out is returned, with both flags still false when neither
    // kind of end was seen.
    ReadResult result;
    waitFor(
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

bool sendAll(int fd, const QByteArray &data, int timeoutMs)
{
    // The count lives outside the predicate, so each try resumes where the last one stopped: if
    // 60000 of 100000 bytes were taken, the next send starts at offset 60000 with 40000 left.
    qsizetype sent = 0;
    return waitFor(
        [&] {
            while (sent < data.size()) {
                // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE
                // would end the test process.
                const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                sent += n;
            }
            return true;
        },
        timeoutMs);
}

void processEventsFor(int milliseconds)
{
    // The predicate never holds, so the whole time passes; the false that waitFor ends with means
    // nothing here.
    waitFor([] { return false; }, milliseconds);
}

} // namespace tolvane::test
