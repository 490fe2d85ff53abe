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

std::optional<std::int16_t> SlotTable::oldestConnected() const
{
    if (m_connectedOrder.empty())
        return std::nullopt;
    return m_connectedOrder.front();
}

void SlotTable::take(std::int16_t n)
{
    if (std::size_t(n) == m_slots.size())
        m_slots.emplace_back();
    else
        m_available.erase(n);
    Slot &slot = m_slots[std::size_t(n)];
    if (slot.state == State::Absent)
        ++m_count;
    slot.state = State::Connected;
    slot.connectedAt = m_connectedOrder.insert(m_connectedOrder.end(), n);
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
    m_connectedOrder.erase(slot.connectedAt);
    slot.line = QueryLineCollector();
    slot.state = next;
    m_available.insert(n);
    return true;
}

} // namespace ident
