/*
 * Compares reachability values field by field, the whole through its IPv4 and IPv6 parts, so a
 * changed time alone makes two unequal.
 */
#include "router/reachability.h"

namespace router {

bool Reachability::Part::operator==(const Part &other) const
{
    // Two empty optionals are equal; an empty one never equals a set one.
    return state == other.state && protocol == other.protocol && externalAddress == other.externalAddress &&
           nextTry == other.nextTry && heldUntil == other.heldUntil && pinholes == other.pinholes &&
           pinholesOpen == other.pinholesOpen;
}

bool Reachability::operator==(const Reachability &other) const
{
    return ipv4 == other.ipv4 && ipv6 == other.ipv6 && lastOutsideQueryAt == other.lastOutsideQueryAt &&
           lastOutsideQueryFrom == other.lastOutsideQueryFrom;
}

} // namespace router
