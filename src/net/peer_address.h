#pragma once
// The address of a connection's peer, as the program compares addresses:
// an IPv4 peer that reaches the dual-stack listener as an IPv4-mapped IPv6
// address is the same IPv4 address as one that arrives over IPv4. An IPv6
// link-local address is one only within its interface: fe80::1 on one link
// is another machine than fe80::1 on the next, so it carries its scope.
//
// Its hash is keyed with a secret drawn once per process, so that peers
// cannot pick addresses (an IPv6 prefix offers plenty) that all fall into
// one bucket of a table keyed by address.

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

struct sockaddr;

namespace net {

struct PeerAddress {
    int family = 0; // AF_INET (the first 4 bytes used, the rest zero) or AF_INET6
    std::array<std::uint8_t, 16> bytes{};
    // The interface of an IPv6 link-local address; 0 for every other address.
    std::uint32_t scopeId = 0;

    bool operator==(const PeerAddress &other) const
    {
        return family == other.family && bytes == other.bytes && scopeId == other.scopeId;
    }
    bool operator!=(const PeerAddress &other) const { return !(*this == other); }

    // The address of a socket address of either family, IPv4-mapped
    // normalised to IPv4, a link-local one with its scope id; none for any
    // other family.
    static std::optional<PeerAddress> fromSockaddr(const sockaddr *address);
    // The peer of a connected descriptor; none when it has none.
    static std::optional<PeerAddress> ofPeer(int fd);
    // The local address a descriptor is bound to; none when it has none.
    static std::optional<PeerAddress> ofLocal(int fd);

    QString toString() const;

    std::size_t hash() const;
};

} // namespace net

template <> struct std::hash<net::PeerAddress> {
    std::size_t operator()(const net::PeerAddress &address) const noexcept { return address.hash(); }
};
