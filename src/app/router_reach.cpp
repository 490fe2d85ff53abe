/*
 * Translates the router's report into the row's own types, one address family at a time, by
 * looking up each state in a table. A report from after the exit gives no result at all, while a
 * family whose state is not in the table is only left empty.
 */
#include "app/router_reach.h"

namespace app {

namespace {

using From = router::Reachability::State;
using To = FamilyReach::State;

// Each of the router's states while it runs, and the row's for it.
struct StateOfRow {
    From from;
    To to;
};
// The lookup in familyOf fails silently, so a router state added later needs a line here or its
// family vanishes from the result without a compiler warning.
constexpr StateOfRow RowStates[] = {
    {From::Asking, To::Asking},
    {From::Forwarded, To::Forwarded},
    {From::BehindAnotherNat, To::BehindAnotherNat},
    {From::HeldByAnotherDevice, To::HeldByAnotherDevice},
    {From::OfferedAnotherPort, To::OfferedAnotherPort},
    {From::HeldForOldAddress, To::HeldForOldAddress},
    {From::CarrierCannotForward, To::CarrierCannotForward},
    {From::Refused, To::Refused},
    {From::NoLifetime, To::NoLifetime},
    {From::NoRouter, To::NoRouterAnswered},
    {From::NoNetwork, To::NoNetwork},
    {From::LeaseEnded, To::LeaseEnded},
    {From::UpnpPinholeNeedsPcp, To::PinholeNeedsPcp},
};

QString protocolName(router::Reachability::Protocol protocol)
{
    switch (protocol) {
    case router::Reachability::Protocol::Pcp:
        return QStringLiteral("PCP");
    case router::Reachability::Protocol::NatPmp:
        return QStringLiteral("NAT-PMP");
    case router::Reachability::Protocol::Upnp:
        return QStringLiteral("UPnP IGD");
    case router::Reachability::Protocol::None:
        break;
    }
    return {};
}

bool afterExit(From state)
{
    return state == From::Deleted || state == From::DeleteRefused || state == From::DeleteUnconfirmed;
}

std::optional<FamilyReach> familyOf(const router::Reachability::Part &part)
{
    for (const StateOfRow &row : RowStates) {
        if (row.from != part.state)
            continue;
        FamilyReach family;
        family.state = row.to;
        family.protocol = protocolName(part.protocol);
        if (part.externalAddress)
            family.externalAddress = part.externalAddress->toString();
        // Only the time of day is kept; the date is dropped.
        if (part.nextTry)
            family.nextTry = part.nextTry->time();
        return family;
    }
    return std::nullopt; // NotAsked
}

} // namespace

std::optional<Reachability> rowReachabilityOf(const router::Reachability &reachability)
{
    // One family in such a state is enough: with IPv4 Deleted and IPv6 still Forwarded there is no
    // result.
    if (afterExit(reachability.ipv4.state) || afterExit(reachability.ipv6.state))
        return std::nullopt;
    // With both families empty this is still a result, unlike the nullopt above, which tells the
    // caller that there is nothing new to show.
    Reachability row{familyOf(reachability.ipv4), familyOf(reachability.ipv6), std::nullopt};
    if (reachability.lastOutsideQueryAt) {
        row.lastOutsideQuery = OutsideQuery{reachability.lastOutsideQueryAt->time(),
                                            reachability.lastOutsideQueryFrom
                                                ? reachability.lastOutsideQueryFrom->toString()
                                                : QString()};
    }
    return row;
}

} // namespace app
