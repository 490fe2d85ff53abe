#pragma once
// What the kernel knows of this machine's place in the network: its default
// gateways, its addresses and the subnets they are in, and which addresses
// count as private or as reachable from the internet.
//
// The route tables are read from /proc (the kernel's own text, parsed by
// the functions below, which take the text so that tests can give theirs);
// the addresses come from getifaddrs.

#include "net/peer_address.h"

#include <QByteArray>

#include <optional>
#include <vector>

namespace router {

// A next hop; scopeId names the interface for a link-local IPv6 gateway.
struct Gateway {
    net::PeerAddress address;
    unsigned scopeId = 0;
};

// The default route with the lowest metric in /proc/net/route or
// /proc/net/ipv6_route text; none when there is no usable one.
std::optional<Gateway> defaultGatewayFromRouteTable(const QByteArray &table);
std::optional<Gateway> defaultGatewayFromIpv6RouteTable(const QByteArray &table);

std::optional<Gateway> defaultIpv4Gateway();
std::optional<Gateway> defaultIpv6Gateway();

// The address the default IPv4 route sends from now, as the kernel's routes
// choose it for an address outside every subnet (nothing is sent); none
// without a route. Not the source toward the gateway itself, which the
// subnet's own route chooses.
std::optional<net::PeerAddress> defaultIpv4Source();

struct InterfaceAddress {
    net::PeerAddress address;
    int prefixLength = 0;
};

// Every IPv4 and IPv6 address of the machine's interfaces that are up.
std::vector<InterfaceAddress> machineAddresses();

// RFC 1918, the shared address space 100.64.0.0/10 and link-local
// 169.254.0.0/16: an address that the internet cannot reach.
bool isPrivateIpv4(const net::PeerAddress &address);
// Neither link-local, unique-local, loopback, multicast nor unspecified.
bool isGlobalIpv6(const net::PeerAddress &address);
// All zeros: "any", or nothing said.
bool isUnspecified(const net::PeerAddress &address);

// The errors of a send or connect that mean there is no network to the router.
bool isNoRouteError(int error);
bool inSubnet(const net::PeerAddress &address, const InterfaceAddress &subnet);
// Not loopback and in none of the machine's subnets.
bool isOutside(const net::PeerAddress &address, const std::vector<InterfaceAddress> &machine);

net::PeerAddress ipv4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

} // namespace router
