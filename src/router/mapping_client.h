#pragma once
// One protocol's client for one mapping (TCP port 113 on the router to
// this machine), as the port mapper drives it: request or renew, release,
// and one event for each outcome. Every client answers within a bounded
// time: a request ends in an event after its last retransmission at the
// latest, a release in Released, in Refused when the router refused to
// delete it, or in NoAnswer when the router did not confirm the deletion.

#include "net/peer_address.h"

#include <QMetaType>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace router {

inline constexpr std::uint16_t MappedPort = 113;

struct MappingEvent {
    enum class Kind {
        Granted,
        HeldElsewhere, // the router says the external port is taken
        Refused,       // any other refusal; reason says which
        Unsupported,   // the router does not speak this protocol: try the next
        NoAnswer,      // nothing came back after every retransmission
        Released,      // the delete was answered, or could not be sent
        NoNetwork,     // no route to the router: nothing could be sent
    };
    Kind kind = Kind::NoAnswer;
    QString reason;
    std::uint16_t externalPort = 0;
    std::uint32_t lifetime = 0; // seconds
    std::optional<net::PeerAddress> externalAddress;
    // The router's epoch, where the answer carries one (PCP, NAT-PMP).
    std::optional<std::uint32_t> epoch;
};

// An outcome with nothing but its kind and reason.
inline MappingEvent mappingEvent(MappingEvent::Kind kind, const QString &reason = {})
{
    MappingEvent event;
    event.kind = kind;
    event.reason = reason;
    return event;
}

using MappingListener = std::function<void(const MappingEvent &)>;

class MappingClient {
public:
    virtual ~MappingClient() = default;
    // Asks for the mapping, or renews it, with this lifetime in seconds.
    virtual void request(std::uint32_t lifetime) = 0;
    // Deletes the mapping; Released or NoAnswer follows.
    virtual void release() = 0;
};

} // namespace router
// Carried by queued signals from the UPnP worker's thread.
Q_DECLARE_METATYPE(router::MappingEvent)
