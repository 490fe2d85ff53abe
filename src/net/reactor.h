#pragma once
// The I/O reactor under the socket layer.
//
// Every descriptor of the socket layer sits on one epoll descriptor, and that
// one descriptor is watched by a single QSocketNotifier, so a turn of Qt's
// event loop costs what is ready, not what is open. Timers live on one
// timerfd on the same epoll set, armed only while a deadline is pending: an
// idle process is woken zero times a second.
//
// One lifetime idiom for the whole layer: an object that an event of the
// current batch may still refer to is handed to freeAfterBatch() and freed
// once the batch is over (a handler may drop any channel or socket, its own
// included), like QObject::deleteLater(). Outside a batch nothing can refer
// to it and no batch may end soon, so it is freed at once. A channel handed
// over hears nothing more of the batch. The reactor holds nothing else: a
// socket that closes its connection hands it to its PendingConnections,
// which keeps it until it has finished closing (pending_connections.h).
//
// An owner that frees channels itself rather than through freeAfterBatch()
// (a PendingConnections those still closing, and so a socket array or a
// socket alone that holds one; an owner above net its own channels) may do
// so only outside a batch: a later event of the batch would reach a freed
// channel. It calls assertOutsideBatch() first. A timer's callback runs
// inside a batch too.
//
// What the socket layer has to tell the user goes to the diagnostics stream
// that the reactor is made with, one message a line.

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <type_traits>
#include <vector>

class QSocketNotifier;

namespace net {

// One watched descriptor.
class Channel {
public:
    virtual ~Channel() = default;
    virtual void handleEvents(std::uint32_t epollEvents) = 0;

private:
    friend class Reactor;
    bool m_dead = false;
};

class Reactor : public QObject {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    // Names one timer that runAfter() started, until it runs or is
    // cancelled. Its deadline is all a caller may read of it.
    class TimerId {
    public:
        Clock::time_point deadline() const { return m_deadline; }
        bool operator==(const TimerId &other) const { return m_serial == other.m_serial; }

    private:
        friend class Reactor;
        TimerId(Clock::time_point deadline, std::uint64_t serial) : m_deadline(deadline), m_serial(serial) {}

        Clock::time_point m_deadline;
        std::uint64_t m_serial; // tells apart timers due at one time
    };

    explicit Reactor(std::ostream &diagnostics, QObject *parent = nullptr);
    ~Reactor() override;

    std::ostream &diagnostics() const { return m_diagnostics; }

    // A descriptor is watched once, and rewatched or unwatched only while
    // watched (closing it unwatches it too). Anything else is the caller's
    // error: a debug build aborts, a release build reports it on
    // diagnostics() in one line and changes nothing. A watch the kernel has
    // no room for is reported too; that descriptor then hears nothing.
    void watch(int fd, std::uint32_t events, Channel *channel);
    void rewatch(int fd, std::uint32_t events, Channel *channel);
    void unwatch(int fd);

    // Frees the object once the current batch of events is over, or at once
    // when no batch is being dispatched. A channel gets no further event of
    // the batch.
    template <typename Object> void freeAfterBatch(std::unique_ptr<Object> object);

    // True while a batch of events is dispatched: in a channel's handler
    // or a timer's callback, and whatever they call.
    bool inBatch() const { return m_dispatching; }
    // Called by an owner about to free channels itself (named by `owner`
    // in the report): inside a batch, that is the caller's error, and a
    // debug build aborts; a release build says so in one line and goes on.
    void assertOutsideBatch(const char *owner) const;

    // Runs the callback once, after the delay, from the event loop.
    TimerId runAfter(std::chrono::milliseconds delay, std::function<void()> callback);
    void cancelTimer(const TimerId &id);

private:
    // Earliest first; of timers due at one time, the first started.
    struct EarliestFirst {
        bool operator()(const TimerId &a, const TimerId &b) const
        {
            return a.m_deadline != b.m_deadline ? a.m_deadline < b.m_deadline : a.m_serial < b.m_serial;
        }
    };
    using Timers = std::map<TimerId, std::function<void()>, EarliestFirst>;

    void control(int operation, int fd, std::uint32_t events, Channel *channel);
    void dispatchReady();
    void runDueTimers();
    void armTimerFd();
    void keepSpare(Timers::node_type node);

    class TimerChannel;
    // Frees what it holds with the holder's own type: no common base needed.
    using Deferred = std::unique_ptr<void, void (*)(void *)>;

    std::ostream &m_diagnostics;
    // How far beyond a cancelled earliest deadline the next may lie before
    // the timerfd is re-armed for it at once.
    static constexpr std::chrono::milliseconds RearmSlack{1000};

    int m_epollFd = -1;
    int m_timerFd = -1;
    QSocketNotifier *m_notifier = nullptr;
    std::unique_ptr<TimerChannel> m_timerChannel;
    Timers m_timers;
    // Nodes of timers that ended, kept for the next ones: a connection's
    // timer then costs no allocation.
    std::vector<Timers::node_type> m_spareTimerNodes;
    static constexpr std::size_t MaxSpareTimerNodes = 64;
    Clock::time_point m_armedFor{};
    std::uint64_t m_nextTimerSerial = 0;
    bool m_dispatching = false;
    std::vector<Deferred> m_toFree;
};

template <typename Object> void Reactor::freeAfterBatch(std::unique_ptr<Object> object)
{
    if constexpr (std::is_base_of_v<Channel, Object>)
        static_cast<Channel &>(*object).m_dead = true;
    if (!inBatch())
        return; // freed here, with object
    m_toFree.emplace_back(object.release(), [](void *freed) { delete static_cast<Object *>(freed); });
}

} // namespace net
