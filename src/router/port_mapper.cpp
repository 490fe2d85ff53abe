#include "router/port_mapper.h"

#include "router/natpmp_client.h"
#include "router/pcp_client.h"
#include "router/upnp_worker.h"

#include <QDateTime>
#include <QStringList>

#include <algorithm>

namespace router {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = MappingEvent::Kind;

QString clockTimeAfter(std::chrono::milliseconds delay)
{
    return QDateTime::currentDateTime().addMSecs(delay.count()).toString(QStringLiteral("HH:mm:ss"));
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

} // namespace

struct PortMapper::Target {
    QString label; // "IPv4" or "IPv6 <address>"
    std::optional<net::PeerAddress> internal; // the IPv6 address a pinhole is for
    Protocol protocol = Protocol::Pcp;
    std::unique_ptr<MappingClient> client;
    // Counts the clients made, so that a replaced one is not heard.
    unsigned generation = 0;
    // The router may hold a mapping of ours: delete it at exit.
    bool mayHold = false;
    // Granted at least once and not lost since: a silence is a failed renewal.
    bool held = false;
    bool releasing = false;
    // A delete of a grant on another port is on its way.
    bool deleting = false;
    Clock::time_point leaseEnd{};
    std::chrono::milliseconds retryWait{0};
    std::optional<net::Reactor::TimerId> renewal;
    QString text;
};

PortMapper::Setup PortMapper::Setup::ofThisMachine()
{
    Setup setup;
    setup.ipv4Gateway = defaultIpv4Gateway();
    setup.ipv6Gateway = defaultIpv6Gateway();
    setup.addresses = machineAddresses();
    return setup;
}

PortMapper::PortMapper(net::Reactor &reactor, Setup setup, QObject *parent)
    : QObject(parent), m_reactor(reactor), m_setup(std::move(setup))
{
}

PortMapper::~PortMapper()
{
    for (auto &target : m_targets)
        cancelRenewal(*target);
    if (m_releaseDeadline)
        m_reactor.cancelTimer(*m_releaseDeadline);
    if (m_retiredSweep)
        m_reactor.cancelTimer(*m_retiredSweep);
    m_targets.clear();
    m_retired.clear();
}

UpnpThread &PortMapper::upnp()
{
    if (!m_upnp)
        m_upnp = std::make_unique<UpnpThread>();
    return *m_upnp;
}

void PortMapper::start()
{
    auto ipv4 = std::make_unique<Target>();
    ipv4->label = QStringLiteral("IPv4");
    m_targets.push_back(std::move(ipv4));
    for (const InterfaceAddress &own : m_setup.addresses) {
        const bool known = std::any_of(m_targets.begin(), m_targets.end(),
                                       [&](const auto &target) { return target->internal == own.address; });
        if (!isGlobalIpv6(own.address) || known)
            continue;
        auto pinhole = std::make_unique<Target>();
        pinhole->label = QStringLiteral("IPv6 ") + own.address.toString();
        pinhole->internal = own.address;
        m_targets.push_back(std::move(pinhole));
    }
    // One status line for the start, with every part in it.
    m_starting = true;
    for (auto &target : m_targets) {
        const bool ipv6 = target->internal.has_value();
        if (ipv6 ? m_setup.ipv6Gateway.has_value() : m_setup.ipv4Gateway.has_value())
            begin(*target, Protocol::Pcp);
        else if (m_setup.upnp)
            begin(*target, Protocol::Upnp);
        else
            setText(*target, QStringLiteral("no router answered (no default gateway)"));
    }
    m_starting = false;
    publish();
}

std::unique_ptr<MappingClient> PortMapper::makeClient(Target &target, Protocol protocol)
{
    Target *const at = &target;
    const unsigned generation = ++target.generation;
    MappingListener listener = [this, at, generation](const MappingEvent &event) {
        if (at->generation == generation)
            onEvent(*at, event);
    };
    const bool ipv6 = target.internal.has_value();
    switch (protocol) {
    case Protocol::Pcp:
        return std::make_unique<PcpClient>(m_reactor, ipv6 ? *m_setup.ipv6Gateway : *m_setup.ipv4Gateway,
                                           target.internal, std::move(listener), m_setup.retransmit, m_setup.pcpPort);
    case Protocol::NatPmp:
        return std::make_unique<NatPmpClient>(m_reactor, *m_setup.ipv4Gateway, std::move(listener), m_setup.natPmpPort);
    case Protocol::Upnp:
        if (ipv6)
            return std::make_unique<UpnpPinholeClient>(upnp().worker(), target.internal->toString(), std::move(listener));
        return std::make_unique<UpnpPortClient>(upnp().worker(), std::move(listener));
    }
    return nullptr;
}

void PortMapper::begin(Target &target, Protocol protocol)
{
    if (target.client) {
        // It may be inside its own event: freed once that is over.
        m_retired.push_back(std::move(target.client));
        if (!m_retiredSweep)
            m_retiredSweep = m_reactor.runAfter(std::chrono::milliseconds(0), [this] {
                m_retiredSweep.reset();
                m_retired.clear();
            });
    }
    target.protocol = protocol;
    target.client = makeClient(target, protocol);
    target.mayHold = true;
    target.held = false;
    setText(target, QStringLiteral("asking the router by ") + QString::fromLatin1(protocolName(int(protocol))));
    target.client->request(RequestedLifetime);
}

void PortMapper::onEvent(Target &target, const MappingEvent &event)
{
    const bool deleteEnded = event.kind == Kind::Released || event.kind == Kind::NoAnswer;
    if (target.releasing) {
        if (deleteEnded)
            onReleased(target, event.kind == Kind::Released);
        return;
    }
    if (target.deleting) {
        if (deleteEnded) {
            target.deleting = false;
            target.mayHold = event.kind == Kind::NoAnswer; // unconfirmed: deleted again at exit
        }
        return;
    }
    switch (event.kind) {
    case Kind::Granted: onGranted(target, event); break;
    case Kind::HeldElsewhere:
    case Kind::Refused: onRefused(target, event); break;
    case Kind::Unsupported:
    case Kind::NoAnswer: onSilence(target); break;
    case Kind::Released: break; // only a delete ends so, handled above
    }
}

void PortMapper::onGranted(Target &target, const MappingEvent &event)
{
    const QString protocol = QString::fromLatin1(protocolName(int(target.protocol)));
    if (event.externalPort != MappedPort) {
        // Useless for ident, and no one else's business to keep: gone at once.
        target.held = false;
        target.deleting = true;
        target.client->release();
        setText(target, QStringLiteral("port 113 on the router is held by another device (the router offered "
                                       "port %1 by %2, deleted)")
                            .arg(event.externalPort)
                            .arg(protocol));
        return;
    }
    target.held = true;
    target.retryWait = std::chrono::milliseconds(0);
    target.leaseEnd = Clock::now() + std::chrono::seconds(event.lifetime);
    const auto delay = renewalDelay(event.lifetime, randomRenewalFraction());
    scheduleRenewal(target, delay);
    const QString renews = clockTimeAfter(delay);
    if (target.internal) {
        setText(target, QStringLiteral("pinhole open by %1, renews at %2").arg(protocol, renews));
        return;
    }
    const QString external =
        event.externalAddress ? QStringLiteral(", external address ") + event.externalAddress->toString() : QString();
    setText(target, QStringLiteral("port 113 forwarded by %1%2, renews at %3").arg(protocol, external, renews)
                        + privateNote(event.externalAddress));
}

void PortMapper::onRefused(Target &target, const MappingEvent &event)
{
    cancelRenewal(target);
    if (target.held) {
        // A router that has just restarted may refuse for a moment what it
        // granted before (PCP calls NO_RESOURCES a short-lived error): the
        // renewal is tried again, as after a silence, and the mapping still
        // counts as ours to delete at exit.
        scheduleRenewal(target, nextRetryWait(target));
    } else {
        target.mayHold = false;
    }
    if (target.internal && target.protocol == Protocol::Upnp && event.kind == Kind::Refused) {
        setText(target, QStringLiteral("the router opens UPnP pinholes only above port 1024; port 113 needs PCP"));
        return;
    }
    if (event.kind == Kind::HeldElsewhere)
        setText(target, QStringLiteral("port 113 on the router is held by another device")
                            + privateNote(event.externalAddress));
    else
        setText(target, QStringLiteral("the router refused: ") + event.reason + privateNote(event.externalAddress));
}

void PortMapper::onSilence(Target &target)
{
    if (target.held) {
        // A renewal unanswered: the router may be rebooting. Tried again
        // until it answers; the mapping is lost once the lease has run out.
        const auto now = Clock::now();
        auto wait = nextRetryWait(target);
        if (now < target.leaseEnd)
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(target.leaseEnd - now));
        else
            setText(target, QStringLiteral("no router answered"));
        scheduleRenewal(target, wait);
        return;
    }
    const bool ipv6 = target.internal.has_value();
    target.mayHold = false;
    if (target.protocol == Protocol::Pcp && !ipv6) {
        begin(target, Protocol::NatPmp);
    } else if (target.protocol != Protocol::Upnp && m_setup.upnp) {
        begin(target, Protocol::Upnp);
    } else {
        setText(target, QStringLiteral("no router answered"));
    }
}

std::chrono::milliseconds PortMapper::nextRetryWait(Target &target) const
{
    // At the pace of a retransmission, doubling up to its cap (RFC 6887
    // section 8.1.1), so that a router back within seconds gives the mapping
    // back before its lease ends.
    target.retryWait = std::min(target.retryWait.count() ? target.retryWait * 2 : m_setup.retransmit.initialWait,
                                MaxRetryInterval);
    return target.retryWait;
}

void PortMapper::renew(Target &target)
{
    target.mayHold = true;
    target.client->request(RequestedLifetime);
}

void PortMapper::scheduleRenewal(Target &target, std::chrono::milliseconds delay)
{
    cancelRenewal(target);
    Target *const at = &target;
    target.renewal = m_reactor.runAfter(delay, [this, at] {
        at->renewal.reset();
        renew(*at);
    });
}

void PortMapper::cancelRenewal(Target &target)
{
    if (target.renewal)
        m_reactor.cancelTimer(*target.renewal);
    target.renewal.reset();
}

void PortMapper::setText(Target &target, const QString &text)
{
    target.text = target.label + QStringLiteral(": ") + text;
    publish();
}

void PortMapper::publish()
{
    const QString now = status();
    if (m_starting || now == m_published)
        return;
    m_published = now;
    emit statusChanged(now);
}

QString PortMapper::status() const
{
    QStringList parts;
    for (const auto &target : m_targets)
        parts << target->text;
    if (!m_lastOutsideQuery.isEmpty())
        parts << m_lastOutsideQuery;
    return parts.join(QStringLiteral("; "));
}

void PortMapper::noteQuery(const net::PeerAddress &peer)
{
    if (!isOutside(peer, m_setup.addresses))
        return;
    m_lastOutsideQuery = QStringLiteral("last outside query %1 from %2")
                             .arg(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")), peer.toString());
    publish();
}

void PortMapper::release()
{
    if (m_releasing)
        return;
    m_releasing = true;
    m_releaseStarted = Clock::now();
    // A UPnP call still finding the router adds nothing now, so only what
    // it was granted is waited for.
    if (m_upnp)
        m_upnp->worker().abandon();
    for (auto &target : m_targets) {
        cancelRenewal(*target);
        const bool upnpStillAsking = target->protocol == Protocol::Upnp && !target->held;
        if (!target->client || !target->mayHold || upnpStillAsking)
            continue;
        target->releasing = true;
        ++m_releasesPending;
        target->client->release();
    }
    if (m_releasesPending == 0) {
        finishRelease();
        return;
    }
    m_releaseDeadline = m_reactor.runAfter(ReleaseDeadline, [this] {
        m_releaseDeadline.reset();
        finishRelease();
    });
}

void PortMapper::onReleased(Target &target, bool confirmed)
{
    if (!confirmed)
        sayUnconfirmed(target);
    target.releasing = false;
    target.mayHold = false;
    target.held = false;
    if (--m_releasesPending == 0)
        finishRelease();
}

void PortMapper::sayUnconfirmed(Target &target)
{
    setText(target, QStringLiteral("the router did not confirm the deletion in time; the mapping ends with its lease"));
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
            sayUnconfirmed(*target);
    if (m_upnp) {
        const auto left = ReleaseDeadline - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                Clock::now() - m_releaseStarted);
        m_upnp->stop(std::max(left, std::chrono::milliseconds(0)));
    }
    emit released();
}

} // namespace router
