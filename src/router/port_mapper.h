#pragma once
// Keeps TCP port 113 reachable through the home router while the program
// runs, over a whole day, and says honestly how far that got.
//
// IPv4: one mapping, asked by PCP first, then NAT-PMP when the gateway
// answers PCP with another version or not at all, then UPnP IGD when
// neither answers. IPv6: for each global address of the machine, one
// pinhole, by PCP sent from that address, else by UPnP IGDv2, leased for
// PinholeLifetime at most, so that one the router will not delete closes
// soon. Only external port 113 is any use: a mapping granted on another
// port is deleted at once, and the port the router offered is said.
//
// Leases: a grant counts for no longer than was asked, and one of lifetime
// 0 is no grant. It is renewed between 1/2 and 5/8 of its lifetime, timed
// on the boot clock (lease_clock.h), so a night's sleep counts; after a
// sleep every mapping is renewed at once. A renewal that gets no answer, or
// a refusal, is tried again at the pace of a retransmission until the
// lease has run out.
//
// Failures are not final: after no answer, a refusal, the port held or no
// network, the whole request is made again after 30 s, doubling to 10
// minutes (RetryPolicy), and at once when the network changes (rtnetlink,
// network_watcher.h). The router's word that it restarted is heard on UDP
// 5350 (announcement_listener.h), believed only from the gateway and when
// its epoch shows a restart since the router's last word; every PCP and
// NAT-PMP answer's epoch is checked (RFC 6887 section 8.5). One router's
// epoch is the router's: a restart seen in either family's answer asks
// again for every mapping, IPv4 and IPv6. Whatever arrives, that is done at
// most once per leastReaskInterval. After a network change the gateways and the
// addresses are read afresh: pinholes follow the set of global IPv6
// addresses (a removed address's pinhole is deleted, or left to its lease
// when the address can no longer send, and said with when it ends). The
// IPv4 mapping follows the machine's own address in the same way: when the
// default route's source is no longer the address the mapping points to,
// the old one is deleted from the old address while that is still the
// machine's, and the new one is asked from the new source, with the same
// PCP nonce. While a mapping of ours for an address that went may still
// hold port 113 on the router, a request that finds the port taken says so
// (held for this machine's old address, until when) and asks again once it
// ends. A default route that went and came back within one burst of
// changes renews what is held.
//
// The status is told twice: as one text (each part, and the last outside
// query), for stderr and the tooltip, by statusChanged(); and as values
// (reachability.h) by reachabilityChanged(). Each says what happens next.
//
// release() deletes every mapping and pinhole, a UPnP request still on its
// way included, and emits released() once the router has answered, or
// after ReleaseDeadline at the latest. A delete the router refuses, or
// does not confirm, is said with the time its lease ends. Nothing is
// emitted after released(), and nothing is sent to the router.
//
// Each mapping and pinhole runs its own life, as one state machine
// (mapping.h); this class holds them, hears the network, the router's
// restarts and the machine's sleep, tells each mapping, and says the whole.
//
// Everything here runs on the main thread; only the UPnP calls run on
// their worker thread (upnp_worker.h), made on the first need of it.

#include "net/reactor.h"
#include "router/lease_clock.h"
#include "router/lease_timing.h"
#include "router/local_network.h"
#include "router/mapping.h"
#include "router/mapping_client.h"
#include "router/pcp_message.h"
#include "router/reachability.h"

#include <QObject>
#include <QString>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace router {

class AnnouncementListener;
class NetworkWatcher;
class UpnpThread;

inline constexpr std::chrono::milliseconds ReleaseDeadline{1000};

class PortMapper : public QObject, private MappingHost {
    Q_OBJECT
public:
    // Where the router is and how to reach it; tests give a fake gateway.
    struct Setup {
        std::optional<Gateway> ipv4Gateway;
        std::optional<Gateway> ipv6Gateway;
        // The address sent from toward the IPv4 gateway: what the IPv4
        // mapping is for. None: the kernel's choice at each request.
        std::optional<net::PeerAddress> ipv4Source;
        std::vector<InterfaceAddress> addresses;
        std::uint16_t pcpPort = pcp::ServerPort;
        std::uint16_t natPmpPort = 5351;
        RetransmitPolicy retransmit;
        RetransmitPolicy natPmpRetransmit{std::chrono::milliseconds(250), 5};
        RetryPolicy retry;
        bool upnp = true;
        // Where announcements are heard; none: not listened for.
        std::optional<std::uint16_t> announcementPort;
        // The least time between two rounds of asking again for a restart.
        std::chrono::milliseconds leastReaskInterval{5000};
        // Listen to the kernel for network changes.
        bool watchNetwork = false;
        // Reads the gateways and addresses into the setup again after a
        // network change; none: they stay as given.
        std::function<void(Setup &)> rereadNetwork;
        BootClock bootClock = bootClockNow;

        static Setup ofThisMachine();
    };

    PortMapper(net::Reactor &reactor, Setup setup, QObject *parent = nullptr);
    ~PortMapper() override;

    void start();
    // An ident query from this address was answered.
    void noteQuery(const net::PeerAddress &peer);
    // The machine's network changed: the network watcher's call, also the
    // way to tell it without one. defaultRouteWent: a default route was
    // deleted meanwhile, whatever the routes are now.
    void networkChanged(bool defaultRouteWent = false);
    void release();

    QString status() const;
    Reachability reachability() const;

signals:
    void statusChanged(const QString &status);
    void reachabilityChanged(const router::Reachability &reachability);
    void released();

private:
    // What each mapping asks of the port mapper.
    std::optional<MappingProtocol> firstProtocol(const Mapping &mapping) const override;
    bool upnpAllowed() const override;
    std::optional<net::PeerAddress> ipv4Source() const override;
    ClientHolder makeClient(const Mapping &mapping, MappingProtocol protocol, MappingListener listener) override;
    std::optional<OldHold> oldHoldOfPort(const Mapping &mapping) const override;
    void portIsOursAgain() override;
    void noteEpoch(const Mapping &mapping, std::uint32_t epoch) override;
    void beforePlannedStep() override;
    void changed() override;
    void deleteEnded(Mapping &mapping) override;

    Mapping &addMapping(std::optional<net::PeerAddress> internal);
    void followAddresses();
    void followIpv4Source(const std::optional<Gateway> &before, bool gatewayMoved);
    void withdraw(Mapping &mapping);
    void drop(Mapping &mapping);
    void onAnnouncement(int family, std::uint32_t epoch);
    // The router restarted: asks again for every mapping but `except`, after
    // `delay` and no sooner than leastReaskInterval after the last round.
    void askAgainSoon(std::chrono::milliseconds delay, const Mapping *except);
    void askAgainNow(const Mapping *except);
    void checkForSleep();
    void publish();
    void finishRelease();
    const std::optional<Gateway> &gatewayFor(const Mapping &mapping) const;
    UpnpThread &upnp();

    net::Reactor &m_reactor;
    Setup m_setup;
    std::unique_ptr<LeaseTimer> m_timer;
    std::unique_ptr<NetworkWatcher> m_networkWatcher;
    std::unique_ptr<AnnouncementListener> m_announcements;
    // IPv4's first, then a pinhole for each global IPv6 address.
    std::vector<std::unique_ptr<Mapping>> m_mappings;
    std::unique_ptr<UpnpThread> m_upnp;
    // A mapping of ours for an IPv4 address the machine no longer has: the
    // end of its lease on the boot clock, and the router that holds it.
    struct OldMapping {
        net::PeerAddress address;
        std::chrono::milliseconds until;
        net::PeerAddress gateway;
    };
    std::optional<OldMapping> m_oldIpv4Mapping;
    // The last epoch each gateway gave (IPv4, IPv6).
    std::array<std::optional<pcp::EpochSeen>, 2> m_epochs;
    std::optional<net::Reactor::TimerId> m_askAgain;
    std::optional<std::chrono::steady_clock::time_point> m_askedAgainAt;
    QString m_lastOutsideQuery;
    std::optional<QDateTime> m_lastOutsideQueryAt;
    std::optional<net::PeerAddress> m_lastOutsideQueryFrom;
    QString m_published;
    Reachability m_publishedReachability;
    bool m_starting = false;
    bool m_releasing = false;
    bool m_released = false;
    int m_releasesPending = 0;
    std::optional<net::Reactor::TimerId> m_releaseDeadline;
    std::chrono::steady_clock::time_point m_releaseStarted;
};

} // namespace router
