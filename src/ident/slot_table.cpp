#include "ident/slot_table.h"

namespace ident {

SlotTable::SlotTable(net::Reactor &reactor, std::int16_t limit, std::chrono::milliseconds idleTimeout,
                     std::function<void(std::int16_t)> onIdle)
    : m_reactor(reactor), m_limit(limit), m_idleTimeout(idleTimeout), m_onIdle(std::move(onIdle))
{
}

SlotTable::~SlotTable()
{
    for (const Slot &slot : m_slots)
        if (slot.idleTimer)
            m_reactor.cancelTimer(*slot.idleTimer);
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

void SlotTable::take(std::int16_t n, const net::PeerAddress &peer)
{
    if (std::size_t(n) == m_slots.size())
        m_slots.emplace_back();
    else
        m_available.erase(n);
    Slot &slot = m_slots[std::size_t(n)];
    if (slot.state == State::Absent)
        ++m_count;
    slot.state = State::Connected;
    joinHolder(n, peer);
    slot.idleTimer = m_reactor.startTimer(m_idleTimeout, [this, n] {
        m_slots[std::size_t(n)].idleTimer.reset();
        m_onIdle(n);
    });
}

void SlotTable::free(std::int16_t n)
{
    endConnection(n, State::Free);
}

void SlotTable::release(std::int16_t n)
{
    if (endConnection(n, State::Absent))
        --m_count;
}

SlotTable::State SlotTable::state(std::int16_t n) const
{
    return n > 0 && std::size_t(n) < m_slots.size() ? m_slots[std::size_t(n)].state : State::Absent;
}

bool SlotTable::endConnection(std::int16_t n, State next)
{
    Slot &slot = m_slots[std::size_t(n)];
    if (slot.state != State::Connected)
        return false;
    if (slot.idleTimer) {
        m_reactor.cancelTimer(*slot.idleTimer);
        slot.idleTimer.reset();
    }
    leaveHolder(n);
    slot.line = QueryLineCollector();
    slot.state = next;
    m_available.insert(n);
    return true;
}

SlotTable::Rank SlotTable::rankOf(const Holder &holder) const
{
    return Rank{holder.count, m_slots[std::size_t(holder.oldest)].taken, holder.oldest};
}

void SlotTable::joinHolder(std::int16_t n, const net::PeerAddress &peer)
{
    auto [entry, added] = m_holders.try_emplace(peer);
    Holder &holder = entry->second;
    if (!added)
        m_ranking.erase(rankOf(holder));
    Slot &slot = m_slots[std::size_t(n)];
    slot.holder = &*entry;
    slot.taken = ++m_lastTaken;
    slot.older = holder.newest;
    slot.newer = 0;
    if (holder.newest != 0)
        m_slots[std::size_t(holder.newest)].newer = n;
    else
        holder.oldest = n;
    holder.newest = n;
    ++holder.count;
    m_ranking.insert(rankOf(holder));
}

void SlotTable::leaveHolder(std::int16_t n)
{
    Slot &slot = m_slots[std::size_t(n)];
    Holder &holder = slot.holder->second;
    m_ranking.erase(rankOf(holder));
    if (slot.older != 0)
        m_slots[std::size_t(slot.older)].newer = slot.newer;
    else
        holder.oldest = slot.newer;
    if (slot.newer != 0)
        m_slots[std::size_t(slot.newer)].older = slot.older;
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
