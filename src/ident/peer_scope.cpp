#include "ident/peer_scope.h"

#include <algorithm>
#include <ostream>

namespace ident {

namespace {

// A port a query names, when it can be one: a whole number from 1 to 65535.
std::optional<std::uint16_t> portNumber(double port)
{
    // The range is tested first because converting an out-of-range double to uint16_t is
    // undefined; the negated form also turns NaN away. 80.5 passes the range but converts to 80,
    // so it is refused.
    if (!(port >= 1 && port <= 65535) || port != double(std::uint16_t(port)))
        return std::nullopt;
    return std::uint16_t(port);
}

} // namespace

PeerScope::PeerScope(net::Reactor &reactor, const SlotTable &slotTable, std::unique_ptr<net::ConnectionTable> table,
                     std::ostream &complaints, AnswerDeferred answerDeferred,
                     std::function<void(bool)> judgeableChanged)
    : m_reactor(reactor),
      m_slots(slotTable),
      m_complaints(complaints),
      m_answerDeferred(std::move(answerDeferred)),
      m_judgeableChanged(std::move(judgeableChanged)),
      m_table(std::move(table))
{
    const bool opened = m_table->open();
    m_exactAnswered = m_walkAnswered = opened;
    noteKernel();
}

// Both timers' callbacks capture this, so neither may outlive the object.
PeerScope::~PeerScope()
{
    for (const std::optional<net::Reactor::TimerId> &timer : {m_walkTimer, m_handBackTimer})
        if (timer)
            m_reactor.cancelTimer(*timer);
}

ScopeVerdict PeerScope::judge(const Query &query)
{
    using Answer = net::ConnectionTable::Answer;
    const std::optional<std::uint16_t> our = portNumber(query.ourPort);
    const std::optional<std::uint16_t> their = portNumber(query.theirPort);
    if (query.local && our && their) {
        const Answer answer = m_table->holdsOutbound({*query.local, *our}, {query.querier, *their});
        m_exactAnswered = answer != Answer::Refused;
        noteKernel();
        if (answer == Answer::Held)
            return ScopeVerdict::Name;
        if (answer == Answer::Refused)
            return ScopeVerdict::NoOne;
    }
    // A walk under way began before this line came: it waits for the next.
    const Waiting waiting{query.slot, m_slots.takenSerial(query.slot), query.querier};
    if (m_walking) {
        m_nextWalk.push_back(waiting);
    } else {
        m_walkedFor.push_back(waiting);
        walkWhenDue();
    }
    return ScopeVerdict::Later;
}

bool PeerScope::knowsOf(std::uint64_t taken) const
{
    if (!m_walkAnswered)
        return true; // no one is a peer
    return taken <= m_knownCovers || net::Reactor::Clock::now() - m_knownBegan < KnownPeersAge;
}

bool PeerScope::walkDue() const
{
    return !m_walking && !m_walkTimer && net::Reactor::Clock::now() >= m_nextWalkDue;
}

void PeerScope::refreshPeers(std::chrono::milliseconds age)
{
    // One already timed comes as soon, and a second would break the ration.
    if (walkDue() && m_slots.latestTaken() > m_walkCovers && net::Reactor::Clock::now() - m_walkBegan >= age)
        beginWalk();
}

void PeerScope::walkWhenDue()
{
    if (m_walking || m_walkTimer)
        return; // the walk under way, or the one timed, serves what waits now
    const auto now = net::Reactor::Clock::now();
    if (now >= m_nextWalkDue) {
        beginWalk();
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(m_nextWalkDue - now);
    m_walkTimer = m_reactor.runAfter(wait, [this] {
        m_walkTimer.reset();
        beginWalk();
    });
}

void PeerScope::beginWalk()
{
    m_walking = true;
    m_walkCovers = m_slots.latestTaken();
    m_walkBegan = net::Reactor::Clock::now();
    m_table->beginWalk([this](net::ConnectionTable::Walk walk) { walkEnded(std::move(walk)); });
}

void PeerScope::walkEnded(net::ConnectionTable::Walk walk)
{
    m_walking = false;
    ++m_walkCount;
    m_peersKnown = !walk.refused;
    m_peers = std::move(walk.peers);
    m_knownCovers = m_walkCovers;
    m_knownBegan = m_walkBegan;
    m_walkAnswered = !walk.refused;
    noteKernel();
    m_nextWalkDue = m_walkBegan + std::max<net::Reactor::Clock::duration>(m_minimumGap, WalkShare * walk.busy);
    for (const Waiting &waiting : m_walkedFor)
        m_handingBack.push_back({waiting.slot, waiting.taken,
                                 isKnownPeer(waiting.querier) ? ScopeVerdict::Name : ScopeVerdict::NoOne});
    m_walkedFor.clear();
    if (!m_nextWalk.empty()) {
        m_walkedFor.swap(m_nextWalk);
        walkWhenDue();
    }
    // A turn already timed hands these back after those before them.
    if (!m_handBackTimer)
        handBack();
}

void PeerScope::handBack()
{
    const std::size_t count = std::min(m_handingBack.size(), HandBackPerTurn);
    const std::vector<Decided> batch(m_handingBack.begin(), m_handingBack.begin() + std::ptrdiff_t(count));
    m_handingBack.erase(m_handingBack.begin(), m_handingBack.begin() + std::ptrdiff_t(count));
    if (!m_handingBack.empty() && !m_handBackTimer)
        m_handBackTimer = m_reactor.runAfter(std::chrono::milliseconds(0), [this] {
            m_handBackTimer.reset();
            handBack();
        });
    for (const Decided &decided : batch)
        m_answerDeferred(decided.slot, decided.taken, decided.verdict);
}

void PeerScope::noteKernel()
{
    const bool judgeable = m_exactAnswered && m_walkAnswered;
    if (!judgeable && !m_refusalTold) {
        m_refusalTold = true;
        m_complaints << "cannot ask the kernel which machines this one is connected to ("
                     << m_table->refusal().toStdString() << "), so a query it cannot look up gets NO-USER."
                     << std::endl;
    }
    if (judgeable == m_judgeable)
        return;
    // Stored before the callback, so that judgeable() already agrees with what it is told.
    m_judgeable = judgeable;
    if (m_judgeableChanged)
        m_judgeableChanged(judgeable);
}

} // namespace ident
