#pragma once
// The I/O reactor under the socket layer.
//
// Every descriptor of the socket layer sits on one epoll descriptor, and that
// one descriptor is watched by a single QSocketNotifier, so a turn of Qt's
// event loop costs what is ready, not what is open. Timers live on one
// timerfd on the same epoll set, armed only while a deadline is pending: an
// idle process is woken zero times a second.
//
// Channels are never deleted while a batch of events is being dispatched
// (a handler may close any channel, its own included): retired channels are
// marked dead, skipped for the rest of the batch and freed after it.

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace net {

// Something the reactor can free once no event of the current batch can
// still refer to it.
class Disposable {
public:
    virtual ~Disposable() = default;
};

// One watched descriptor.
class Channel : public Disposable {
public:
    virtual void handleEvents(std::uint32_t epollEvents) = 0;

private:
    friend class Reactor;
    bool m_dead = false;
};

class Reactor : public QObject {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;
    using TimerId = std::pair<Clock::time_point, std::uint64_t>;

    explicit Reactor(QObject *parent = nullptr);
    ~Reactor() override;

    void watch(int fd, std::uint32_t events, Channel *channel);
    void rewatch(int fd, std::uint32_t events, Channel *channel);
    void unwatch(int fd);

    // Takes ownership; the object is freed once the current batch of events
    // is over, or at once when no batch is being dispatched.
    void dispose(std::unique_ptr<Disposable> object);
    // A channel whose descriptor is closed: no further event of the current
    // batch reaches it, and it is freed as dispose() says.
    void retire(std::unique_ptr<Channel> channel);
    // A channel that finishes its work on its own (a connection being
    // closed) is kept here until it retires, and freed with the reactor.
    void adopt(std::unique_ptr<Channel> channel);
    // retire() for an adopted channel.
    void retireAdopted(Channel *channel);

    // Runs the callback once, after the delay, from the event loop.
    TimerId startTimer(std::chrono::milliseconds delay, std::function<void()> callback);
    void cancelTimer(const TimerId &id);

private:
    void control(int operation, int fd, std::uint32_t events, Channel *channel);
    void dispatchReady();
    void runDueTimers();
    void armTimerFd();
    void freeRetired();

    class TimerChannel;

    int m_epollFd = -1;
    int m_timerFd = -1;
    QSocketNotifier *m_notifier = nullptr;
    std::unique_ptr<TimerChannel> m_timerChannel;
    std::map<TimerId, std::function<void()>> m_timers;
    Clock::time_point m_armedFor{};
    std::uint64_t m_nextTimerSerial = 0;
    bool m_dispatching = false;
    std::vector<std::unique_ptr<Disposable>> m_retired;
    std::unordered_map<Channel *, std::unique_ptr<Channel>> m_adopted;
};

} // namespace net
