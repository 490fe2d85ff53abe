#include "ident/peer_scope.h"

#include <algorithm>
#include <ostream>

namespace ident {

namespace {

// A port a query names, when it can be one: a whole number from 1 to 65535.
std::optional<std::uint16_t> portNumber(double port)
{
    if (!(port >= 1 && port <= 65535) || port != double(std::uint16_t(port)))
        return std::nullopt;
    return std::uint16_t(port);
}

} // namespace

PeerScope::PeerScope(net::Reactor &reactor, const SlotTable &slotTable, std::uint16_t identPort,
                     std::ostream &complaints, std::function<void(std::int16_t)> answerDeferred)
    : m_reactor(reactor),
      m_slots(slotTable),
      m_complaints(complaints),
      m_answerDeferred(std::move(answerDeferred)),
      m_lookup(identPort)
{
}

PeerScope::~PeerScope()
{
    if (m_walkTimer)
        m_reactor.cancelTimer(*m_walkTimer);
}

PeerScope::Verdict PeerScope::judge(const Query &query)
{
    using Answer = net::ConnectionLookup::Answer;
    const std::optional<std::uint16_t> our = portNumber(query.ourPort);
    const std::optional<std::uint16_t> their = portNumber(query.theirPort);
    if (query.local && our && their) {
        switch (m_lookup.holdsConnection({*query.local, *our}, {query.querier, *their})) {
        case Answer::Held:
            return Verdict::Peer;
        case Answer::Refused:
            tellRefusal();
            return Verdict::Stranger;
        case Answer::NotHeld:
            break;
        }
    }
    if (m_slots.takenSerial(query.slot) > m_walkCovers) {
        if (net::Reactor::Clock::now() < m_nextWalkDue) {
            m_deferred.push_back(query.slot);
            if (!m_walkTimer) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(m_nextWalkDue
                                                                               - net::Reactor::Clock::now());
                m_walkTimer = m_reactor.runAfter(wait, [this] { runDeferredWalk(); });
            }
            return Verdict::Deferred;
        }
        walk();
    }
    return isKnownPeer(query.querier) ? Verdict::Peer : Verdict::Stranger;
}

void PeerScope::walkIfDue()
{
    // A walk already timed for deferred queries comes as soon: two would
    // break the ration.
    if (!m_walkTimer && m_slots.latestTaken() > m_walkCovers && net::Reactor::Clock::now() >= m_nextWalkDue)
        walk();
}

void PeerScope::walk()
{
    const auto began = net::Reactor::Clock::now();
    m_walkCovers = m_slots.latestTaken();
    m_peersKnown = m_lookup.collectRemoteAddresses(m_peers);
    if (!m_peersKnown)
        tellRefusal();
    ++m_walkCount;
    const auto took = net::Reactor::Clock::now() - began;
    m_nextWalkDue = began + std::max<net::Reactor::Clock::duration>(m_minimumGap, WalkShare * took);
}

void PeerScope::runDeferredWalk()
{
    m_walkTimer.reset();
    walk();
    // A query deferred while these are answered waits for the next walk.
    const std::vector<std::int16_t> deferred = std::move(m_deferred);
    m_deferred.clear();
    for (const std::int16_t slot : deferred)
        m_answerDeferred(slot);
}

void PeerScope::tellRefusal()
{
    if (m_refusalTold)
        return;
    m_refusalTold = true;
    m_complaints << "cannot ask the kernel which machines this one is connected to ("
                 << m_lookup.refusal().toStdString() << "), so a query it cannot look up gets NO-USER." << std::endl;
}

} // namespace ident
