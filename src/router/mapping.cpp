#include "router/mapping.h"

#include "router/local_network.h"
#include "router/natpmp_client.h"
#include "router/pcp_client.h"
#include "router/upnp_worker.h"

#include <QDateTime>
#include <QRandomGenerator>

#include <algorithm>
#include <type_traits>

namespace router {

namespace {

using Kind = MappingEvent::Kind;
using State = Reachability::State;
using ms = std::chrono::milliseconds;

QString clockTime(const QDateTime &at)
{
    const bool today = at.date() == QDate::currentDate();
    return at.toString(today ? QStringLiteral("HH:mm:ss") : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString privateNote(const std::optional<net::PeerAddress> &external)
{
    if (!external || !isPrivateIpv4(*external))
        return {};
    return QStringLiteral(
               "; the router's external address %1 is private: another router or the carrier's NAT "
               "stands in front")
        .arg(external->toString());
}

QString protocolName(MappingProtocol protocol)
{
    switch (protocol) {
    case MappingProtocol::Pcp:
        return QStringLiteral("PCP");
    case MappingProtocol::NatPmp:
        return QStringLiteral("NAT-PMP");
    case MappingProtocol::Upnp:
        return QStringLiteral("UPnP IGD");
    }
    return {};
}

Reachability::Protocol reachabilityProtocol(MappingProtocol protocol)
{
    switch (protocol) {
    case MappingProtocol::Pcp:
        return Reachability::Protocol::Pcp;
    case MappingProtocol::NatPmp:
        return Reachability::Protocol::NatPmp;
    case MappingProtocol::Upnp:
        return Reachability::Protocol::Upnp;
    }
    return Reachability::Protocol::None;
}

bool isFailure(State state)
{
    switch (state) {
    case State::HeldByAnotherDevice:
    case State::OfferedAnotherPort:
    case State::HeldForOldAddress:
    case State::CarrierCannotForward:
    case State::Refused:
    case State::NoLifetime:
    case State::NoRouter:
    case State::NoNetwork:
    case State::LeaseEnded:
    case State::UpnpPinholeNeedsPcp:
        return true;
    default:
        return false;
    }
}

// A client's release ends in one of these; any other event answers a request.
bool endsADelete(Kind kind)
{
    return kind == Kind::Released || kind == Kind::NoAnswer || kind == Kind::Refused || kind == Kind::HeldElsewhere ||
           kind == Kind::NoNetwork;
}

State deleteOutcome(Kind kind)
{
    if (kind == Kind::Released)
        return State::Deleted;
    return kind == Kind::Refused || kind == Kind::HeldElsewhere ? State::DeleteRefused : State::DeleteUnconfirmed;
}

MappingClient *clientOf(const ClientHolder &holder)
{
    return std::visit(
        [](const auto &client) -> MappingClient * {
            if constexpr (std::is_same_v<std::decay_t<decltype(client)>, std::monostate>)
                return nullptr;
            else
                return client.get();
        },
        holder);
}

} // namespace

Mapping::Mapping(MappingHost &host, net::Reactor &reactor, LeaseTimer &timer, Pace pace,
                 std::optional<net::PeerAddress> internal)
    : m_host(host), m_reactor(reactor), m_timer(timer), m_pace(pace), m_internal(std::move(internal)),
      m_label(m_internal ? QStringLiteral("IPv6 ") + m_internal->toString() : QStringLiteral("IPv4")),
      m_asked(m_internal ? PinholeLifetime : RequestedLifetime)
{
    QRandomGenerator::system()->generate(m_nonce.begin(), m_nonce.end());
}

Mapping::~Mapping()
{
    // Outside its client's events (the port mapper's rule): the client is
    // freed with it.
    cancelPlanned();
}

bool Mapping::mayHoldPort() const
{
    switch (m_phase) {
    case Phase::Asking:
    case Phase::Held:
    case Phase::Renewing:
    case Phase::Lapsed:
    case Phase::DeletingOffer:
        return clientOf(m_holder) != nullptr;
    default:
        return false;
    }
}

ms Mapping::mayRemainUntil() const
{
    // Its lease, or, never granted, the lease last asked for.
    return isHeld() ? m_leaseEnd : m_askedUntil;
}

bool Mapping::isWithdrawn() const
{
    return m_phase == Phase::Withdrawing || m_phase == Phase::LeftToLease || m_phase == Phase::Gone;
}

bool Mapping::shownInStatus() const
{
    return m_phase != Phase::Withdrawing && m_phase != Phase::Gone;
}

QDateTime Mapping::wallTimeAt(ms bootTime) const
{
    return QDateTime::currentDateTime().addMSecs((bootTime - m_timer.now()).count());
}

void Mapping::askFromTheStart()
{
    cancelPlanned();
    if (const auto protocol = m_host.firstProtocol(*this))
        begin(*protocol);
    else
        onNoNetwork();
}

void Mapping::askBySameProtocol()
{
    begin(m_protocol);
}

void Mapping::afterSleep()
{
    if (isHeld())
        renew();
    else if (isFailure(m_part.state) && !isWithdrawn())
        askFromTheStart();
}

void Mapping::afterRestart()
{
    if (isWithdrawn() || m_phase == Phase::DeletingOffer)
        return;
    // A request still being retransmitted to a router that was down starts
    // again now, rather than at its next, later transmission.
    if (isHeld())
        renew();
    else if (isFailure(m_part.state) || m_phase == Phase::Asking)
        askFromTheStart();
}

void Mapping::afterNetworkChange(bool gatewayMoved, bool defaultRouteWent)
{
    if (isWithdrawn())
        return;
    // A mapping on another router is no use; a failure may be over now.
    // UPnP has no epoch, and a route that went may have left the router
    // meanwhile: the renewal checks what the router holds.
    const bool betweenTries = m_phase == Phase::Idle || m_phase == Phase::Lapsed;
    if (gatewayMoved || (betweenTries && isFailure(m_part.state)))
        askFromTheStart();
    else if (isHeld() && (m_protocol == MappingProtocol::Upnp || defaultRouteWent))
        renew();
}

void Mapping::retire()
{
    ++m_generation;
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
        m_holder);
    m_holder = std::monostate{};
}

void Mapping::begin(MappingProtocol protocol)
{
    retire();
    cancelPlanned();
    const unsigned generation = m_generation;
    MappingListener listener = [this, generation](const MappingEvent &event) {
        if (m_generation == generation)
            onEvent(event);
    };
    m_source = m_internal ? m_internal : m_host.ipv4Source();
    m_protocol = protocol;
    m_holder = m_host.makeClient(*this, protocol, std::move(listener));
    m_phase = Phase::Asking;
    m_part = {};
    say(State::Asking, QStringLiteral("asking the router by ") + protocolName(protocol));
    m_askedUntil = m_timer.now() + std::chrono::seconds(m_asked);
    clientOf(m_holder)->request(m_asked);
}

void Mapping::renew()
{
    MappingClient *const client = clientOf(m_holder);
    if (m_phase != Phase::Held || !client)
        return;
    cancelPlanned();
    m_phase = Phase::Renewing;
    m_askedUntil = m_timer.now() + std::chrono::seconds(m_asked);
    client->request(m_asked);
}

bool Mapping::withdraw()
{
    cancelPlanned();
    return startDelete(Phase::Withdrawing);
}

bool Mapping::release()
{
    cancelPlanned();
    if (m_phase == Phase::Withdrawing)
        return true; // its delete is on its way: the exit waits for it too
    return startDelete(Phase::Releasing);
}

bool Mapping::startDelete(Phase deleting)
{
    if (!mayHoldPort())
        return false;
    m_leftUntil = mayRemainUntil();
    m_phase = deleting;
    clientOf(m_holder)->release();
    return true;
}

void Mapping::deleteUnconfirmed()
{
    if (m_phase == Phase::Releasing || m_phase == Phase::Withdrawing)
        sayDeleteOutcome(State::DeleteUnconfirmed);
}

void Mapping::onEvent(const MappingEvent &event)
{
    switch (m_phase) {
    case Phase::Withdrawing:
    case Phase::Releasing:
        if (endsADelete(event.kind))
            onDeleteEnded(event.kind);
        return;
    case Phase::DeletingOffer:
        if (endsADelete(event.kind))
            m_phase = event.kind == Kind::Released ? Phase::Idle : Phase::Lapsed; // unconfirmed: deleted at exit
        return;
    case Phase::Asking:
    case Phase::Renewing:
        break;
    default:
        return; // nothing of it is on its way
    }
    const bool held = m_phase == Phase::Renewing;
    if (event.epoch)
        m_host.noteEpoch(*this, *event.epoch);
    switch (event.kind) {
    case Kind::Granted:
        onGranted(event);
        break;
    case Kind::HeldElsewhere:
    case Kind::Refused:
        onRefused(event, held);
        break;
    case Kind::Unsupported:
    case Kind::NoAnswer:
        onSilence(event, held);
        break;
    case Kind::NoNetwork:
        held ? onSilence(event, held) : onNoNetwork();
        break;
    case Kind::Released:
        break; // only a delete ends so
    }
}

void Mapping::onGranted(const MappingEvent &event)
{
    const QString protocol = protocolName(m_protocol);
    m_part.protocol = reachabilityProtocol(m_protocol);
    m_part.externalAddress = event.externalAddress;
    if (event.lifetime == 0) {
        // Granted for no time is nothing granted: asked again later.
        m_phase = Phase::Idle;
        say(State::NoLifetime,
            QStringLiteral("the router granted port 113 for no time by %1").arg(protocol) + planRetry());
        return;
    }
    if (event.externalPort != MappedPort) {
        // Useless for ident, and no one else's business to keep: gone at once.
        m_phase = Phase::DeletingOffer;
        clientOf(m_holder)->release();
        const QString offered =
            QStringLiteral(" (the router offered port %1 by %2, deleted)").arg(event.externalPort).arg(protocol);
        if (const auto old = heldForOldAddress(offered)) {
            say(State::HeldForOldAddress, *old);
            return;
        }
        say(State::OfferedAnotherPort, QStringLiteral("the router offered port %1 instead of 113 by %2 (deleted)")
                                               .arg(event.externalPort)
                                               .arg(protocol) +
                                           planRetry());
        return;
    }
    if (!m_internal)
        m_host.portIsOursAgain();
    const std::uint32_t lifetime = grantedLifetime(event.lifetime, m_asked);
    m_phase = Phase::Held;
    m_renewalRetryWait = ms(0);
    m_failureWait = ms(0);
    m_leaseEnd = m_timer.now() + std::chrono::seconds(lifetime);
    scheduleRenewal(renewalDelay(lifetime, randomRenewalFraction()));
    m_part.heldUntil = wallTimeAt(m_leaseEnd);
    const QString renews = clockTime(*m_part.nextTry);
    if (m_internal) {
        say(State::Forwarded, QStringLiteral("pinhole open by %1, renews at %2").arg(protocol, renews));
        return;
    }
    const QString external =
        event.externalAddress ? QStringLiteral(", external address ") + event.externalAddress->toString() : QString();
    const bool behindAnother = event.externalAddress && isPrivateIpv4(*event.externalAddress);
    say(behindAnother ? State::BehindAnotherNat : State::Forwarded,
        QStringLiteral("port 113 forwarded by %1%2, renews at %3").arg(protocol, external, renews) +
            privateNote(event.externalAddress));
}

void Mapping::onRefused(const MappingEvent &event, bool held)
{
    cancelPlanned();
    m_part.externalAddress = event.externalAddress;
    if (event.kind == Kind::HeldElsewhere && !held) {
        if (const auto old = heldForOldAddress(QString())) {
            m_phase = Phase::Idle;
            say(State::HeldForOldAddress, *old);
            return;
        }
    }
    QString next;
    if (held) {
        // A router that has just restarted may refuse for a moment what it
        // granted before (PCP calls NO_RESOURCES a short-lived error): the
        // renewal is tried again, as after a silence, and the mapping still
        // counts as ours to delete at exit.
        m_phase = Phase::Held;
        scheduleRenewal(nextRenewalRetryWait());
        next = QStringLiteral("; asking again at ") + clockTime(*m_part.nextTry);
    } else {
        m_phase = Phase::Idle;
        next = planRetry();
    }
    const bool privateExternal = event.externalAddress && isPrivateIpv4(*event.externalAddress);
    if (m_internal && m_protocol == MappingProtocol::Upnp && event.kind == Kind::Refused) {
        say(State::UpnpPinholeNeedsPcp,
            QStringLiteral("the router opens UPnP pinholes only above port 1024; port 113 needs PCP") + next);
    } else if (event.kind == Kind::HeldElsewhere && privateExternal &&
               event.reason != QStringLiteral("conflict in mapping entry")) {
        // A router behind a carrier's NAT has no port of its own to give.
        say(State::CarrierCannotForward,
            QStringLiteral("the router cannot forward: another router or the carrier's NAT stands in front (%1)")
                    .arg(event.externalAddress->toString()) +
                next);
    } else if (event.kind == Kind::HeldElsewhere) {
        say(State::HeldByAnotherDevice, QStringLiteral("port 113 on the router is held by another device") + next);
    } else {
        say(State::Refused,
            QStringLiteral("the router refused: ") + event.reason + privateNote(event.externalAddress) + next);
    }
}

void Mapping::onSilence(const MappingEvent &event, bool held)
{
    if (held) {
        // A renewal unanswered: the router may be rebooting. Tried again
        // until it answers; once the lease has run out the mapping is lost,
        // and asked for again as after any failure.
        const auto now = m_timer.now();
        if (now < m_leaseEnd) {
            m_phase = Phase::Held;
            scheduleRenewal(std::min(nextRenewalRetryWait(), m_leaseEnd - now));
            return;
        }
        m_phase = Phase::Lapsed;
        say(State::LeaseEnded, QStringLiteral("no router answered") + planRetry());
        return;
    }
    m_phase = Phase::Idle;
    if (m_protocol == MappingProtocol::Pcp && !m_internal) {
        begin(MappingProtocol::NatPmp);
    } else if (m_protocol != MappingProtocol::Upnp && m_host.upnpAllowed()) {
        begin(MappingProtocol::Upnp);
    } else {
        // The last protocol's reason, where it has one: a UPnP device that
        // was too slow or too large is told apart from none at all.
        const QString why = event.kind == Kind::NoAnswer && !event.reason.isEmpty()
                                ? QStringLiteral(" (") + event.reason + QStringLiteral(")")
                                : QString();
        say(State::NoRouter, QStringLiteral("no router answered") + why + planRetry());
    }
}

void Mapping::onNoNetwork()
{
    m_phase = Phase::Idle;
    m_part.nextTry.reset();
    say(State::NoNetwork, QStringLiteral("no network: asking again when the network changes"));
}

void Mapping::onDeleteEnded(Kind kind)
{
    const State outcome = deleteOutcome(kind);
    if (m_phase == Phase::Withdrawing && outcome == State::Deleted)
        m_phase = Phase::Gone;
    else
        sayDeleteOutcome(outcome);
    m_host.deleteEnded(*this); // may drop it: nothing of it is touched after
}

void Mapping::goneAtLeaseEnd()
{
    m_next = m_timer.runAt(m_leftUntil, [this] {
        m_next.reset();
        m_phase = Phase::Gone;
        m_host.deleteEnded(*this);
    });
}

void Mapping::sayDeleteOutcome(State outcome)
{
    const bool ipv6 = m_internal.has_value();
    m_phase = m_phase == Phase::Withdrawing ? Phase::LeftToLease : Phase::Released;
    switch (outcome) {
    case State::DeleteRefused:
        m_part.heldUntil = wallTimeAt(m_leftUntil);
        say(outcome, (ipv6 ? QStringLiteral("the router refused to close the IPv6 pinhole; it closes by itself at %1")
                           : QStringLiteral("the router refused to delete the mapping; it ends by itself at %1"))
                         .arg(clockTime(*m_part.heldUntil)));
        break;
    case State::DeleteUnconfirmed:
        m_part.heldUntil = wallTimeAt(m_leftUntil);
        // Said the same whichever the router saw first, a UPnP add still on
        // its way or the delete beside it: the router may hold it until then.
        say(outcome,
            (ipv6 ? QStringLiteral("the router did not confirm the deletion in time; the pinhole may remain until %1")
                  : QStringLiteral("the router did not confirm the deletion in time; the mapping may remain until %1"))
                .arg(clockTime(*m_part.heldUntil)));
        break;
    default:
        say(State::Deleted, QStringLiteral("deleted on the router"));
        break;
    }
}

std::optional<QString> Mapping::heldForOldAddress(const QString &offered)
{
    const auto old = m_host.oldHoldOfPort(*this);
    if (!old)
        return std::nullopt;
    // Asked again once it ends, or sooner at the usual pace.
    m_failureWait = nextFailureWait(m_pace.retry, m_failureWait);
    const ms wait = std::min(m_failureWait, old->until - m_timer.now() + ms(1000));
    return QStringLiteral("port 113 on the router is still held for this machine's old address %1 until %2%3")
               .arg(old->address.toString(), clockTime(wallTimeAt(old->until)), offered) +
           retryAfter(wait);
}

ms Mapping::nextRenewalRetryWait()
{
    // At the pace of a retransmission, doubling up to its cap (RFC 6887
    // section 8.1.1), so that a router back within seconds gives the mapping
    // back before its lease ends.
    m_renewalRetryWait =
        std::min(m_renewalRetryWait.count() ? m_renewalRetryWait * 2 : m_pace.retransmit.initialWait, MaxRetryInterval);
    return m_renewalRetryWait;
}

QString Mapping::planRetry()
{
    m_failureWait = nextFailureWait(m_pace.retry, m_failureWait);
    return retryAfter(m_failureWait);
}

QString Mapping::retryAfter(ms wait)
{
    plan(wait, &Mapping::askFromTheStart);
    return QStringLiteral("; asking again at ") + clockTime(*m_part.nextTry);
}

void Mapping::scheduleRenewal(ms delay)
{
    plan(delay, &Mapping::renew);
}

void Mapping::plan(ms wait, void (Mapping::*step)())
{
    cancelPlanned();
    m_next = m_timer.runAt(m_timer.now() + wait, [this, step] {
        m_next.reset();
        m_host.beforePlannedStep();
        (this->*step)();
    });
    m_part.nextTry = QDateTime::currentDateTime().addMSecs(wait.count());
}

void Mapping::cancelPlanned()
{
    if (m_next)
        m_timer.cancel(*m_next);
    m_next.reset();
}

void Mapping::say(State state, const QString &text)
{
    m_part.state = state;
    m_part.protocol = state == State::NoNetwork ? Reachability::Protocol::None : reachabilityProtocol(m_protocol);
    if (state != State::Forwarded && state != State::BehindAnotherNat && state != State::DeleteRefused &&
        state != State::DeleteUnconfirmed)
        m_part.heldUntil.reset();
    if (state == State::Asking || state >= State::Deleted)
        m_part.nextTry.reset();
    m_text = m_label + QStringLiteral(": ") + text;
    m_host.changed();
}

} // namespace router
