#include "router/port_mapper.h"

#include "router/announcement_listener.h"
#include "router/natpmp_client.h"
#include "router/network_watcher.h"
#include "router/pcp_client.h"
#include "router/upnp_worker.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>
#include <sys/socket.h>

namespace router {

namespace {

using ms = std::chrono::milliseconds;

// Heard an announcement, the requests wait up to this long, so that the
// hosts of a LAN do not all ask in the same instant (RFC 6887 section 14.1.3).
constexpr int MostAnnouncementDelayMs = 1000;

} // namespace

PortMapper::Setup PortMapper::Setup::ofThisMachine()
{
    Setup setup;
    setup.rereadNetwork = [](Setup &again) {
        again.ipv4Gateway = defaultIpv4Gateway();
        again.ipv6Gateway = defaultIpv6Gateway();
        again.ipv4Source = again.ipv4Gateway ? defaultIpv4Source() : std::nullopt;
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
    if (m_askAgain)
        m_reactor.cancelTimer(*m_askAgain);
    // Outside their events: each client is freed here, with its mapping.
    m_mappings.clear();
}

UpnpThread &PortMapper::upnp()
{
    if (!m_upnp)
        m_upnp = std::make_unique<UpnpThread>();
    return *m_upnp;
}

const std::optional<Gateway> &PortMapper::gatewayFor(const Mapping &mapping) const
{
    return mapping.internal() ? m_setup.ipv6Gateway : m_setup.ipv4Gateway;
}

std::optional<MappingProtocol> PortMapper::firstProtocol(const Mapping &mapping) const
{
    if (gatewayFor(mapping))
        return MappingProtocol::Pcp;
    if (m_setup.upnp && m_setup.ipv4Gateway)
        return MappingProtocol::Upnp;
    return std::nullopt;
}

bool PortMapper::upnpAllowed() const
{
    return m_setup.upnp;
}

std::optional<net::PeerAddress> PortMapper::ipv4Source() const
{
    return m_setup.ipv4Source;
}

ClientHolder PortMapper::makeClient(const Mapping &mapping, MappingProtocol protocol, MappingListener listener)
{
    switch (protocol) {
    case MappingProtocol::Pcp:
        return std::make_unique<PcpClient>(m_reactor, *gatewayFor(mapping), mapping.source(), mapping.nonce(),
                                           std::move(listener), m_setup.retransmit, m_setup.pcpPort);
    case MappingProtocol::NatPmp:
        return std::make_unique<NatPmpClient>(m_reactor, *m_setup.ipv4Gateway, std::move(listener), m_setup.natPmpPort,
                                              m_setup.natPmpRetransmit);
    case MappingProtocol::Upnp:
        if (mapping.internal())
            return std::make_unique<UpnpPinholeClient>(upnp().worker(), mapping.internal()->toString(),
                                                       std::move(listener));
        return std::make_unique<UpnpPortClient>(
            upnp().worker(), mapping.source() ? mapping.source()->toString().toStdString() : std::string(),
            std::move(listener));
    }
    return std::monostate{};
}

std::optional<MappingHost::OldHold> PortMapper::oldHoldOfPort(const Mapping &mapping) const
{
    if (mapping.internal() || !m_oldIpv4Mapping || m_oldIpv4Mapping->until <= m_timer->now() || !m_setup.ipv4Gateway ||
        m_setup.ipv4Gateway->address != m_oldIpv4Mapping->gateway)
        return std::nullopt;
    return OldHold{m_oldIpv4Mapping->address, m_oldIpv4Mapping->until};
}

void PortMapper::portIsOursAgain()
{
    m_oldIpv4Mapping.reset(); // whatever held it
}

void PortMapper::beforePlannedStep()
{
    checkForSleep();
}

void PortMapper::changed()
{
    publish();
}

void PortMapper::start()
{
    if (m_setup.watchNetwork)
        m_networkWatcher = std::make_unique<NetworkWatcher>(
            m_reactor, [this](bool defaultRouteWent) { networkChanged(defaultRouteWent); });
    if (m_setup.announcementPort) {
        m_announcements = std::make_unique<AnnouncementListener>(
            m_reactor, *m_setup.announcementPort,
            [this](int family, std::uint32_t epoch) { onAnnouncement(family, epoch); });
        m_announcements->setGateways(m_setup.ipv4Gateway, m_setup.ipv6Gateway);
    }
    // One status line for the start, with every part in it.
    m_starting = true;
    addMapping(std::nullopt);
    followAddresses();
    m_mappings.front()->askFromTheStart();
    m_starting = false;
    publish();
}

Mapping &PortMapper::addMapping(std::optional<net::PeerAddress> internal)
{
    MappingHost &host = *this;
    auto mapping = std::make_unique<Mapping>(host, m_reactor, *m_timer,
                                             Mapping::Pace{m_setup.retransmit, m_setup.retry}, internal);
    // The IPv4 part comes first in the status.
    const auto at = internal ? m_mappings.end() : m_mappings.begin();
    return **m_mappings.insert(at, std::move(mapping));
}

void PortMapper::followAddresses()
{
    std::vector<net::PeerAddress> global;
    for (const InterfaceAddress &own : m_setup.addresses)
        if (isGlobalIpv6(own.address) && std::find(global.begin(), global.end(), own.address) == global.end())
            global.push_back(own.address);
    // Gone: deleted while the address may still send, else left to its lease.
    std::vector<Mapping *> gone;
    for (auto &mapping : m_mappings)
        if (mapping->internal() && !mapping->isWithdrawn() &&
            std::find(global.begin(), global.end(), *mapping->internal()) == global.end())
            gone.push_back(mapping.get());
    for (Mapping *mapping : gone)
        withdraw(*mapping);
    for (const net::PeerAddress &address : global) {
        // An address back while its old pinhole is still being deleted gets one anew.
        const bool known = std::any_of(m_mappings.begin(), m_mappings.end(), [&](const auto &mapping) {
            return mapping->internal() == address && !mapping->isWithdrawn();
        });
        if (!known)
            addMapping(address).askFromTheStart();
    }
}

void PortMapper::withdraw(Mapping &mapping)
{
    if (mapping.withdraw())
        publish();
    else
        drop(mapping);
}

void PortMapper::drop(Mapping &mapping)
{
    mapping.retire();
    const auto at =
        std::find_if(m_mappings.begin(), m_mappings.end(), [&](const auto &held) { return held.get() == &mapping; });
    if (at != m_mappings.end())
        m_mappings.erase(at);
    publish();
}

void PortMapper::followIpv4Source(const std::optional<Gateway> &before, bool gatewayMoved)
{
    const auto isOwn = [this](const net::PeerAddress &address) {
        return std::any_of(m_setup.addresses.begin(), m_setup.addresses.end(),
                           [&](const InterfaceAddress &own) { return own.address == address; });
    };
    Mapping &ipv4 = *m_mappings.front();
    if (ipv4.internal() || ipv4.isWithdrawn() || !ipv4.source() || ipv4.source() == m_setup.ipv4Source)
        return;
    const bool own = isOwn(*ipv4.source());
    // Its address gone, the router may still hold it (and port 113) for
    // that address until its lease ends: remembered, to tell it apart from
    // another device's, as the route may come back only in a later change.
    if (ipv4.mayHoldPort() && !own && before)
        m_oldIpv4Mapping = OldMapping{*ipv4.source(), ipv4.mayRemainUntil(), before->address};
    if (gatewayMoved)
        return; // asked from the start, on the router there is now
    if (ipv4.mayHoldPort() && ipv4.protocol() != MappingProtocol::Upnp && own) {
        // Deleted from the old address, which can still send; the new one
        // is asked beside it, under the same nonce.
        Mapping &moved = addMapping(std::nullopt);
        moved.useNonceOf(ipv4);
        withdraw(ipv4);
        moved.askFromTheStart();
        return;
    }
    // The same router, by the protocol it answered; UPnP's worker deletes
    // our old mapping from its address before it adds.
    if (ipv4.mayHoldPort())
        ipv4.askBySameProtocol();
    else
        ipv4.askFromTheStart();
}

void PortMapper::deleteEnded(Mapping &mapping)
{
    if (m_releasing) {
        if (--m_releasesPending == 0)
            finishRelease();
        return;
    }
    // A withdrawn one: dropped once nothing of it is left on the router.
    if (mapping.phase() == Mapping::Phase::Gone)
        drop(mapping);
    else
        mapping.goneAtLeaseEnd();
}

void PortMapper::noteEpoch(const Mapping &mapping, std::uint32_t epoch)
{
    const bool ipv6 = mapping.internal().has_value();
    auto &seen = m_epochs[ipv6 ? 1 : 0];
    const pcp::EpochSeen now{epoch, std::chrono::duration_cast<std::chrono::seconds>(m_timer->now()).count()};
    const bool lost = seen && pcp::epochShowsLostState(*seen, now);
    seen = now;
    if (!lost)
        return;
    // This answer renews its own mapping; the others on that router, of
    // either family, are gone. The other family's next answer starts afresh.
    m_epochs[ipv6 ? 0 : 1].reset();
    askAgainSoon(ms(0), &mapping);
}

void PortMapper::onAnnouncement(int family, std::uint32_t epoch)
{
    if (m_releasing)
        return;
    // Anyone on the LAN can send one with the gateway's address: it counts
    // only when its epoch shows a restart since the router's last word.
    auto &seen = m_epochs[family == AF_INET6 ? 1 : 0];
    const pcp::EpochSeen now{epoch, std::chrono::duration_cast<std::chrono::seconds>(m_timer->now()).count()};
    if (seen && !pcp::epochShowsLostState(*seen, now))
        return;
    seen = now;
    m_epochs[family == AF_INET6 ? 0 : 1].reset();
    // The hosts of a LAN do not all ask in the same instant.
    askAgainSoon(ms(QRandomGenerator::global()->bounded(MostAnnouncementDelayMs)), nullptr);
}

void PortMapper::askAgainSoon(ms delay, const Mapping *except)
{
    if (m_askAgain)
        return; // the round already planned asks for everything
    if (m_askedAgainAt) {
        const auto allowed = *m_askedAgainAt + m_setup.leastReaskInterval - std::chrono::steady_clock::now();
        delay = std::max(delay, std::chrono::ceil<ms>(allowed));
    }
    if (delay <= ms(0)) {
        askAgainNow(except);
        return;
    }
    m_askAgain = m_reactor.runAfter(delay, [this] {
        m_askAgain.reset();
        askAgainNow(nullptr);
    });
}

void PortMapper::askAgainNow(const Mapping *except)
{
    m_askedAgainAt = std::chrono::steady_clock::now();
    checkForSleep();
    for (auto &mapping : m_mappings)
        if (mapping.get() != except && gatewayFor(*mapping))
            mapping->afterRestart();
}

void PortMapper::checkForSleep()
{
    if (!m_timer->sleptSinceLastLook() || m_releasing)
        return;
    for (auto &mapping : m_mappings)
        mapping->afterSleep();
}

void PortMapper::networkChanged(bool defaultRouteWent)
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
    followIpv4Source(ipv4Before, ipv4Moved);
    for (auto &mapping : m_mappings)
        mapping->afterNetworkChange(mapping->internal() ? ipv6Moved : ipv4Moved, defaultRouteWent);
    m_starting = false;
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
    // A removed address's mapping is no longer the machine's: said only
    // when the router keeps it.
    for (const auto &mapping : m_mappings)
        if (mapping->shownInStatus())
            parts << mapping->text();
    if (!m_lastOutsideQuery.isEmpty())
        parts << m_lastOutsideQuery;
    return parts.join(QStringLiteral("; "));
}

Reachability PortMapper::reachability() const
{
    using State = Reachability::State;
    Reachability values;
    values.lastOutsideQueryAt = m_lastOutsideQueryAt;
    values.lastOutsideQueryFrom = m_lastOutsideQueryFrom;
    const Mapping *firstOpen = nullptr;
    const Mapping *firstNot = nullptr;
    int pinholes = 0;
    int open = 0;
    for (const auto &mapping : m_mappings) {
        if (mapping->isWithdrawn())
            continue;
        if (!mapping->internal()) {
            values.ipv4 = mapping->part();
            continue;
        }
        ++pinholes;
        if (mapping->part().state == State::Forwarded) {
            ++open;
            firstOpen = firstOpen ? firstOpen : mapping.get();
        } else {
            firstNot = firstNot ? firstNot : mapping.get();
        }
    }
    // IPv6 is what its pinholes have in common, or the first that differs.
    if (firstNot)
        values.ipv6 = firstNot->part();
    else if (firstOpen)
        values.ipv6 = firstOpen->part();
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
    if (m_askAgain)
        m_reactor.cancelTimer(*m_askAgain);
    m_askAgain.reset();
    // A UPnP call still on its way adds nothing more now; the delete
    // queued behind it removes what it may have added.
    if (m_upnp) {
        m_upnp->worker().abandon();
        m_upnp->worker().deleteBesideBlockedCall();
    }
    // The round holds a count of its own, so that a delete that ends at
    // once does not finish the exit before the others are sent.
    ++m_releasesPending;
    for (auto &mapping : m_mappings)
        if (mapping->release())
            ++m_releasesPending;
    if (--m_releasesPending == 0) {
        finishRelease();
        return;
    }
    if (!m_released)
        m_releaseDeadline = m_reactor.runAfter(ReleaseDeadline, [this] {
            m_releaseDeadline.reset();
            finishRelease();
        });
}

void PortMapper::finishRelease()
{
    if (m_released)
        return;
    m_released = true;
    if (m_releaseDeadline)
        m_reactor.cancelTimer(*m_releaseDeadline);
    m_releaseDeadline.reset();
    for (auto &mapping : m_mappings)
        mapping->deleteUnconfirmed();
    for (auto &mapping : m_mappings)
        mapping->retire();
    if (m_upnp) {
        const auto left =
            ReleaseDeadline - std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - m_releaseStarted);
        m_upnp->stop(std::max(left, ms(0)));
    }
    emit released();
}

} // namespace router
