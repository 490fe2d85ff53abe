#pragma once
// What the port mapper knows, as values rather than words: for IPv4 and for
// IPv6 (all pinholes in one) a state, the protocol, the times that matter,
// and the last query that came from outside. The port mapper emits a new
// one whenever any of it changes (port_mapper.h); its full text says the
// same with the details.
//
// Times are wall-clock times (local), to be shown as they are.

#include "net/peer_address.h"

#include <QDateTime>
#include <QMetaType>

#include <optional>

namespace router {

struct Reachability {
    enum class State {
        NotAsked,             // nothing to map: IPv6 without a global address
        Asking,               // a request is on its way
        Forwarded,            // the router holds it: protocol, until
        BehindAnotherNat,     // forwarded, but the router's external address is private
        HeldByAnotherDevice,  // the router gives port 113 to someone else
        OfferedAnotherPort,   // the router offered another external port, not 113 (deleted)
        HeldForOldAddress,    // port 113 still held by our mapping for an address the machine no longer has
        CarrierCannotForward, // refused for want of resources behind a private address
        Refused,              // any other refusal
        NoLifetime,           // a grant of lifetime 0: nothing held
        NoRouter,             // nothing answered, by any protocol
        NoNetwork,            // no route to the router: asked again when the network changes
        LeaseEnded,           // renewals went unanswered until the lease ran out
        UpnpPinholeNeedsPcp,  // the router opens UPnP pinholes only above port 1024
        // After release:
        Deleted,           // the router confirmed: nothing left
        DeleteRefused,     // the router refused to delete it: left until heldUntil
        DeleteUnconfirmed, // no answer in time: may be left until heldUntil
    };
    enum class Protocol { None, Pcp, NatPmp, Upnp };

    struct Part {
        State state = State::NotAsked;
        Protocol protocol = Protocol::None;
        // The router's external address, where it said one.
        std::optional<net::PeerAddress> externalAddress;
        // When it is asked again or renewed; none when nothing is planned
        // (NoNetwork waits for a change of the network).
        std::optional<QDateTime> nextTry;
        // Until when the router may hold it: the lease's end.
        std::optional<QDateTime> heldUntil;
        // IPv6: how many global addresses, and how many have their pinhole.
        int pinholes = 0;
        int pinholesOpen = 0;

        bool operator==(const Part &other) const;
        bool operator!=(const Part &other) const { return !(*this == other); }
    };

    Part ipv4;
    Part ipv6;
    std::optional<QDateTime> lastOutsideQueryAt;
    std::optional<net::PeerAddress> lastOutsideQueryFrom;

    bool operator==(const Reachability &other) const;
    bool operator!=(const Reachability &other) const { return !(*this == other); }
};

} // namespace router

Q_DECLARE_METATYPE(router::Reachability)
