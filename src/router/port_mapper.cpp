#include "router/port_mapper.h"

#include "router/announcement_listener.h"
#include "router/natpmp_client.h"
#include "router/network_watcher.h"
#include "router/pcp_client.h"
#include "router/upnp_worker.h"

#include <QDateTime>

#include <sys/socket.h>
#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>
#include <type_traits>
#include <variant>

namespace router {

namespace {

using Kind = MappingEvent::Kind;
using ms = std::chrono::milliseconds;

// Heard an announcement, the requests wait up to this long, so that the
// hosts of a LAN do not all ask in the same instant (RFC 6887 section 14.1.3).
constexpr int MostAnnouncementDelayMs = 1000;

QString clockTime(const QDateTime &at)
{
    const bool today = at.date() == QDate::currentDate();
    return at.toString(today ? QStringLiteral("HH:mm:ss") : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString privateNote(const std::optional<net::PeerAddress> &external)
{
    if (!external || !isPrivateIpv4(*external))
        return {};
    return QStringLiteral("; the router's external address %1 is private: another router or the carrier's NAT "
                          "stands in front")
        .arg(external->toString());
}

const char *protocolName(int protocol)
{
    static const char *const Names[] = {"PCP", "NAT-PMP", "UPnP IGD"};
    return Names[protocol];
}

bool isFailure(Reachability::State state)
{
    using State = Reachability::State;
    switch (state) {
    case State::HeldByAnotherDevice:
    case State::CarrierCannotForward:
    case State::Refused:
    case State::NoLifetime:
    case State::NoRouter:
    case State::NoNetwork:
    case State::LeaseEnded:
    case State::UpnpPinholeNeedsPcp: return true;
    default: return false;
    }
}

} // namespace

// The client of a target, by its own type, so that a retired one is freed
// by the reactor's rule (a channel hears nothing more of the batch) or, a
// QObject, by Qt's.
using ClientHolder = std::variant<std::monostate, std::unique_ptr<PcpClient>, std::unique_ptr<NatPmpClient>,
                                  std::unique_ptr<UpnpPortClient>, std::unique_ptr<UpnpPinholeClient>>;

struct PortMapper::Target {
    QString label; // "IPv4" or "IPv6 <address>"
    std::optional<net::PeerAddress> internal; // the IPv6 address a pinhole is for
    std::uint32_t asked = RequestedLifetime;
    Protocol protocol = Protocol::Pcp;
    ClientHolder holder;
    MappingClient *client = nullptr;
    // Counts the clients made, so that a replaced one is not heard.
    unsigned generation = 0;
    // The router may hold a mapping of ours: delete it at exit.
    bool mayHold = false;
    // Granted at least once and not lost since: a silence is a failed renewal.
    bool held = false;
    // A request or delete is on its way.
    bool inFlight = false;
    bool releasing = false;
    // A delete of a grant on another port is on its way.
    bool deleting = false;
    // Its address is gone: its pinhole is deleted, then the target dropped.
    bool removing = false;
    ms leaseEnd{}; // on the boot clock
    // The end of the lease last asked for: what the router may hold at most.
    ms mayHoldUntil{};
    ms renewalRetryWait{0};
    ms failureWait{0};
    std::optional<LeaseTimer::Id> next;
    QString text;
    Reachability::Part part;
};

PortMapper::Setup PortMapper::Setup::ofThisMachine()
{
    Setup setup;
    setup.rereadNetwork = [](Setup &again) {
        again.ipv4Gateway = defaultIpv4Gateway();
        again.ipv6Gateway = defaultIpv6Gateway();
        again.addresses = machineAddresses();
    };
    setup.rereadNetwork(setup);
    setup.announcementPort = pcp::AnnouncementPort;
    setup.watchNetwork = true;
    return setup;
}

PortMapper::PortMapper(net::Reactor &reactor, Setup setup, QObject *parent)
    : QObject(parent), m_reactor(reactor), m_setup(std::move(setup))
{
    m_timer = std::make_unique<LeaseTimer>(m_reactor, m_setup.bootClock);
}

PortMapper::~PortMapper()
{
    m_reactor.assertOutsideBatch("PortMapper");
    if (m_releaseDeadline)
        m_reactor.cancelTimer(*m_releaseDeadline);
    if (m_announcementDelay)
        m_reactor.cancelTimer(*m_announcementDelay);
    // Outside their events: each client is freed here, with its target.
    m_targets.clear();
}

UpnpThread &PortMapper::upnp()
{
    if (!m_upnp)
        m_upnp = std::make_unique<UpnpThread>();
    return *m_upnp;
}

const std::optional<Gateway> &PortMapper::gatewayFor(const Target &target) const
{
    return target.internal ? m_setup.ipv6Gateway : m_setup.ipv4Gateway;
}

QDateTime PortMapper::wallTimeAt(ms bootTime) const
{
    return QDateTime::currentDateTime().addMSecs((bootTime - m_timer->now()).count());
}

void PortMapper::start()
{
    if (m_setup.watchNetwork)
        m_networkWatcher = std::make_unique<NetworkWatcher>(m_reactor, [this] { networkChanged(); });
    if (m_setup.announcementPort) {
        m_announcements =
            std::make_unique<AnnouncementListener>(m_reactor, *m_setup.announcementPort, [this] { onAnnouncement(); });
        m_announcements->setGateways(m_setup.ipv4Gateway, m_setup.ipv6Gateway);
    }
    // One status line for the start, with every part in it.
    m_starting = true;
    addTarget(std::nullopt);
    followAddresses();
    askFromTheStart(*m_targets.front());
    m_starting = false;
    publish();
}

PortMapper::Target &PortMapper::addTarget(std::optional<net::PeerAddress> internal)
{
    auto target = std::make_unique<Target>();
    target->internal = internal;
    target->label = internal ? QStringLiteral("IPv6 ") + internal->toString() : QStringLiteral("IPv4");
    target->asked = internal ? PinholeLifetime : RequestedLifetime;
    m_targets.push_back(std::move(target));
    return *m_targets.back();
}

void PortMapper::followAddresses()
{
    std::vector<net::PeerAddress> global;
    for (const InterfaceAddress &own : m_setup.addresses)
        if (isGlobalIpv6(own.address) && std::find(global.begin(), global.end(), own.address) == global.end())
            global.push_back(own.address);
    // Gone: deleted while the address may still send, else left to its lease.
    std::vector<Target *> gone;
    for (auto &target : m_targets)
        if (target->internal && !target->removing
            && std::find(global.begin(), global.end(), *target->internal) == global.end())
            gone.push_back(target.get());
    for (Target *target : gone) {
        cancelNext(*target);
        if (target->mayHold && target->client) {
            target->removing = true;
            target->inFlight = true;
            target->client->release();
            publish();
        } else {
            dropTarget(*target);
        }
    }
    for (const net::PeerAddress &address : global) {
        // An address back while its old pinhole is still being deleted gets one anew.
        const bool known = std::any_of(m_targets.begin(), m_targets.end(), [&](const auto &target) {
            return target->internal == address && !target->removing;
        });
        if (!known)
            askFromTheStart(addTarget(address));
    }
}

void PortMapper::dropTarget(Target &target)
{
    retire(target);
    cancelNext(target);
    const auto at = std::find_if(m_targets.begin(), m_targets.end(), [&](const auto &t) { return t.get() == &target; });
    if (at != m_targets.end())
        m_targets.erase(at);
    publish();
}

void PortMapper::askFromTheStart(Target &target)
{
    cancelNext(target);
    if (gatewayFor(target))
        begin(target, Protocol::Pcp);
    else if (m_setup.upnp && m_setup.ipv4Gateway)
        begin(target, Protocol::Upnp);
    else
        onNoNetwork(target);
}

void PortMapper::retire(Target &target)
{
    // It may be inside its own event: freed by the rule of whoever runs it.
    std::visit(
        [this](auto &client) {
            using Held = std::decay_t<decltype(client)>;
            if constexpr (!std::is_same_v<Held, std::monostate>) {
                using Client = typename Held::element_type;
                if constexpr (std::is_base_of_v<QObject, Client>) {
                    client->silence(); // an answer already queued for it is not heard
                    client.release()->deleteLater();
                } else {
                    m_reactor.freeAfterBatch(std::move(client));
                }
            }
        },
        target.holder);
    target.holder = std::monostate{};
    target.client = nullptr;
    target.inFlight = false;
}

void PortMapper::begin(Target &target, Protocol protocol)
{
    retire(target);
    cancelNext(target);
    Target *const at = &target;
    const unsigned generation = ++target.generation;
    MappingListener listener = [this, at, generation](const MappingEvent &event) {
        if (!m_released && at->generation == generation)
            onEvent(*at, event);
    };
    const bool ipv6 = target.internal.has_value();
    switch (protocol) {
    case Protocol::Pcp: {
        auto client = std::make_unique<PcpClient>(m_reactor, *gatewayFor(target), target.internal, std::move(listener),
                                                  m_setup.retransmit, m_setup.pcpPort);
        target.client = client.get();
        target.holder = std::move(client);
        break;
    }
    case Protocol::NatPmp: {
        auto client = std::make_unique<NatPmpClient>(m_reactor, *m_setup.ipv4Gateway, std::move(listener),
                                                     m_setup.natPmpPort, m_setup.natPmpRetransmit);
        target.client = client.get();
        target.holder = std::move(client);
        break;
    }
    case Protocol::Upnp:
        if (ipv6) {
            auto client = std::make_unique<UpnpPinholeClient>(upnp().worker(), target.internal->toString(),
                                                              std::move(listener));
            target.client = client.get();
            target.holder = std::move(client);
        } else {
            auto client = std::make_unique<UpnpPortClient>(upnp().worker(), std::move(listener));
            target.client = client.get();
            target.holder = std::move(client);
        }
        break;
    }
    target.protocol = protocol;
    target.mayHold = true;
    target.held = false;
    target.deleting = false;
    target.part = {};
    say(target, State::Asking, QStringLiteral("asking the router by ") + QString::fromLatin1(protocolName(int(protocol))));
    target.inFlight = true;
    target.mayHoldUntil = m_timer->now() + std::chrono::seconds(target.asked);
    target.client->request(target.asked);
}

void PortMapper::onEvent(Target &target, const MappingEvent &event)
{
    target.inFlight = false;
    const bool deleteEnded = event.kind == Kind::Released || event.kind == Kind::NoAnswer
                             || event.kind == Kind::Refused || event.kind == Kind::HeldElsewhere
                             || event.kind == Kind::NoNetwork;
    if (target.releasing) {
        if (deleteEnded)
            onReleased(target, event.kind == Kind::Released ? State::Deleted
                               : event.kind == Kind::Refused || event.kind == Kind::HeldElsewhere
                                   ? State::DeleteRefused
                                   : State::DeleteUnconfirmed);
        return;
    }
    if (target.removing) {
        if (deleteEnded)
            dropTarget(target);
        return;
    }
    if (target.deleting) {
        if (deleteEnded) {
            target.deleting = false;
            target.mayHold = event.kind != Kind::Released; // unconfirmed: deleted again at exit
        }
        return;
    }
    if (event.epoch)
        noteEpoch(target, *event.epoch);
    switch (event.kind) {
    case Kind::Granted: onGranted(target, event); break;
    case Kind::HeldElsewhere:
    case Kind::Refused: onRefused(target, event); break;
    case Kind::Unsupported:
    case Kind::NoAnswer: onSilence(target, event); break;
    case Kind::NoNetwork: target.held ? onSilence(target, event) : onNoNetwork(target); break;
    case Kind::Released: break; // only a delete ends so, handled above
    }
}

void PortMapper::noteEpoch(Target &target, std::uint32_t epoch)
{
    auto &seen = m_epochs[target.internal ? 1 : 0];
    const pcp::EpochSeen now{epoch, std::chrono::duration_cast<std::chrono::seconds>(m_timer->now()).count()};
    const bool lost = seen && pcp::epochShowsLostState(*seen, now);
    seen = now;
    // This answer renews its own mapping; the others on that router are gone.
    if (lost)
        askAgainThrough(target.internal ? AF_INET6 : AF_INET, &target);
}

void PortMapper::onAnnouncement()
{
    if (m_releasing || m_announcementDelay)
        return;
    // Whichever family it came by, the router's state for both is gone
    // (one daemon serves both): every mapping is asked again.
    m_announcementDelay = m_reactor.runAfter(ms(QRandomGenerator::global()->bounded(MostAnnouncementDelayMs)),
                                             [this] {
                                                 m_announcementDelay.reset();
                                                 checkForSleep();
                                                 askAgainThrough(AF_UNSPEC, nullptr);
                                             });
}

void PortMapper::askAgainThrough(int family, const Target *except)
{
    for (auto &target : m_targets) {
        const bool through = gatewayFor(*target)
                             && (family == AF_UNSPEC || gatewayFor(*target)->address.family == family);
        if (target.get() == except || !through || target->removing || target->deleting)
            continue;
        // A request still being retransmitted to a router that was down
        // starts again now, rather than at its next, later transmission.
        if (target->held)
            renew(*target);
        else if (isFailure(target->part.state) || target->inFlight)
            askFromTheStart(*target);
    }
}

void PortMapper::onGranted(Target &target, const MappingEvent &event)
{
    const QString protocol = QString::fromLatin1(protocolName(int(target.protocol)));
    target.part.protocol = Reachability::Protocol(int(target.protocol) + 1);
    target.part.externalAddress = event.externalAddress;
    if (event.lifetime == 0) {
        // Granted for no time is nothing granted: asked again later.
        target.held = false;
        target.mayHold = false;
        say(target, State::NoLifetime,
            QStringLiteral("the router granted port 113 for no time by %1").arg(protocol) + planRetry(target));
        return;
    }
    if (event.externalPort != MappedPort) {
        // Useless for ident, and no one else's business to keep: gone at once.
        target.held = false;
        target.deleting = true;
        target.inFlight = true;
        target.client->release();
        say(target, State::HeldByAnotherDevice,
            QStringLiteral("port 113 on the router is held by another device (the router offered port %1 by %2, "
                           "deleted)")
                    .arg(event.externalPort)
                    .arg(protocol)
                + planRetry(target));
        return;
    }
    const std::uint32_t lifetime = grantedLifetime(event.lifetime, target.asked);
    target.held = true;
    target.renewalRetryWait = ms(0);
    target.failureWait = ms(0);
    target.leaseEnd = m_timer->now() + std::chrono::seconds(lifetime);
    const auto delay = renewalDelay(lifetime, randomRenewalFraction());
    scheduleRenewal(target, delay);
    target.part.heldUntil = wallTimeAt(target.leaseEnd);
    const QString renews = clockTime(*target.part.nextTry);
    if (target.internal) {
        say(target, State::Forwarded, QStringLiteral("pinhole open by %1, renews at %2").arg(protocol, renews));
        return;
    }
    const QString external =
        event.externalAddress ? QStringLiteral(", external address ") + event.externalAddress->toString() : QString();
    const bool behindAnother = event.externalAddress && isPrivateIpv4(*event.externalAddress);
    say(target, behindAnother ? State::BehindAnotherNat : State::Forwarded,
        QStringLiteral("port 113 forwarded by %1%2, renews at %3").arg(protocol, external, renews)
            + privateNote(event.externalAddress));
}

void PortMapper::onRefused(Target &target, const MappingEvent &event)
{
    cancelNext(target);
    target.part.externalAddress = event.externalAddress;
    QString next;
    if (target.held) {
        // A router that has just restarted may refuse for a moment what it
        // granted before (PCP calls NO_RESOURCES a short-lived error): the
        // renewal is tried again, as after a silence, and the mapping still
        // counts as ours to delete at exit.
        const auto wait = nextRenewalRetryWait(target);
        scheduleRenewal(target, wait);
        next = QStringLiteral("; asking again at ") + clockTime(*target.part.nextTry);
    } else {
        target.mayHold = false;
        next = planRetry(target);
    }
    const bool privateExternal = event.externalAddress && isPrivateIpv4(*event.externalAddress);
    if (target.internal && target.protocol == Protocol::Upnp && event.kind == Kind::Refused) {
        say(target, State::UpnpPinholeNeedsPcp,
            QStringLiteral("the router opens UPnP pinholes only above port 1024; port 113 needs PCP") + next);
    } else if (event.kind == Kind::HeldElsewhere && privateExternal && event.reason != QStringLiteral("conflict in mapping entry")) {
        // A router behind a carrier's NAT has no port of its own to give.
        say(target, State::CarrierCannotForward,
            QStringLiteral("the router cannot forward: another router or the carrier's NAT stands in front (%1)")
                    .arg(event.externalAddress->toString())
                + next);
    } else if (event.kind == Kind::HeldElsewhere) {
        say(target, State::HeldByAnotherDevice, QStringLiteral("port 113 on the router is held by another device") + next);
    } else {
        say(target, State::Refused,
            QStringLiteral("the router refused: ") + event.reason + privateNote(event.externalAddress) + next);
    }
}

void PortMapper::onSilence(Target &target, const MappingEvent &event)
{
    if (target.held) {
        // A renewal unanswered: the router may be rebooting. Tried again
        // until it answers; once the lease has run out the mapping is lost,
        // and asked for again as after any failure.
        const auto now = m_timer->now();
        if (now < target.leaseEnd) {
            const auto wait = std::min(nextRenewalRetryWait(target), target.leaseEnd - now);
            scheduleRenewal(target, wait);
            return;
        }
        target.held = false;
        say(target, State::LeaseEnded, QStringLiteral("no router answered") + planRetry(target));
        return;
    }
    const bool ipv6 = target.internal.has_value();
    target.mayHold = false;
    if (target.protocol == Protocol::Pcp && !ipv6) {
        begin(target, Protocol::NatPmp);
    } else if (target.protocol != Protocol::Upnp && m_setup.upnp) {
        begin(target, Protocol::Upnp);
    } else {
        // The last protocol's reason, where it has one: a UPnP device that
        // was too slow or too large is told apart from none at all.
        const QString why = event.kind == Kind::NoAnswer && !event.reason.isEmpty()
                                ? QStringLiteral(" (") + event.reason + QStringLiteral(")")
                                : QString();
        say(target, State::NoRouter, QStringLiteral("no router answered") + why + planRetry(target));
    }
}

void PortMapper::onNoNetwork(Target &target)
{
    target.mayHold = false;
    target.held = false;
    target.part.nextTry.reset();
    say(target, State::NoNetwork, QStringLiteral("no network: asking again when the network changes"));
}

ms PortMapper::nextRenewalRetryWait(Target &target) const
{
    // At the pace of a retransmission, doubling up to its cap (RFC 6887
    // section 8.1.1), so that a router back within seconds gives the mapping
    // back before its lease ends.
    target.renewalRetryWait =
        std::min(target.renewalRetryWait.count() ? target.renewalRetryWait * 2 : m_setup.retransmit.initialWait,
                 MaxRetryInterval);
    return target.renewalRetryWait;
}

QString PortMapper::planRetry(Target &target)
{
    cancelNext(target);
    target.failureWait = nextFailureWait(m_setup.retry, target.failureWait);
    Target *const at = &target;
    target.next = m_timer->runAt(m_timer->now() + target.failureWait, [this, at] {
        at->next.reset();
        checkForSleep();
        askFromTheStart(*at);
    });
    target.part.nextTry = QDateTime::currentDateTime().addMSecs(target.failureWait.count());
    return QStringLiteral("; asking again at ") + clockTime(*target.part.nextTry);
}

void PortMapper::renew(Target &target)
{
    if (target.inFlight || !target.client)
        return;
    cancelNext(target);
    target.mayHold = true;
    target.inFlight = true;
    target.mayHoldUntil = m_timer->now() + std::chrono::seconds(target.asked);
    target.client->request(target.asked);
}

void PortMapper::scheduleRenewal(Target &target, ms delay)
{
    cancelNext(target);
    Target *const at = &target;
    target.next = m_timer->runAt(m_timer->now() + delay, [this, at] {
        at->next.reset();
        checkForSleep();
        renew(*at);
    });
    target.part.nextTry = QDateTime::currentDateTime().addMSecs(delay.count());
}

void PortMapper::cancelNext(Target &target)
{
    if (target.next)
        m_timer->cancel(*target.next);
    target.next.reset();
}

void PortMapper::checkForSleep()
{
    if (!m_timer->sleptSinceLastLook() || m_releasing)
        return;
    // The router may have dropped anything while the machine slept.
    for (auto &target : m_targets) {
        if (target->held)
            renew(*target);
        else if (isFailure(target->part.state) && !target->removing)
            askFromTheStart(*target);
    }
}

void PortMapper::networkChanged()
{
    if (m_releasing)
        return;
    checkForSleep();
    m_timer->runDue();
    const std::optional<Gateway> ipv4Before = m_setup.ipv4Gateway;
    const std::optional<Gateway> ipv6Before = m_setup.ipv6Gateway;
    if (m_setup.rereadNetwork)
        m_setup.rereadNetwork(m_setup);
    if (m_announcements)
        m_announcements->setGateways(m_setup.ipv4Gateway, m_setup.ipv6Gateway);
    const auto sameGateway = [](const std::optional<Gateway> &a, const std::optional<Gateway> &b) {
        return a.has_value() == b.has_value() && (!a || (a->address == b->address && a->scopeId == b->scopeId));
    };
    const bool ipv4Moved = !sameGateway(ipv4Before, m_setup.ipv4Gateway);
    const bool ipv6Moved = !sameGateway(ipv6Before, m_setup.ipv6Gateway);
    if (ipv4Moved)
        m_epochs[0].reset();
    if (ipv6Moved)
        m_epochs[1].reset();
    m_starting = true; // one status line for the change
    followAddresses();
    for (auto &target : m_targets) {
        if (target->removing)
            continue;
        const bool moved = target->internal ? ipv6Moved : ipv4Moved;
        // A mapping on another router is no use; a failure may be over now.
        if (moved || (!target->inFlight && !target->held && isFailure(target->part.state)))
            askFromTheStart(*target);
        else if (target->held && target->protocol == Protocol::Upnp)
            renew(*target); // UPnP has no epoch: the renewal checks what the router holds
    }
    m_starting = false;
    publish();
}

void PortMapper::say(Target &target, State state, const QString &text)
{
    target.part.state = state;
    target.part.protocol = state == State::NoNetwork ? Reachability::Protocol::None
                                                     : Reachability::Protocol(int(target.protocol) + 1);
    if (state != State::Forwarded && state != State::BehindAnotherNat && state != State::DeleteRefused
        && state != State::DeleteUnconfirmed)
        target.part.heldUntil.reset();
    if (state == State::Asking || state >= State::Deleted)
        target.part.nextTry.reset();
    target.text = target.label + QStringLiteral(": ") + text;
    publish();
}

void PortMapper::publish()
{
    if (m_starting)
        return;
    const QString now = status();
    if (now != m_published) {
        m_published = now;
        emit statusChanged(now);
    }
    const Reachability values = reachability();
    if (values != m_publishedReachability) {
        m_publishedReachability = values;
        emit reachabilityChanged(values);
    }
}

QString PortMapper::status() const
{
    QStringList parts;
    // A removed address's pinhole is no longer the machine's, whatever its
    // delete comes to.
    for (const auto &target : m_targets)
        if (!target->removing)
            parts << target->text;
    if (!m_lastOutsideQuery.isEmpty())
        parts << m_lastOutsideQuery;
    return parts.join(QStringLiteral("; "));
}

Reachability PortMapper::reachability() const
{
    Reachability values;
    values.lastOutsideQueryAt = m_lastOutsideQueryAt;
    values.lastOutsideQueryFrom = m_lastOutsideQueryFrom;
    const Target *firstOpen = nullptr;
    const Target *firstNot = nullptr;
    int pinholes = 0;
    int open = 0;
    for (const auto &target : m_targets) {
        if (!target->internal) {
            values.ipv4 = target->part;
            continue;
        }
        if (target->removing)
            continue;
        ++pinholes;
        if (target->part.state == State::Forwarded) {
            ++open;
            firstOpen = firstOpen ? firstOpen : target.get();
        } else {
            firstNot = firstNot ? firstNot : target.get();
        }
    }
    // IPv6 is what its pinholes have in common, or the first that differs.
    if (firstNot)
        values.ipv6 = firstNot->part;
    else if (firstOpen)
        values.ipv6 = firstOpen->part;
    values.ipv6.pinholes = pinholes;
    values.ipv6.pinholesOpen = open;
    return values;
}

void PortMapper::noteQuery(const net::PeerAddress &peer)
{
    if (m_released || !isOutside(peer, m_setup.addresses))
        return;
    m_lastOutsideQueryAt = QDateTime::currentDateTime();
    m_lastOutsideQueryFrom = peer;
    m_lastOutsideQuery = QStringLiteral("last outside query %1 from %2")
                             .arg(m_lastOutsideQueryAt->toString(QStringLiteral("HH:mm:ss")), peer.toString());
    publish();
}

void PortMapper::release()
{
    if (m_releasing)
        return;
    m_releasing = true;
    m_releaseStarted = std::chrono::steady_clock::now();
    m_networkWatcher.reset();
    m_announcements.reset();
    if (m_announcementDelay)
        m_reactor.cancelTimer(*m_announcementDelay);
    m_announcementDelay.reset();
    // A UPnP call still on its way adds nothing more now; the delete
    // queued behind it removes what it may have added.
    if (m_upnp) {
        m_upnp->worker().abandon();
        m_upnp->worker().deleteBesideBlockedCall();
    }
    for (auto &target : m_targets) {
        cancelNext(*target);
        if (!target->client || !target->mayHold)
            continue;
        target->releasing = true;
        target->inFlight = true;
        ++m_releasesPending;
        target->client->release();
    }
    if (m_releasesPending == 0) {
        finishRelease();
        return;
    }
    if (!m_released)
        m_releaseDeadline = m_reactor.runAfter(ReleaseDeadline, [this] {
            m_releaseDeadline.reset();
            finishRelease();
        });
}

void PortMapper::sayDeleteOutcome(Target &target, State outcome)
{
    // Until when the router may hold it: its lease, or, never granted, the
    // lease last asked for.
    const ms until = target.held ? target.leaseEnd : target.mayHoldUntil;
    target.releasing = false;
    target.mayHold = false;
    target.held = false;
    const bool ipv6 = target.internal.has_value();
    switch (outcome) {
    case State::DeleteRefused:
        target.part.heldUntil = wallTimeAt(until);
        say(target, outcome,
            (ipv6 ? QStringLiteral("the router refused to close the IPv6 pinhole; it closes by itself at %1")
                  : QStringLiteral("the router refused to delete the mapping; it ends by itself at %1"))
                .arg(clockTime(*target.part.heldUntil)));
        break;
    case State::DeleteUnconfirmed:
        target.part.heldUntil = wallTimeAt(until);
        say(target, outcome,
            QStringLiteral("the router did not confirm the deletion in time; the mapping ends with its lease"));
        break;
    default: say(target, State::Deleted, QStringLiteral("deleted on the router")); break;
    }
}

void PortMapper::onReleased(Target &target, State outcome)
{
    sayDeleteOutcome(target, outcome);
    if (--m_releasesPending == 0)
        finishRelease();
}

void PortMapper::finishRelease()
{
    if (m_released)
        return;
    m_released = true;
    if (m_releaseDeadline)
        m_reactor.cancelTimer(*m_releaseDeadline);
    m_releaseDeadline.reset();
    for (auto &target : m_targets)
        if (target->releasing)
            sayDeleteOutcome(*target, State::DeleteUnconfirmed);
    for (auto &target : m_targets)
        retire(*target);
    if (m_upnp) {
        const auto left = ReleaseDeadline - std::chrono::duration_cast<ms>(std::chrono::steady_clock::now()
                                                                           - m_releaseStarted);
        m_upnp->stop(std::max(left, ms(0)));
    }
    emit released();
}

} // namespace router
