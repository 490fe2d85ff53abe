#pragma once
// Established IPv4 connections between loopback addresses a test chooses,
// both ends held here, for tests of what the kernel reports of them.

#include "held_descriptors.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tolvane::test {

inline sockaddr_in socketAddress(const char *text, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

inline std::uint16_t LocalPort(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

// A listener at `address`, on an ephemeral port; -1 on failure.
inline int listenAt(HeldDescriptors &held, const char *address)
{
    const int fd = held.keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in local = socketAddress(address, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 || ::listen(fd, SOMAXCONN) != 0)
        return -1;
    return fd;
}

struct Connection {
    int client = -1;
    int server = -1;
};

// A connection from `from` to the IPv4 listener, accepted; both -1 on failure.
inline Connection connectFrom(HeldDescriptors &held, const char *from, int listener)
{
    sockaddr_in target{};
    socklen_t size = sizeof target;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&target), &size);
    Connection connection;
    connection.client = held.keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in source = socketAddress(from, 0);
    if (::bind(connection.client, reinterpret_cast<const sockaddr *>(&source), sizeof source) != 0 ||
        ::connect(connection.client, reinterpret_cast<const sockaddr *>(&target), sizeof target) != 0)
        return {};
    connection.server = held.keep(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    return connection;
}

} // namespace tolvane::test
