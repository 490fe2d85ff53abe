// The connection slot table on real loopback sockets.

#include "loopback_client.h"
#include "service_fixture.h"
#include "test_main.h"

#include "ident/ident_service.h"

#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace ident;
using namespace tolvane::test;

namespace {

// Lowers the soft descriptor limit so that every descriptor is in use but
// `room` (the test's own clients take those), and restores it on leaving.
class DescriptorsExhausted {
public:
    explicit DescriptorsExhausted(int room)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        std::vector<int> kept;
        for (int i = 0; i < room; ++i)
            kept.push_back(::dup(0));
        rlimit tight = m_saved;
        tight.rlim_cur = rlim_t(lowestFreeDescriptor());
        ::setrlimit(RLIMIT_NOFILE, &tight);
        for (int fd : kept)
            ::close(fd);
    }
    ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    DescriptorsExhausted(const DescriptorsExhausted &) = delete;
    DescriptorsExhausted &operator=(const DescriptorsExhausted &) = delete;

private:
    static int lowestFreeDescriptor()
    {
        const int probe = ::dup(0);
        ::close(probe);
        return probe;
    }

    rlimit m_saved{};
};

// The TCP state of a client's end (TCP_CLOSE_WAIT once the server's end
// came, TCP_CLOSE once it reset).
int tcpState(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_state : -1;
}

// A step's source: "N" is 127.0.0.N, "M.N" 127.0.M.N, "P::N" 2001:db8:P::N
// and "P:S::N" 2001:db8:P:S::N.
QByteArray sourceAddress(const QString &source)
{
    if (source.contains(':'))
        return ("2001:db8:" + source).toLatin1();
    return ((source.contains('.') ? "127.0." : "127.0.0.") + source).toLatin1();
}

struct Service : ServiceFixture {

    int connectedSlots()
    {
        int connected = 0;
        for (std::int16_t n = 1; n < 64; ++n)
            if (ident.Socket2().exists(n) && ident.Socket2()[n].member(net::Member::Connected).toBool())
                ++connected;
        return connected;
    }

    // Slots 1 .. the highest that exists: C connected, F free, - absent.
    QString slotStates()
    {
        QString states;
        for (std::int16_t n = 1; n < 64; ++n) {
            if (!ident.Socket2().exists(n))
                states += '-';
            else
                states += ident.Socket2()[n].member(net::Member::Connected).toBool() ? 'C' : 'F';
        }
        while (states.endsWith('-'))
            states.chop(1);
        return states;
    }
};

} // namespace

namespace tolvane::test {

class ConnectionSlotsTest : public QObject {
    Q_OBJECT
    bool m_prefixesRouted = false;

private slots:
    void initTestCase()
    {
        m_prefixesRouted = localPrefixRoute("2001:db8:1::/48") && localPrefixRoute("2001:db8:2::/48");
    }

    // Each step: "c" a new client connects; "xK" client K closes without
    // sending; "qK" client K sends a query and reads its reply.
    void eventSequences_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<int>("connectionCount");
        QTest::addColumn<QString>("table");
        QTest::newRow("first request creates slot 1") << "c" << 1 << "C";
        QTest::newRow("second while 1 is connected creates 2") << "c c" << 2 << "CC";
        QTest::newRow("a peer that leaves frees its slot") << "c x1" << 1 << "F";
        QTest::newRow("the freed slot is reused") << "c x1 c" << 1 << "C";
        QTest::newRow("the lowest free slot is taken first") << "c c c x2 x3 c" << 3 << "CCF";
        QTest::newRow("an answered slot is destroyed") << "c q1" << 0 << "";
        QTest::newRow("after it, slot 1 is created anew") << "c q1 c" << 1 << "C";
        QTest::newRow("releasing the highest slot") << "c c q2" << 1 << "C";
        QTest::newRow("the highest is created again") << "c c q2 c" << 2 << "CC";
        QTest::newRow("releasing a lower slot leaves a gap") << "c c q1" << 1 << "-C";
        QTest::newRow("the gap is filled first") << "c c q1 c" << 2 << "CC";
        QTest::newRow("a free slot below a gap") << "c c c x1 q2 c c" << 3 << "CCC";
    }
    void eventSequences()
    {
        QFETCH(QString, steps);
        QFETCH(int, connectionCount);
        QFETCH(QString, table);
        Service service;
        QCOMPARE(service.ident.ConnectionCount(), 0);
        std::vector<int> clients;
        for (const QString &step : steps.split(' ')) {
            if (step == "c") {
                const int before = service.connectedSlots();
                clients.push_back(connectLoopback(service.port));
                QVERIFY(waitFor([&] { return service.connectedSlots() == before + 1; }));
            } else {
                const int client = clients.at(std::size_t(step.mid(1).toInt() - 1));
                if (step.startsWith('x')) {
                    const int before = service.connectedSlots();
                    ::shutdown(client, SHUT_WR);
                    QVERIFY(waitFor([&] { return service.connectedSlots() == before - 1; }));
                } else {
                    QVERIFY(sendAll(client, "6191, 23\r\n"));
                    QCOMPARE(readUntilClosed(client).data, QByteArray("6191, 23 : USERID : WIN95 : guest\r\n"));
                }
            }
        }
        QCOMPARE(service.ident.ConnectionCount(), connectionCount);
        QCOMPARE(service.slotStates(), table);
        QVERIFY(service.ident.isListening());
        for (int fd : clients)
            ::close(fd);
    }

    void shutdownClosesConnectedSlotsAndDestroysNone()
    {
        Service service;
        const int first = connectLoopback(service.port);
        const int second = connectLoopback(service.port);
        QVERIFY(waitFor([&] { return service.connectedSlots() == 2; }));
        ::shutdown(first, SHUT_WR);
        QVERIFY(waitFor([&] { return service.connectedSlots() == 1; }));
        QSignalSpy ended(&service.ident, &IdentService::ended);

        service.ident.ShutDownService();
        QCOMPARE(ended.count(), 1);
        QVERIFY(!service.ident.isListening());
        QCOMPARE(service.slotStates(), QString("FF"));
        QCOMPARE(service.ident.ConnectionCount(), 2);
        QVERIFY(readUntilClosed(second).closed);
        QCOMPARE(connectLoopback(service.port), -1);
        // No event is handled after it: a late request goes unanswered.
        ::close(first);
        ::close(second);
    }

    // Out of element numbers or of descriptors, a connection that has its
    // reply and is only closing yields first, the oldest of them; then the
    // oldest waiting slot of the network that holds the most, the widest
    // first (an IPv6 /48 or IPv4 /16, then a /56 or /24 in it, then a /64
    // or one address; of two holding as many, the one holding slots
    // longer), one for each fresh connection, and the others stay open.
    //
    // `holders` are made in order before the pressure: "aN" connects from
    // source N (sourceAddress: 127.0.0.N, or an IPv6 address for "P::N") and
    // sends nothing; "wN" likewise, and sends its query once the fresh
    // connections are in; "qN" sends its query and neither reads nor
    // closes; "xK" makes holder K leave. `fresh` connect under pressure:
    // "fN" from source N with a query, "sN" silent. `fates`, one a holder:
    // C closed to make room, o still open, . left by itself. In the first
    // rows slot 1 is reused after slots 2 and 3 were taken, so the oldest
    // waiting slot is neither the lowest nor the highest. With a `peer`,
    // only peers are answered, and this machine is connected to 127.0.0.peer
    // before the holders come.
    void slotsYieldToFreshQueries_data()
    {
        QTest::addColumn<bool>("outOfDescriptors"); // else out of element numbers
        QTest::addColumn<QString>("holders");
        QTest::addColumn<QString>("fresh");
        QTest::addColumn<QString>("fates");
        QTest::addColumn<QString>("table");
        QTest::addColumn<int>("connectionCount");
        QTest::addColumn<QString>("peer");
        const QString reused = "a1 a1 a1 x1 a1";
        QTest::newRow("no element number, one query") << false << reused << "f1" << ".Coo" << "C-C" << 2 << "";
        QTest::newRow("no element number, two queries") << false << reused << "f1 f1" << ".CCo" << "C" << 1 << "";
        QTest::newRow("no descriptor, one query") << true << reused << "f1" << ".Coo" << "C-C" << 2 << "";
        QTest::newRow("no descriptor, two queries") << true << reused << "f1 f1" << ".CCo" << "C" << 1 << "";
        QTest::newRow("no element number, a flood from one address, a slow client from another")
            << false << "w3 a2 a2 a2" << "s2 s2" << "oCCo" << "-CCC" << 3 << "";
        QTest::newRow("no descriptor, a flood from one address, a slow client from another")
            << true << "w3 a2 a2 a2" << "s2 s2" << "oCCo" << "-CCC" << 3 << "";
        QTest::newRow("no descriptor, answered connections that do not read")
            << true << "a1 q2 q2" << "f1" << "oCo" << "C" << 1 << "";
        QTest::newRow("no descriptor, an answered connection, then a waiting slot")
            << true << "a1 q2" << "f4 f4" << "CC" << "" << 0 << "";
        QTest::newRow("no element number, two addresses holding as many, one query")
            << false << "a3 a3 a2 a2" << "f1" << "Cooo" << "-CCC" << 3 << "";
        QTest::newRow("no descriptor, two addresses holding as many, two queries")
            << true << "a3 a3 a2 a2" << "f1 f1" << "CoCo" << "-C-C" << 2 << "";
        // Each flood address holds one slot, as the slow client does: only
        // its prefix makes it the source that holds the most.
        QTest::newRow("no element number, a flood from one IPv6 /64, a slow client from another")
            << false << "w2::9 a1::1 a1::2 a1::3" << "s1::4 s1::5" << "oCCo" << "-CCC" << 3 << "";
        QTest::newRow("no descriptor, a flood from one IPv6 /64, a slow client from another")
            << true << "w2::9 a1::1 a1::2 a1::3" << "s1::4 s1::5" << "oCCo" << "-CCC" << 3 << "";
        // The flood's addresses lie in prefixes of their own, each holding
        // one slot, as the slow client's does, or fewer than the busy
        // client's: only the wider network they share makes them the source
        // that holds the most.
        QTest::newRow("no element number, a flood over /64s of one /48, a slow client from another /48")
            << false << "w2::9 a1:1::1 a1:2::1 a1:3::1" << "s1:4::1 s1:5::1" << "oCCo" << "-CCC" << 3 << "";
        QTest::newRow("no descriptor, a flood over /64s of one /48, a busy /64 of another")
            << true << "w2::9 w2::a a1:1::1 a1:2::1 a1:3::1" << "s1:4::1 s1:5::1" << "ooCCo" << "--CCC" << 3
            << "";
        QTest::newRow("no descriptor, a flood over one IPv4 /24, a slow client from another")
            << true << "w9 a1.1 a1.2 a1.3" << "s1.4 s1.5" << "oCCo" << "-CCC" << 3 << "";
        QTest::newRow("no element number, a flood over one IPv4 /24, a busy address of another")
            << false << "w9 w9 a1.1 a1.2 a1.3" << "s1.4 s1.5" << "ooCCo" << "--CCC" << 3 << "";
        // The peer's slot is the oldest of sources holding one each.
        QTest::newRow("only peers answered, no element number, strangers against a peer")
            << false << "w9 a20 a21 a22" << "s23 s24" << "oCCo" << "-CCC" << 3 << "9";
        QTest::newRow("only peers answered, no descriptor, strangers against a peer")
            << true << "w9 a20 a21 a22" << "s23 s24" << "oCCo" << "-CCC" << 3 << "9";
    }
    void slotsYieldToFreshQueries()
    {
        QFETCH(bool, outOfDescriptors);
        QFETCH(QString, holders);
        QFETCH(QString, fresh);
        QFETCH(QString, fates);
        QFETCH(QString, table);
        QFETCH(int, connectionCount);
        QFETCH(QString, peer);
        if ((holders + fresh).contains("::") && !m_prefixesRouted)
            QSKIP("IPv6 sources need a network namespace of the test's own (scripts/in-sandbox)");
        const QByteArray query = "6191, 23\r\n";
        const QByteArray accepted = "6191, 23 : USERID : WIN95 : guest\r\n";
        Service service;
        int peerListener = -1, peerConnection = -1;
        if (!peer.isEmpty()) {
            std::uint16_t peerPort = 0;
            peerListener = holdPort(0, Loopback::IPv4, &peerPort);
            peerConnection = connectBetween("127.0.0.8", sourceAddress(peer).constData(), peerPort);
            QVERIFY(peerConnection >= 0);
            service.ident.answerPeersOnly(std::cerr);
        }
        std::vector<int> held; // one a holder, -1 once it left
        QString kinds;
        for (const QString &step : holders.split(' ')) {
            const int before = service.connectedSlots();
            if (step.startsWith('x')) {
                int &leaving = held.at(std::size_t(step.mid(1).toInt() - 1));
                ::close(leaving);
                leaving = -1;
                QVERIFY(waitFor([&] { return service.connectedSlots() == before - 1; }));
                continue;
            }
            const int fd = connectLoopbackFrom(sourceAddress(step.mid(1)).constData(), service.port);
            QVERIFY(fd >= 0);
            held.push_back(fd);
            kinds += step.front();
            if (step.startsWith('q')) {
                QVERIFY(sendAll(fd, query));
                // Its reply and the end of it have come: the server only drains.
                QVERIFY(waitFor([&] { return tcpState(fd) == TCP_CLOSE_WAIT; }));
            } else {
                QVERIFY(waitFor([&] { return service.connectedSlots() == before + 1; }));
            }
        }
        QCOMPARE(int(held.size()), fates.size());

        const QStringList freshSteps = fresh.split(' ');
        std::optional<DescriptorsExhausted> exhausted;
        if (outOfDescriptors)
            exhausted.emplace(int(freshSteps.size())); // room for the clients' own ends only
        else
            service.ident.setSlotLimit(std::int16_t(service.connectedSlots()));
        std::vector<int> freshFds;
        for (const QString &step : freshSteps) {
            freshFds.push_back(connectLoopbackFrom(sourceAddress(step.mid(1)).constData(), service.port));
            QVERIFY(freshFds.back() >= 0);
            if (step.startsWith('f'))
                QVERIFY(sendAll(freshFds.back(), query));
        }
        for (std::size_t i = 0; i < freshFds.size(); ++i)
            if (freshSteps[qsizetype(i)].startsWith('f'))
                QCOMPARE(readUntilClosed(freshFds[i]).data, accepted);

        for (std::size_t i = 0; i < held.size(); ++i) {
            const QChar fate = fates[qsizetype(i)];
            const QString where = QString("holder %1").arg(i + 1);
            if (fate == '.')
                continue;
            if (kinds[qsizetype(i)] == 'q') {
                // A closed one answers a new byte with a reset; a draining one takes it.
                QCOMPARE(::send(held[i], "!", 1, MSG_NOSIGNAL), ssize_t(1));
                if (fate == 'C')
                    QVERIFY2(waitFor([&] { return tcpState(held[i]) == TCP_CLOSE; }, 2000), qPrintable(where));
                else
                    QVERIFY2(!waitFor([&] { return tcpState(held[i]) != TCP_CLOSE_WAIT; }, 100), qPrintable(where));
                continue;
            }
            const ReadResult result = readUntilClosed(held[i], fate == 'C' ? 2000 : 100);
            QVERIFY2(result.data.isEmpty(), qPrintable(where));
            QVERIFY2((result.closed || result.reset) == (fate == 'C'), qPrintable(where));
        }
        for (std::size_t i = 0; i < freshFds.size(); ++i) {
            if (freshSteps[qsizetype(i)].startsWith('s')) {
                const ReadResult result = readUntilClosed(freshFds[i], 100);
                QVERIFY2(!result.closed && !result.reset, "a silent fresh connection is held in its place");
            }
        }
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (kinds[qsizetype(i)] == 'w') {
                QVERIFY(sendAll(held[i], query));
                QCOMPARE(readUntilClosed(held[i]).data, accepted);
            }
        }
        QCOMPARE(service.slotStates(), table);
        QCOMPARE(service.ident.ConnectionCount(), connectionCount);
        QVERIFY(service.ident.isListening());
        for (int fd : held)
            if (fd >= 0)
                ::close(fd);
        for (int fd : freshFds)
            ::close(fd);
        for (int fd : {peerConnection, peerListener})
            if (fd >= 0)
                ::close(fd);
    }

    void idleConnectionIsClosedAndItsSlotKept()
    {
        Service service;
        service.ident.setIdleTimeout(std::chrono::milliseconds(300));
        const int client = connectLoopback(service.port);
        QVERIFY(sendAll(client, "6191,")); // a line that never ends
        const ReadResult result = readUntilClosed(client, 5000);
        QVERIFY(result.closed);
        QVERIFY(result.data.isEmpty());
        QCOMPARE(service.slotStates(), QString("F"));
        QCOMPARE(service.ident.ConnectionCount(), 1);
        ::close(client);
    }

    // Each idle slot is closed when its own time-out, as it stood when the
    // slot was taken, has passed: a slot taken after the time-out was
    // shortened does not wait for an older one to fall idle.
    void idleSlotsCloseEachAtItsOwnTime_data()
    {
        QTest::addColumn<QList<int>>("timeouts"); // ms, one for each slot, taken in order
        QTest::addColumn<QString>("statesAfterASecond");
        QTest::newRow("the older falls idle first") << QList<int>{300, 4000} << "FC";
        QTest::newRow("the time-out shortened for the newer") << QList<int>{4000, 300} << "CF";
        QTest::newRow("both fall idle") << QList<int>{300, 300} << "FF";
    }
    void idleSlotsCloseEachAtItsOwnTime()
    {
        QFETCH(QList<int>, timeouts);
        QFETCH(QString, statesAfterASecond);
        Service service;
        std::vector<int> clients;
        for (int timeout : timeouts) {
            service.ident.setIdleTimeout(std::chrono::milliseconds(timeout));
            clients.push_back(connectLoopback(service.port));
            QVERIFY(sendAll(clients.back(), "6191,")); // a line that never ends
            const int taken = int(clients.size());
            QVERIFY(waitFor([&] { return service.connectedSlots() == taken; }));
        }
        processEventsFor(1000);
        QCOMPARE(service.slotStates(), statesAfterASecond);
        for (int fd : clients)
            ::close(fd);
    }

    void startupShowsTheLocalAddressAndListens()
    {
        Service service;
        QCOMPARE(service.fields.caption(DisplayField::LocalAddress), net::localIPv4Address());
        QVERIFY(service.ident.isListening());
        QVERIFY(service.ident.listenError().isEmpty());
        // The auxiliary socket takes its settings and no action.
        QCOMPARE(service.ident.Socket1().member(net::Member::LocalPort).toInt(), int(IdentPort));
        QVERIFY(!service.ident.Socket1().member(net::Member::Listening).toBool());
    }

    // The port bound before start-up is the one the listener serves, and
    // its failed bind is the listener's failure, though binding anew would
    // now succeed.
    void listenerServesTheAdoptedPort_data()
    {
        QTest::addColumn<bool>("bindFailed");
        QTest::newRow("bound") << false;
        QTest::newRow("the bind failed") << true;
    }
    void listenerServesTheAdoptedPort()
    {
        QFETCH(bool, bindFailed);
        std::uint16_t port = 0;
        const int holder = holdPort(0, Loopback::IPv4, &port);
        QVERIFY(holder >= 0);
        if (!bindFailed)
            ::close(holder);
        net::BoundPort bound = net::BoundPort::bind(port);
        QCOMPARE(bound.isBound(), !bindFailed);
        if (bindFailed)
            ::close(holder);

        net::Reactor reactor(std::cerr);
        StringFields fields(QStringLiteral("guest"));
        IdentService ident(reactor, fields, port);
        ident.adoptIdentPort(std::move(bound));
        ident.ConfigureAuxSocket();
        ident.StartListener();
        QCOMPARE(ident.isListening(), !bindFailed);
        if (bindFailed) {
            QCOMPARE(ident.listenError(), QString::fromLocal8Bit(std::strerror(EADDRINUSE)));
            return;
        }
        QCOMPARE(ident.Socket2()[0].member(net::Member::LocalPort).toInt(), int(port));
        const int client = connectLoopback(port);
        QVERIFY(client >= 0);
        QVERIFY(sendAll(client, "6191, 23\r\n"));
        QCOMPARE(readUntilClosed(client).data, QByteArray("6191, 23 : USERID : WIN95 : guest\r\n"));
        ::close(client);
    }
};

TOLVANE_TEST_CLASS(ConnectionSlotsTest)

} // namespace tolvane::test
#include "test_slots.moc"
