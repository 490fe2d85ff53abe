#include "router/local_network.h"

#include <QFile>
#include <QList>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <limits>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace router {

namespace {

// The route tables are a few lines; a longer file is not one we know.
constexpr qint64 MaxRouteTableSize = 1 << 20;

QByteArray readProcFile(const char *path)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(MaxRouteTableSize);
}

std::optional<std::uint32_t> hex32(const QByteArray &text)
{
    bool ok = false;
    const std::uint32_t value = text.toUInt(&ok, 16);
    // Only a full eight-character field counts, so a cut-off number is not taken for a small one.
    return ok && text.size() == 8 ? std::optional(value) : std::nullopt;
}

// 32 hexadecimal digits, most significant first, as ipv6_route writes them.
std::optional<net::PeerAddress> hex128(const QByteArray &text)
{
    if (text.size() != 32)
        return std::nullopt;
    const QByteArray bytes = QByteArray::fromHex(text);
    // fromHex skips characters that are not hexadecimal, and 31 good digits still make 16 bytes;
    // writing the bytes back and comparing catches that.
    if (bytes.size() != 16 || bytes.toHex() != text.toLower())
        return std::nullopt;
    net::PeerAddress address;
    address.family = AF_INET6;
    std::memcpy(address.bytes.data(), bytes.constData(), 16);
    return address;
}

// Both bits are needed: the route is up, and it leads through a gateway, not straight onto a link.
constexpr unsigned UsableGatewayFlags = RTF_UP | RTF_GATEWAY;

int prefixLength(const sockaddr *mask)
{
    if (!mask)
        return 0;
    const std::optional<net::PeerAddress> bits = net::PeerAddress::fromSockaddr(mask);
    if (!bits)
        return 0;
    int length = 0;
    for (std::uint8_t byte : bits->bytes)
        for (int bit = 7; bit >= 0 && (byte >> bit) & 1; --bit)
            ++length;
    return length;
}

} // namespace

net::PeerAddress ipv4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    net::PeerAddress address;
    address.family = AF_INET;
    address.bytes[0] = a;
    address.bytes[1] = b;
    address.bytes[2] = c;
    address.bytes[3] = d;
    return address;
}

std::optional<Gateway> defaultGatewayFromRouteTable(const QByteArray &table)
{
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT;
    // addresses in the kernel's byte order, printed as one hex number.
    std::optional<Gateway> best;
    std::uint32_t bestMetric = std::numeric_limits<std::uint32_t>::max();
    const QList<QByteArray> lines = table.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        if (fields.size() < 8)
            continue;
        const auto destination = hex32(fields[1]);
        const auto gateway = hex32(fields[2]);
        const auto flags = hex32(fields[3].rightJustified(8, '0'));
        const auto mask = hex32(fields[7]);
        bool metricOk = false;
        const std::uint32_t metric = fields[6].toUInt(&metricOk);
        if (!destination || !gateway || !flags || !mask || !metricOk || *destination || *mask || !*gateway ||
            (*flags & UsableGatewayFlags) != UsableGatewayFlags || (best && metric >= bestMetric))
            continue;
        Gateway found;
        found.address.family = AF_INET;
        std::memcpy(found.address.bytes.data(), &*gateway, 4);
        best = found;
        bestMetric = metric;
    }
    return best;
}

std::optional<Gateway> defaultGatewayFromIpv6RouteTable(const QByteArray &table)
{
    // destination prefix-length source prefix-length next-hop metric
    // refcount use flags interface; no header line.
    std::optional<Gateway> best;
    std::uint32_t bestMetric = std::numeric_limits<std::uint32_t>::max();
    for (const QByteArray &line : table.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 10)
            continue;
        const auto destination = hex128(fields[0]);
        const auto nextHop = hex128(fields[4]);
        const auto metric = hex32(fields[5]);
        const auto flags = hex32(fields[8]);
        if (!destination || !nextHop || !metric || !flags || !isUnspecified(*destination) || fields[1] != "00" ||
            isUnspecified(*nextHop) || (*flags & UsableGatewayFlags) != UsableGatewayFlags ||
            (best && *metric >= bestMetric))
            continue;
        Gateway found{*nextHop, 0};
        const bool linkLocal = nextHop->bytes[0] == 0xfe && (nextHop->bytes[1] & 0xc0) == 0x80;
        if (linkLocal) {
            found.scopeId = ::if_nametoindex(fields[9].constData());
            if (found.scopeId == 0)
                continue;
        }
        best = found;
        bestMetric = *metric;
    }
    return best;
}

std::optional<Gateway> defaultIpv4Gateway()
{
    return defaultGatewayFromRouteTable(readProcFile("/proc/net/route"));
}

std::optional<Gateway> defaultIpv6Gateway()
{
    return defaultGatewayFromIpv6RouteTable(readProcFile("/proc/net/ipv6_route"));
}

std::optional<net::PeerAddress> defaultIpv4Source()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    // TEST-NET-1: documentation only, in no subnet a machine has, so routed
    // by the default route. A UDP connect only picks the route and source.
    sockaddr_in outside{};
    outside.sin_family = AF_INET;
    outside.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &outside.sin_addr);
    sockaddr_storage local{};
    socklen_t localSize = sizeof local;
    std::optional<net::PeerAddress> source;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&outside), sizeof outside) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localSize) == 0)
        source = net::PeerAddress::fromSockaddr(reinterpret_cast<sockaddr *>(&local));
    ::close(fd);
    return source;
}

std::vector<InterfaceAddress> machineAddresses()
{
    std::vector<InterfaceAddress> found;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs also lists interfaces that have no address; their ifa_addr is null.
        if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP))
            continue;
        const std::optional<net::PeerAddress> address = net::PeerAddress::fromSockaddr(entry->ifa_addr);
        if (address)
            found.push_back({*address, prefixLength(entry->ifa_netmask)});
    }
    ::freeifaddrs(list);
    return found;
}

bool isPrivateIpv4(const net::PeerAddress &address)
{
    if (address.family != AF_INET)
        return false;
    const std::uint8_t a = address.bytes[0];
    const std::uint8_t b = address.bytes[1];
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) || (a == 100 && (b & 0xc0) == 64) ||
           (a == 169 && b == 254);
}

bool isGlobalIpv6(const net::PeerAddress &address)
{
    if (address.family != AF_INET6 || isUnspecified(address))
        return false;
    const std::uint8_t first = address.bytes[0];
    const bool linkLocal = first == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
    // Masking the lowest bit takes fc and fd together, which is fc00::/7.
    const bool uniqueLocal = (first & 0xfe) == 0xfc;
    const bool multicast = first == 0xff;
    // The system's address macros want an in6_addr, so the bytes are copied into one.
    in6_addr raw{};
    std::memcpy(raw.s6_addr, address.bytes.data(), 16);
    return !linkLocal && !uniqueLocal && !multicast && !IN6_IS_ADDR_LOOPBACK(&raw) && !IN6_IS_ADDR_V4COMPAT(&raw);
}

bool isUnspecified(const net::PeerAddress &address)
{
    // Looks at the whole array whatever the family, so an IPv4 address passes only if the bytes
    // behind its first four are zero too.
    for (std::uint8_t byte : address.bytes)
        if (byte)
            return false;
    return true;
}

bool inSubnet(const net::PeerAddress &address, const InterfaceAddress &subnet)
{
    if (address.family != subnet.address.family)
        return false;
    const int width = address.family == AF_INET ? 32 : 128;
    const int bits = subnet.prefixLength < width ? subnet.prefixLength : width;
    for (int bit = 0; bit < bits; ++bit) {
        const int shift = 7 - bit % 8;
        if (((address.bytes[std::size_t(bit / 8)] >> shift) & 1) !=
            ((subnet.address.bytes[std::size_t(bit / 8)] >> shift) & 1))
            return false;
    }
    return true;
}

bool isOutside(const net::PeerAddress &address, const std::vector<InterfaceAddress> &machine)
{
    in6_addr raw{};
    std::memcpy(raw.s6_addr, address.bytes.data(), 16);
    if ((address.family == AF_INET && address.bytes[0] == 127) ||
        (address.family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&raw)))
        return false;
    for (const InterfaceAddress &subnet : machine)
        if (inSubnet(address, subnet))
            return false;
    return true;
}

bool isNoRouteError(int error)
{
    return error == ENETUNREACH || error == EHOSTUNREACH || error == ENETDOWN || error == EADDRNOTAVAIL;
}

} // namespace router
