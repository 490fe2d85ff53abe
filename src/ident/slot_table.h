#pragma once
// The table of connection slots: element numbers 1 .. limit of the socket
// array, each absent, connected or free, and for each connected slot the
// line collected so far and its idle timer.
//
// take() gives a connection the lowest number that is free or absent (an
// absent one is then created: count() rises); free() closes a slot and
// keeps its number for the next connection; release() destroys it (count()
// falls). Connected slots are kept in the order they were taken, so the one
// that has waited longest for its line is found at once. Every operation
// costs O(log n) at most, so 32,767 slots cost no more per event than one.

#include "ident/query_answer.h"
#include "net/reactor.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <set>
#include <vector>

namespace ident {

class SlotTable {
public:
    enum class State { Absent, Connected, Free };

    // `onIdle` runs for a slot still connected `idleTimeout` after it was
    // taken.
    SlotTable(net::Reactor &reactor, std::int16_t limit, std::chrono::milliseconds idleTimeout,
              std::function<void(std::int16_t)> onIdle);
    ~SlotTable();
    SlotTable(const SlotTable &) = delete;
    SlotTable &operator=(const SlotTable &) = delete;

    // The lowest number that is free or absent; none when all up to the
    // limit are connected.
    std::optional<std::int16_t> lowestAvailable() const;
    // The connected slot taken longest ago; none when no slot is connected.
    std::optional<std::int16_t> oldestConnected() const;

    // Marks `n` connected with an empty line and starts its idle timer.
    // Precondition: n is available.
    void take(std::int16_t n);
    // Connected -> free; a slot that is not connected is left as it is.
    void free(std::int16_t n);
    // Connected -> absent; likewise.
    void release(std::int16_t n);

    State state(std::int16_t n) const;
    // The line of a connected slot.
    QueryLineCollector &line(std::int16_t n) { return m_slots[std::size_t(n)].line; }
    // The slots that exist, free or connected.
    int count() const { return m_count; }
    // One past the highest number ever taken: the slots lie below it.
    int end() const { return int(m_slots.size()); }

    void setLimit(std::int16_t limit) { m_limit = limit; }
    void setIdleTimeout(std::chrono::milliseconds timeout) { m_idleTimeout = timeout; }

private:
    struct Slot {
        State state = State::Absent;
        QueryLineCollector line;
        std::optional<net::Reactor::TimerId> idleTimer;
        std::list<std::int16_t>::iterator connectedAt; // in m_connectedOrder while connected
    };

    // Ends a connected slot's line and timer and makes its number
    // available; false when it was not connected.
    bool endConnection(std::int16_t n, State next);

    net::Reactor &m_reactor;
    std::int16_t m_limit;
    std::chrono::milliseconds m_idleTimeout;
    // Held once here, so that a slot's timer holds only its number.
    std::function<void(std::int16_t)> m_onIdle;
    int m_count = 0;
    std::vector<Slot> m_slots{1}; // index 0 is the listener's, never a slot
    std::set<std::int16_t> m_available; // free or absent numbers below end()
    std::list<std::int16_t> m_connectedOrder; // oldest first
};

} // namespace ident
