#include "net/peer_address.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

namespace net {

namespace {

// A bijective 64-bit mixer: distinct inputs never collide before the table
// reduces them to a bucket.
std::uint64_t mix(std::uint64_t x)
{
    // Each step can be undone (a shift folded in by XOR, a multiplication by an odd number modulo
    // 2^64), which is why no two inputs meet.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

struct HashKey {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
};

HashKey drawHashKey()
{
    HashKey key;
    // getrandom needs no descriptor, so it works when every one is in use.
    if (::getrandom(&key, sizeof key, GRND_NONBLOCK) != ssize_t(sizeof key))
        key.first = mix(std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    return key;
}

using AddressCall = int (*)(int, sockaddr *, socklen_t *);

std::optional<PeerAddress> addressOf(int fd, AddressCall call)
{
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    if (call(fd, reinterpret_cast<sockaddr *>(&storage), &size) != 0)
        return std::nullopt;
    return PeerAddress::fromSockaddr(reinterpret_cast<const sockaddr *>(&storage));
}

} // namespace

std::optional<PeerAddress> PeerAddress::fromSockaddr(const sockaddr *address)
{
    PeerAddress peer;
    if (address->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
        peer.family = AF_INET;
        std::memcpy(peer.bytes.data(), &v4->sin_addr, 4);
        return peer;
    }
    if (address->sa_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            peer.family = AF_INET;
            // The IPv4 address is the last four of the sixteen bytes; moved to the front, it
            // equals what the AF_INET branch copies from sin_addr.
            std::memcpy(peer.bytes.data(), v6->sin6_addr.s6_addr + 12, 4);
        } else {
            peer.family = AF_INET6;
            std::memcpy(peer.bytes.data(), v6->sin6_addr.s6_addr, 16);
            if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr))
                peer.scopeId = v6->sin6_scope_id;
        }
        return peer;
    }
    return std::nullopt;
}

std::optional<PeerAddress> PeerAddress::ofPeer(int fd)
{
    return addressOf(fd, ::getpeername);
}

std::optional<PeerAddress> PeerAddress::ofLocal(int fd)
{
    return addressOf(fd, ::getsockname);
}

QString PeerAddress::toString() const
{
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, bytes.data(), text, sizeof text))
        return {};
    return QString::fromLatin1(text);
}

std::size_t PeerAddress::hash() const
{
    // Drawn on the first call and then fixed: a key that changed would lose entries already stored
    // in a table.
    static const HashKey key = drawHashKey();
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, bytes.data(), sizeof high);
    std::memcpy(&low, bytes.data() + sizeof high, sizeof low);
    // The family fills the low 32 bits and the scope the high 32, so neither overlaps the other:
    // family 10 with scope 3 gives 0x30000000A.
    const std::uint64_t kind = std::uint64_t(family) | std::uint64_t(scopeId) << 32;
    // The high half is mixed before the low half joins; a plain XOR of the two would give every
    // address with equal halves the same value.
    return std::size_t(mix(mix(high ^ key.first ^ kind) ^ low ^ key.second));
}

} // namespace net
