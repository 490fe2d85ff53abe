#pragma once
// A plain POSIX client for loopback tests, driven alongside the Qt event
// loop so that the server under test keeps running while the client waits.

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace tolvane::test {

enum class Loopback { IPv4, IPv6 }; // 127.0.0.1 or ::1

// A connected, non-blocking client socket; -1 on failure.
int connectLoopback(std::uint16_t port, Loopback address = Loopback::IPv4);
// The same to 127.0.0.1 from `source`, another address of 127.0.0.0/8, so
// that one test can be peers at several addresses; or to ::1 from an IPv6
// `source`, whose prefix is routed to this machine (localPrefixRoute).
int connectLoopbackFrom(const char *source, std::uint16_t port);
// A connection from `source` to `destination`, both IPv4 addresses of
// 127.0.0.0/8, at `port` (a listener the test holds, holdPort): this
// machine then holds a connection with `destination`. -1 on failure.
int connectBetween(const char *source, const char *destination, std::uint16_t port);
// Routes an IPv6 prefix ("2001:db8:1::/64") to this machine's loopback, so
// that its addresses can be the sources of loopback connections; false
// outside a network namespace of the test's own, where it may not.
bool localPrefixRoute(const QString &prefix);

// Another server holding `port` (0: an ephemeral one) on every address of
// one family, as a server would (SO_REUSEADDR; IPv6 only for IPv6): a
// listening socket, -1 on failure. *bound, when given, is the port it took.
int holdPort(std::uint16_t port, Loopback family, std::uint16_t *bound = nullptr);

struct ReadResult {
    QByteArray data;
    bool closed = false; // orderly end of stream seen
    bool reset = false;  // the connection was reset
};

// Processes events and reads until the peer closes, the connection resets,
// or timeoutMs passes.
ReadResult readUntilClosed(int fd, int timeoutMs = 5000);

// Sends everything, processing events while the socket is full.
bool sendAll(int fd, const QByteArray &data, int timeoutMs = 5000);

// Processes events until the predicate holds or timeoutMs passes.
template <typename Predicate> bool waitFor(Predicate predicate, int timeoutMs = 5000);

void processEventsFor(int milliseconds);

} // namespace tolvane::test

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

template <typename Predicate> bool tolvane::test::waitFor(Predicate predicate, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!predicate()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(200);
    }
    return true;
}
