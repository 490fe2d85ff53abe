#include "ident/slot_table.h"

namespace ident {

SlotTable::SlotTable(net::Reactor &reactor, std::int16_t limit, std::chrono::milliseconds idleTimeout,
                     std::function<void(std::int16_t)> onIdle)
    : m_reactor(reactor), m_limit(limit), m_idleTimeout(idleTimeout), m_onIdle(std::move(onIdle)), m_sockets(reactor)
{
}

SlotTable::~SlotTable()
{
    for (int n = 1; n < end(); ++n)
        if (m_sockets.exists(std::int16_t(n)) && m_sockets.row(std::int16_t(n)).idleTimer)
            m_reactor.cancelTimer(*m_sockets.row(std::int16_t(n)).idleTimer);
}

std::optional<std::int16_t> SlotTable::lowestAvailable() const
{
    const int n = m_available.empty() ? end() : *m_available.begin();
    if (n > m_limit)
        return std::nullopt;
    return std::int16_t(n);
}

std::optional<std::int16_t> SlotTable::yieldingSlot() const
{
    if (m_ranking.empty())
        return std::nullopt;
    return m_ranking.begin()->oldest;
}

void SlotTable::take(std::int16_t n)
{
    net::Socket &socket = m_sockets[n];
    if (!socket.member(net::Member::Connected).toBool()) {
        m_available.insert(n);
        return;
    }
    m_available.erase(n);
    Slot &slot = m_sockets.row(n);
    // Peers of no address family known here count as one source.
    joinHolder(n, socket.peerAddress().value_or(net::PeerAddress{}));
    slot.idleTimer = m_reactor.runAfter(m_idleTimeout, [this, n] {
        m_sockets.row(n).idleTimer.reset();
        m_onIdle(n);
    });
}

void SlotTable::free(std::int16_t n)
{
    if (state(n) != State::Connected)
        return;
    Slot &slot = m_sockets.row(n);
    if (slot.idleTimer) {
        m_reactor.cancelTimer(*slot.idleTimer);
        slot.idleTimer.reset();
    }
    leaveHolder(n);
    slot.line = QueryLineCollector();
    m_available.insert(n);
}

void SlotTable::release(std::int16_t n)
{
    free(n);
    if (state(n) != State::Absent)
        m_sockets.destroy(n);
}

SlotTable::State SlotTable::state(std::int16_t n) const
{
    if (n <= 0 || !m_sockets.exists(n))
        return State::Absent;
    return m_sockets.row(n).holder ? State::Connected : State::Free;
}

SlotTable::Rank SlotTable::rankOf(const Holder &holder) const
{
    return Rank{holder.count, m_sockets.row(holder.oldest).taken, holder.oldest};
}

void SlotTable::joinHolder(std::int16_t n, const net::PeerAddress &peer)
{
    auto [entry, added] = m_holders.try_emplace(peer);
    Holder &holder = entry->second;
    if (!added)
        m_ranking.erase(rankOf(holder));
    Slot &slot = m_sockets.row(n);
    slot.holder = &*entry;
    slot.taken = ++m_lastTaken;
    slot.older = holder.newest;
    slot.newer = 0;
    if (holder.newest != 0)
        m_sockets.row(holder.newest).newer = n;
    else
        holder.oldest = n;
    holder.newest = n;
    ++holder.count;
    m_ranking.insert(rankOf(holder));
}

void SlotTable::leaveHolder(std::int16_t n)
{
    Slot &slot = m_sockets.row(n);
    Holder &holder = slot.holder->second;
    m_ranking.erase(rankOf(holder));
    if (slot.older != 0)
        m_sockets.row(slot.older).newer = slot.newer;
    else
        holder.oldest = slot.newer;
    if (slot.newer != 0)
        m_sockets.row(slot.newer).older = slot.older;
    else
        holder.newest = slot.older;
    if (--holder.count == 0) {
        const net::PeerAddress gone = slot.holder->first; // the key must outlive its own erasure
        m_holders.erase(gone);
    } else {
        m_ranking.insert(rankOf(holder));
    }
    slot.holder = nullptr;
    slot.older = slot.newer = 0;
}

} // namespace ident
