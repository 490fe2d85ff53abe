#pragma once
// Lease deadlines on the boot clock (CLOCK_BOOTTIME), which goes on while
// the machine is suspended: a lease that ran out during a night's sleep is
// renewed as soon as the machine wakes, not hours later as on the reactor's
// monotonic clock.
//
// One timerfd on CLOCK_BOOTTIME, watched by the reactor, armed only for the
// earliest deadline: idle, nothing wakes. The clock is a function so that
// tests can move it; runDue() runs what the clock says is due, and the
// owner calls it also when something else woke it (a network change), so
// that a moved clock is seen then. sleptSinceLastLook() tells whether the
// boot clock ran ahead of the monotonic one since it was last asked: the
// machine was suspended in between.
//
// Where the kernel gives no timerfd, or will not set it, that is said once
// on the reactor's diagnostics and the deadlines run on a reactor timer
// instead: late after a sleep, but never lost.

#include "net/reactor.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace router {

using BootClock = std::function<std::chrono::milliseconds()>;
std::chrono::milliseconds bootClockNow();

class LeaseTimer : public net::Channel {
public:
    using Id = std::uint64_t;

    LeaseTimer(net::Reactor &reactor, BootClock clock);
    ~LeaseTimer() override;

    std::chrono::milliseconds now() const { return m_clock(); }
    Id runAt(std::chrono::milliseconds deadline, std::function<void()> callback);
    void cancel(Id id);
    void runDue();
    bool sleptSinceLastLook();

    void handleEvents(std::uint32_t epollEvents) override;

private:
    struct Entry {
        std::chrono::milliseconds deadline;
        std::function<void()> callback;
    };
    void arm();
    void sayFallback(const char *what);

    net::Reactor &m_reactor;
    BootClock m_clock;
    int m_fd = -1;
    Id m_next = 0;
    std::map<Id, Entry> m_entries;
    std::chrono::milliseconds m_lastSleepOffset{};
    std::optional<net::Reactor::TimerId> m_fallback;
    bool m_toldFallback = false;
};

} // namespace router
