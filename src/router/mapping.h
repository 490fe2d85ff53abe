#pragma once
// One mapping on the router, the IPv4 port mapping or one global IPv6
// address's pinhole, over its whole life, as one state machine: which
// protocol is asked, the lease and its renewals, the deletes, and the words
// and values that say where it is. The port mapper (port_mapper.h) holds
// the mappings and hears the network, the router's restarts and the
// machine's sleep; it tells each mapping, and the mapping acts by its phase.
//
//   Idle          Nothing of ours on the router: a new request is planned,
//                 or the network is awaited.
//   Asking        A request on its way. Granted: Held. Granted on another
//                 port: DeletingOffer. Refused, or granted for no time:
//                 Idle. No answer: Asking by the next protocol (PCP, then
//                 NAT-PMP for IPv4, then UPnP IGD), Idle after the last.
//   Held          Granted; the renewal is planned within the lease.
//   Renewing      A renewal on its way. Granted: Held. Refused or no answer
//                 within the lease: Held, tried again soon. The lease out:
//                 Lapsed.
//   Lapsed        Lost, though the router may still hold it: deleted at
//                 exit; asked for again as after any failure.
//   DeletingOffer A grant on another port being deleted: Idle once the
//                 router confirms, Lapsed when it does not.
//   Withdrawing   Its address is gone: the delete on its way. Confirmed:
//                 Gone. Refused or unconfirmed: LeftToLease.
//   LeftToLease   Its address is gone and the router kept it: said, with
//                 when it ends, and Gone then.
//   Gone          Nothing left: the port mapper drops it.
//   Releasing     The exit's delete on its way: Released once answered, or
//                 at the exit's deadline.
//   Released      The exit's outcome is said; nothing more is sent.
//
// A mapping's words and values change only through its own steps, and
// each change is told to the host (MappingHost::changed). Everything runs
// on the main thread; a retired client is never heard again.

#include "net/peer_address.h"
#include "net/reactor.h"
#include "router/lease_clock.h"
#include "router/lease_timing.h"
#include "router/mapping_client.h"
#include "router/pcp_message.h"
#include "router/reachability.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

namespace router {

class NatPmpClient;
class PcpClient;
class UpnpPinholeClient;
class UpnpPortClient;

enum class MappingProtocol { Pcp, NatPmp, Upnp };

// A client of one protocol for one mapping, held by its own type, so that
// a retired one is freed by the reactor's rule (a channel hears nothing
// more of the batch) or, a QObject, by Qt's.
using ClientHolder = std::variant<std::monostate, std::unique_ptr<PcpClient>, std::unique_ptr<NatPmpClient>,
                                  std::unique_ptr<UpnpPortClient>, std::unique_ptr<UpnpPinholeClient>>;

class Mapping;

// What a mapping needs of the port mapper that holds it.
class MappingHost {
public:
    // The protocol a request from the start is made by; none: no network.
    virtual std::optional<MappingProtocol> firstProtocol(const Mapping &mapping) const = 0;
    // Whether UPnP IGD is tried after PCP and NAT-PMP.
    virtual bool upnpAllowed() const = 0;
    // The address an IPv4 request is sent from; none: the kernel's choice.
    virtual std::optional<net::PeerAddress> ipv4Source() const = 0;
    // A client that asks the router there is now, by `protocol`, for it.
    virtual ClientHolder makeClient(const Mapping &mapping, MappingProtocol protocol, MappingListener listener) = 0;
    // A mapping of ours for an IPv4 address the machine no longer has, on
    // the same router, that may hold port 113 still: its address and the
    // end of its lease on the boot clock.
    struct OldHold {
        net::PeerAddress address;
        std::chrono::milliseconds until;
    };
    virtual std::optional<OldHold> oldHoldOfPort(const Mapping &mapping) const = 0;
    // Port 113 was granted to this IPv4 mapping: no old one holds it.
    virtual void portIsOursAgain() = 0;
    // The router's epoch in an answer to this mapping.
    virtual void noteEpoch(const Mapping &mapping, std::uint32_t epoch) = 0;
    // A planned step is about to run: the machine may have slept.
    virtual void beforePlannedStep() = 0;
    // Its words or values changed.
    virtual void changed() = 0;
    // A delete of Withdrawing or Releasing ended (the phase says how), or
    // LeftToLease's lease ended (Gone).
    virtual void deleteEnded(Mapping &mapping) = 0;

protected:
    ~MappingHost() = default;
};

class Mapping {
public:
    enum class Phase {
        Idle,
        Asking,
        Held,
        Renewing,
        Lapsed,
        DeletingOffer,
        Withdrawing,
        LeftToLease,
        Gone,
        Releasing,
        Released,
    };
    // How soon a lost renewal and a failed request are tried again.
    struct Pace {
        RetransmitPolicy retransmit;
        RetryPolicy retry;
    };

    // internal: the global IPv6 address a pinhole is for; none: IPv4.
    Mapping(MappingHost &host, net::Reactor &reactor, LeaseTimer &timer, Pace pace,
            std::optional<net::PeerAddress> internal);
    ~Mapping();
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;

    const std::optional<net::PeerAddress> &internal() const { return m_internal; }
    // IPv4: the address the last request was sent from.
    const std::optional<net::PeerAddress> &source() const { return m_source; }
    const pcp::Nonce &nonce() const { return m_nonce; }
    // A mapping that replaces another keeps its PCP nonce.
    void useNonceOf(const Mapping &other) { m_nonce = other.m_nonce; }
    MappingProtocol protocol() const { return m_protocol; }
    Phase phase() const { return m_phase; }
    // "IPv4: …" or "IPv6 <address>: …", for the status.
    const QString &text() const { return m_text; }
    const Reachability::Part &part() const { return m_part; }

    // The router may hold a mapping of ours that a delete would remove.
    bool mayHoldPort() const;
    // Until when the router may hold it, on the boot clock.
    std::chrono::milliseconds mayRemainUntil() const;
    // Its address is gone (Withdrawing, LeftToLease, Gone): no part of the
    // machine's reachability.
    bool isWithdrawn() const;
    // Said in the status: all but a withdrawn one the router did not keep.
    bool shownInStatus() const;

    void askFromTheStart();
    // Asked again by the protocol that answered last (the source moved).
    void askBySameProtocol();
    // The machine woke from a sleep: the router may have dropped anything.
    void afterSleep();
    // The router restarted: held ones are renewed, failed ones asked again.
    void afterRestart();
    // The network changed; gatewayMoved: another router is there now.
    void afterNetworkChange(bool gatewayMoved, bool defaultRouteWent);
    // Its address is gone: deleted while it may still send. False: nothing
    // to delete, and it may be dropped at once.
    bool withdraw();
    // At exit: false when nothing is to be deleted, else Releasing (or
    // Withdrawing still) until deleteEnded.
    bool release();
    // LeftToLease: Gone when its lease ends, told by deleteEnded.
    void goneAtLeaseEnd();
    // The exit's deadline came first: said as unconfirmed.
    void deleteUnconfirmed();
    // No client of it is heard again.
    void retire();

private:
    bool isHeld() const { return m_phase == Phase::Held || m_phase == Phase::Renewing; }
    void begin(MappingProtocol protocol);
    void renew();
    // Withdrawing or Releasing: the delete sent, when there is one to send.
    bool startDelete(Phase deleting);
    void onEvent(const MappingEvent &event);
    void onGranted(const MappingEvent &event);
    void onRefused(const MappingEvent &event, bool held);
    void onSilence(const MappingEvent &event, bool held);
    void onNoNetwork();
    void onDeleteEnded(MappingEvent::Kind kind);
    void sayDeleteOutcome(Reachability::State outcome);
    // The words for port 113 held by an old mapping of ours, and the next
    // request planned for when it ends; none when nothing old holds it.
    std::optional<QString> heldForOldAddress(const QString &offered);
    std::chrono::milliseconds nextRenewalRetryWait();
    // Plans the next full request after a failure; the words that say when.
    QString planRetry();
    QString retryAfter(std::chrono::milliseconds wait);
    void scheduleRenewal(std::chrono::milliseconds delay);
    // The next step, after `wait`, said as the part's next try.
    void plan(std::chrono::milliseconds wait, void (Mapping::*step)());
    void cancelPlanned();
    void say(Reachability::State state, const QString &text);
    QDateTime wallTimeAt(std::chrono::milliseconds bootTime) const;

    MappingHost &m_host;
    net::Reactor &m_reactor;
    LeaseTimer &m_timer;
    const Pace m_pace;
    const std::optional<net::PeerAddress> m_internal;
    const QString m_label; // "IPv4" or "IPv6 <address>"
    const std::uint32_t m_asked;
    std::optional<net::PeerAddress> m_source;
    pcp::Nonce m_nonce{};
    Phase m_phase = Phase::Idle;
    MappingProtocol m_protocol = MappingProtocol::Pcp;
    ClientHolder m_holder;
    // Counts the clients made and retired, so that a replaced one is not heard.
    unsigned m_generation = 0;
    std::chrono::milliseconds m_leaseEnd{}; // on the boot clock
    // The end of the lease last asked for: what the router may hold at most.
    std::chrono::milliseconds m_askedUntil{};
    // Fixed when a delete starts: until when what it deletes may remain.
    std::chrono::milliseconds m_leftUntil{};
    std::chrono::milliseconds m_renewalRetryWait{0};
    std::chrono::milliseconds m_failureWait{0};
    std::optional<LeaseTimer::Id> m_next;
    QString m_text;
    Reachability::Part m_part;
};

} // namespace router
