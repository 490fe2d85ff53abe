// Answering peers only, through the service on loopback: queriers at
// addresses in 127.20.0.0/24, which nothing else here uses, and connections
// made between them and this machine while the service runs; or, where a
// test needs to steer the walks, a table of connections of its own.

#include "held_descriptors.h"
#include "ipv4_connections.h"
#include "loopback_client.h"
#include "service_fixture.h"
#include "test_main.h"

#include "ident/ident_service.h"

#include <QElapsedTimer>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <vector>

using namespace ident;
using namespace tolvane::test;

Q_DECLARE_METATYPE(QList<AnsweringScope>)

namespace {

const char *const Querier = "127.20.0.2";
const char *const Elsewhere = "127.20.0.1";

const QByteArray Query = "6191, 23\r\n";
const QByteArray Named = "6191, 23 : USERID : WIN95 : guest\r\n";
const QByteArray NoUser = "6191, 23 : ERROR : NO-USER\r\n";

net::PeerAddress ipv4(const char *text)
{
    const sockaddr_in address = socketAddress(text, 0);
    return *net::PeerAddress::fromSockaddr(reinterpret_cast<const sockaddr *>(&address));
}

// Far longer than a test's queries take to send, so that a walk that is
// not yet due holds them.
constexpr std::chrono::milliseconds HoldingGap{1000};

// An established connection from `from` to a listener at `to`; its client
// end, whose remote address is `to`, or -1.
int establish(HeldDescriptors &held, const char *from, const char *to)
{
    const int listener = listenAt(held, to);
    if (listener < 0)
        return -1;
    const Connection connection = connectFrom(held, from, listener);
    return connection.server < 0 ? -1 : connection.client;
}

// A table of connections that knows one connection by its remote port (and
// its local one, when set), whose walks find `walkPeers`, each said to have
// held the loop `walkCost`, and are held open while `holdWalks` is set.
class FakeTable : public net::ConnectionTable {
public:
    explicit FakeTable(net::Reactor &reactor) : m_reactor(reactor) {}

    bool open() override { return !refuseOpen; }
    Answer holdsOutbound(const Endpoint &ours, const Endpoint &remote) override
    {
        if (refuseExact)
            return Answer::Refused;
        const bool local = heldLocalPort == 0 || ours.port == heldLocalPort;
        return local && remote.port == heldRemotePort ? Answer::Held : Answer::NotHeld;
    }
    void beginWalk(WalkDone done) override
    {
        ++walks;
        m_done = std::move(done);
        if (!holdWalks)
            m_reactor.runAfter(std::chrono::milliseconds(0), [this] { endWalk(); });
    }
    const QString &refusal() const override { return m_refusal; }

    bool walking() const { return bool(m_done); }
    void endWalk()
    {
        Walk walk;
        walk.refused = refuseWalks;
        walk.busy = walkCost;
        if (!refuseWalks)
            walk.peers = walkPeers;
        WalkDone done = std::move(m_done);
        m_done = nullptr;
        done(std::move(walk));
    }

    std::uint16_t heldRemotePort = 0;
    std::uint16_t heldLocalPort = 0;
    RemoteAddresses walkPeers;
    std::chrono::milliseconds walkCost{0};
    bool holdWalks = false;
    bool refuseOpen = false;
    bool refuseExact = false;
    bool refuseWalks = false;
    int walks = 0;

private:
    net::Reactor &m_reactor;
    WalkDone m_done;
    QString m_refusal = QStringLiteral("refused by the test");
};

struct PeersOnlyService : ServiceFixture {
    std::ostringstream complaints;
    FakeTable *table = nullptr; // when made with one

    PeersOnlyService() { ident.answerPeersOnly(complaints); }
    // With a fake table whose walks cost `walkCost`.
    explicit PeersOnlyService(std::chrono::milliseconds walkCost)
    {
        auto fake = std::make_unique<FakeTable>(reactor);
        fake->walkCost = walkCost;
        table = fake.get();
        ident.answerPeersOnly(complaints, std::move(fake));
    }

    // A query from `source` whose reply is still to be read.
    int send(const QByteArray &query, const char *source = Querier)
    {
        const int client = connectLoopbackFrom(source, port);
        if (client >= 0)
            sendAll(client, query);
        return client;
    }

    // A burst of `count` queries from `source`, all sent before any reply is
    // read: whether each reply was `expected`.
    bool burst(int count, const char *source, const QByteArray &expected)
    {
        std::vector<int> clients;
        for (int i = 0; i < count; ++i)
            clients.push_back(send(Query, source));
        bool asExpected = true;
        for (const int client : clients) {
            const ReadResult result = readUntilClosed(client);
            ::close(client);
            asExpected = asExpected && client >= 0 && result.data == expected;
        }
        return asExpected;
    }

    ReadResult ask(const QByteArray &query, const char *source = Querier)
    {
        const int client = send(query, source);
        ReadResult result = readUntilClosed(client);
        ::close(client);
        return result;
    }
};

} // namespace

namespace tolvane::test {

class PeerScopeTest : public QObject {
    Q_OBJECT

private slots:
    // A walk sees only what was there when it began: a query whose ident
    // connection came after the latest walk is not answered from it.
    void queriesBeforeAndAfterAChange_data()
    {
        QTest::addColumn<bool>("heldAtFirst");
        QTest::addColumn<QByteArray>("firstReply");
        QTest::addColumn<QByteArray>("secondReply");

        QTest::newRow("connection made between the queries") << false << NoUser << Named;
        QTest::newRow("connection closed between the queries") << true << Named << NoUser;
    }
    void queriesBeforeAndAfterAChange()
    {
        QFETCH(bool, heldAtFirst);
        QFETCH(QByteArray, firstReply);
        QFETCH(QByteArray, secondReply);
        PeersOnlyService service;
        service.ident.setPeerWalkGap(HoldingGap);
        HeldDescriptors held;
        int connection = -1;
        if (heldAtFirst)
            QVERIFY((connection = establish(held, Elsewhere, Querier)) >= 0);

        QCOMPARE(service.ask(Query).data, firstReply);
        const int walks = service.ident.peerWalkCount();
        if (heldAtFirst)
            ::shutdown(connection, SHUT_RDWR); // no longer established at this end
        else
            QVERIFY(establish(held, Elsewhere, Querier) >= 0);
        QCOMPARE(service.ask(Query).data, secondReply);
        QCOMPARE(service.ident.peerWalkCount(), walks + 1);
        QVERIFY(service.complaints.str().empty());
    }

    // A query that names this machine's connection exactly needs no walk
    // (the one the first query made keeps the peers known for a while).
    void exactPairNeedsNoWalk()
    {
        PeersOnlyService service;
        QCOMPARE(service.ask(Query).data, NoUser);
        const int walks = service.ident.peerWalkCount();
        HeldDescriptors held;
        const int connection = establish(held, "127.0.0.1", Querier);
        QVERIFY(connection >= 0);
        sockaddr_in remote{};
        socklen_t size = sizeof remote;
        QCOMPARE(::getpeername(connection, reinterpret_cast<sockaddr *>(&remote), &size), 0);
        const QByteArray pair = QByteArray::number(LocalPort(connection)) + ", " + QByteArray::number(ntohs(remote.sin_port));

        QCOMPARE(service.ask(pair + "\r\n").data, pair + " : USERID : WIN95 : guest\r\n");
        QCOMPARE(service.ident.peerWalkCount(), walks);
    }

    // The exact lookup decides alone where it can: at either end of the port
    // range, and where the kernel refuses it (NO-USER, even though the walk
    // would know the querier: the scope is never widened); a pair it does
    // not hold leaves the querier to the walk.
    void exactLookupDecides_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("heldOurs");
        QTest::addColumn<int>("heldTheirs");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<bool>("walkKnows"); // the querier
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("walks"); // for the query, beyond the one its connection made

        QTest::newRow("the pair held, at their port 65535")
            << QByteArray("6191, 65535") << 6191 << 65535 << false << false << QByteArray(" : USERID : WIN95 : guest")
            << 0;
        QTest::newRow("the pair held, at our port 65535")
            << QByteArray("65535, 23") << 65535 << 23 << false << false << QByteArray(" : USERID : WIN95 : guest")
            << 0;
        QTest::newRow("the pair held, at ports 1") << QByteArray("1, 1") << 1 << 1 << false << false
                                                   << QByteArray(" : USERID : WIN95 : guest") << 0;
        QTest::newRow("refused, the walk knowing the querier")
            << QByteArray("6191, 23") << 6191 << 23 << true << true << QByteArray(" : ERROR : NO-USER") << 0;
        QTest::newRow("not held, the walk knowing the querier")
            << QByteArray("6191, 23") << 6191 << 24 << false << true << QByteArray(" : USERID : WIN95 : guest") << 1;
        QTest::newRow("not held, the walk not knowing it")
            << QByteArray("6191, 23") << 6191 << 24 << false << false << QByteArray(" : ERROR : NO-USER") << 1;
    }
    void exactLookupDecides()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, heldOurs);
        QFETCH(int, heldTheirs);
        QFETCH(bool, refused);
        QFETCH(bool, walkKnows);
        QFETCH(QByteArray, reply);
        QFETCH(int, walks);
        PeersOnlyService service(std::chrono::milliseconds(0));
        service.table->heldLocalPort = std::uint16_t(heldOurs);
        service.table->heldRemotePort = std::uint16_t(heldTheirs);
        service.table->refuseExact = refused;
        if (walkKnows)
            service.table->walkPeers.insert(ipv4(Querier));
        const int client = service.send("", Querier);
        QVERIFY(waitFor([&] { return service.ident.peerWalkCount() == 1; })); // the one its connection made
        QVERIFY(sendAll(client, line + "\r\n"));
        const ReadResult result = readUntilClosed(client);
        ::close(client);
        QCOMPARE(result.data, line + reply + "\r\n");
        QCOMPARE(service.ident.peerWalkCount(), 1 + walks);
    }

    // The verdict is the line's, made when it arrives: a querier that was a
    // peer when its ident connection came, as a walk saw, is a stranger once
    // this machine's connection to it closed before its line came.
    void verdictOfTheLineNotOfTheConnection()
    {
        PeersOnlyService service(std::chrono::milliseconds(0));
        service.table->walkPeers.insert(ipv4(Querier));
        const int client = service.send("", Querier);
        QVERIFY(waitFor([&] { return service.ident.ConnectionCount() == 1; }));
        // Another's query, whose walk began after that connection came.
        QCOMPARE(service.ask(Query, Elsewhere).data, NoUser);
        const int walks = service.ident.peerWalkCount();
        service.table->walkPeers.clear();
        QVERIFY(sendAll(client, Query));
        const ReadResult result = readUntilClosed(client);
        ::close(client);
        QCOMPARE(result.data, NoUser);
        QCOMPARE(service.ident.peerWalkCount(), walks + 1);
    }

    // Under pressure only a source known for a stranger's yields: before any
    // walk has ended nothing is, and the request is refused rather than a
    // peer's slot closed; once the walk tells, the stranger yields.
    void onlyKnownStrangersYield()
    {
        PeersOnlyService service(std::chrono::milliseconds(0));
        service.table->holdWalks = true;
        service.table->walkPeers.insert(ipv4(Querier));
        service.ident.setSlotLimit(2);
        const int peer = service.send("", Querier);
        QVERIFY(waitFor([&] { return service.ident.ConnectionCount() == 1 && service.table->walking(); }));
        const int stranger = service.send("", "127.20.0.3");
        QVERIFY(waitFor([&] { return service.ident.ConnectionCount() == 2; }));

        const int refused = service.send("", "127.20.0.4");
        const ReadResult first = readUntilClosed(refused);
        ::close(refused);
        QVERIFY(first.closed || first.reset);
        const ReadResult stillThere = readUntilClosed(stranger, 100);
        QVERIFY(!stillThere.closed && !stillThere.reset);
        QCOMPARE(service.ident.ConnectionCount(), 2);

        service.table->holdWalks = false;
        service.table->endWalk();
        const int taken = service.send("", "127.20.0.4");
        const ReadResult yielded = readUntilClosed(stranger);
        ::close(stranger);
        QVERIFY(yielded.closed || yielded.reset);
        QCOMPARE(yielded.data, QByteArray());
        QVERIFY(sendAll(peer, Query));
        const ReadResult answered = readUntilClosed(peer);
        ::close(peer);
        ::close(taken);
        QCOMPARE(answered.data, Named);
    }

    // A query waiting for a walk whose slot closes meanwhile gets nothing.
    // The connection that takes the slot's number after it gets one reply,
    // to its own line: whether its query, too, waits for the walk, or is
    // still arriving when the walk runs.
    void slotClosedWhileWaiting_data()
    {
        QTest::addColumn<bool>("yielded"); // else closed by the idle timeout
        QTest::addColumn<bool>("nextLineAcrossTheWalk");
        QTest::newRow("closed by the idle timeout, the next query waiting too") << false << false;
        QTest::newRow("closed by the idle timeout, the next line arriving") << false << true;
        QTest::newRow("yielded, the next query waiting too") << true << false;
        QTest::newRow("yielded, the next line arriving") << true << true;
    }
    void slotClosedWhileWaiting()
    {
        QFETCH(bool, yielded);
        QFETCH(bool, nextLineAcrossTheWalk);
        PeersOnlyService service;
        service.ident.setPeerWalkGap(HoldingGap);
        service.ident.setSlotLimit(1);
        QCOMPARE(service.ask(Query).data, NoUser); // the walk now not due for a while
        const int walks = service.ident.peerWalkCount();

        if (!yielded)
            service.ident.setIdleTimeout(std::chrono::milliseconds(100));
        const int waiting = service.send(Query);
        QVERIFY(waitFor([&] { return service.ident.ConnectionCount() == 1; }));
        service.ident.setIdleTimeout(IdleTimeout);
        const QByteArray nextFirst = nextLineAcrossTheWalk ? Query.left(6) : Query;
        int next = -1;
        if (yielded)
            next = service.send(nextFirst); // no number left: the waiting slot yields
        const ReadResult first = readUntilClosed(waiting, 3000);
        ::close(waiting);
        QVERIFY(first.closed || first.reset);
        QCOMPARE(first.data, QByteArray());
        if (!yielded)
            next = service.send(nextFirst);
        QCOMPARE(service.ident.peerWalkCount(), walks); // all this before the walk

        if (nextLineAcrossTheWalk) {
            QVERIFY(waitFor([&] { return service.ident.peerWalkCount() == walks + 1; }));
            processEventsFor(50);
            QVERIFY(sendAll(next, Query.mid(6)));
        }
        const ReadResult second = readUntilClosed(next);
        ::close(next);
        QVERIFY(second.closed);
        QCOMPARE(second.data, NoUser);
        // A line that came after that walk began waits for one of its own.
        QCOMPARE(service.ident.peerWalkCount(), walks + (nextLineAcrossTheWalk ? 2 : 1));
        QCOMPARE(service.ident.ConnectionCount(), 0); // answered once and released
    }

    // A stranger's burst is answered by a few walks, not one each.
    void strangersBurstCostsFewWalks()
    {
        constexpr int Queries = 40;
        constexpr std::chrono::milliseconds Gap{300};
        PeersOnlyService service;
        service.ident.setPeerWalkGap(Gap);
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(service.burst(Queries, "127.20.0.3", NoUser));
        // One walk at once, then at most one a gap.
        QVERIFY2(service.ident.peerWalkCount() <= 2 + int(elapsed.elapsed() / Gap.count()),
                 qPrintable(QString::number(service.ident.peerWalkCount())));
    }

    // Walks hold the loop WalkShare times less than the time they cover: a
    // flood of strangers, each of whose queries needs a walk, with walks
    // that cost 10 ms each and a negligible gap, runs no more of them.
    void strangersFloodWalksAtMostTheirShare()
    {
        constexpr std::chrono::milliseconds Cost{10};
        constexpr int Flood = 400; // ms
        PeersOnlyService service(Cost);
        service.ident.setPeerWalkGap(std::chrono::milliseconds(1));
        QElapsedTimer elapsed;
        elapsed.start();
        constexpr int Burst = 8;
        int answered = 0;
        for (; elapsed.elapsed() < Flood; answered += Burst)
            QVERIFY(service.burst(Burst, "127.20.0.3", NoUser));
        const qint64 took = elapsed.elapsed();
        const int allowed = 1 + int(took / (PeerScope::WalkShare * Cost.count()));
        QVERIFY2(service.table->walks <= allowed && answered > service.table->walks,
                 qPrintable(QStringLiteral("%1 walks of %2 ms in %3 ms, %4 allowed, %5 answered")
                                .arg(service.table->walks)
                                .arg(Cost.count())
                                .arg(took)
                                .arg(allowed)
                                .arg(answered)));
    }

    // A walk under way holds up no query that names a connection exactly.
    void exactPairAnsweredWhileAWalkIsUnderWay()
    {
        PeersOnlyService service(std::chrono::milliseconds(0));
        service.table->holdWalks = true;
        service.table->heldRemotePort = 23;
        const int stranger = service.send("6191, 24\r\n", "127.20.0.3");
        QVERIFY(waitFor([&] { return service.table->walking(); }));

        QCOMPARE(service.ask(Query).data, Named);
        QVERIFY(service.table->walking());
        service.table->holdWalks = false; // the stranger's line came after this walk began: the next decides it
        service.table->endWalk();
        const ReadResult waited = readUntilClosed(stranger);
        ::close(stranger);
        QCOMPARE(waited.data, QByteArray("6191, 24 : ERROR : NO-USER\r\n"));
    }

    // A service stopped while queries still wait to be handed back leaves no
    // turn of the loop behind that would run on the freed scope: more than
    // a turn's share waiting when a walk ends, a second walk ending before
    // the turn that hands back the rest came, then the shutdown and the
    // loop running on (AddressSanitizer sees a turn run on the freed scope).
    void stoppedWhileQueriesAreHandedBack()
    {
        constexpr int Queries = int(PeerScope::HandBackPerTurn) + 9;
        PeersOnlyService service(std::chrono::milliseconds(0));
        service.ident.setPeerWalkGap(std::chrono::milliseconds(0));
        service.table->holdWalks = true;
        std::vector<int> clients{service.send("6191, 24\r\n", "127.20.0.3")};
        QVERIFY(waitFor([&] { return service.table->walking(); }));
        for (int i = 1; i < Queries; ++i) // they wait for the next walk
            clients.push_back(service.send("6191, 24\r\n", "127.20.0.3"));
        QVERIFY(waitFor([&] { return service.ident.ConnectionCount() == Queries; }));
        processEventsFor(50); // every line has come

        service.table->endWalk();
        if (service.table->walking())
            service.table->endWalk();
        service.ident.ShutDownService();
        processEventsFor(100);
        for (const int client : clients) {
            const ReadResult result = readUntilClosed(client);
            ::close(client);
            QVERIFY(result.closed || result.reset);
            QVERIFY(result.data.isEmpty() || result.data == "6191, 24 : ERROR : NO-USER\r\n");
        }
    }

    // Whom the service answers follows the kernel's word: a table that
    // cannot be opened, or a walk refused, is no one; a later walk that the
    // kernel answers, the servers this machine is connected to again.
    void answeringScopeFollowsTheKernel_data()
    {
        QTest::addColumn<bool>("refuseOpen");
        QTest::addColumn<bool>("refuseExact");
        QTest::addColumn<bool>("refuseWalk");
        QTest::addColumn<QList<AnsweringScope>>("changes"); // from answerPeersOnly on

        using S = AnsweringScope;
        QTest::newRow("the kernel answers") << false << false << false << QList<S>{S::ConnectedServers};
        QTest::newRow("refused from the start") << true << true << true << QList<S>{S::NoOne};
        QTest::newRow("refused at the start, answering later")
            << true << false << false << QList<S>{S::NoOne, S::ConnectedServers};
        QTest::newRow("the exact lookup refused") << false << true << false << QList<S>{S::ConnectedServers, S::NoOne};
        QTest::newRow("the walk refused") << false << false << true << QList<S>{S::ConnectedServers, S::NoOne};
    }
    void answeringScopeFollowsTheKernel()
    {
        QFETCH(bool, refuseOpen);
        QFETCH(bool, refuseExact);
        QFETCH(bool, refuseWalk);
        QFETCH(QList<AnsweringScope>, changes);
        ServiceFixture service;
        QCOMPARE(service.ident.answeringScope(), AnsweringScope::Everyone);
        QList<AnsweringScope> seen;
        QObject::connect(&service.ident, &IdentService::answeringScopeChanged,
                         [&](AnsweringScope scope) { seen.append(scope); });
        auto fake = std::make_unique<FakeTable>(service.reactor);
        fake->refuseOpen = refuseOpen;
        fake->refuseExact = refuseExact;
        fake->refuseWalks = refuseWalk;
        std::ostringstream complaints;
        service.ident.answerPeersOnly(complaints, std::move(fake));

        const int client = connectLoopbackFrom(Querier, service.port);
        QVERIFY(sendAll(client, Query));
        const ReadResult result = readUntilClosed(client);
        ::close(client);
        QCOMPARE(result.data, NoUser);
        QCOMPARE(seen, changes);
        QCOMPARE(service.ident.answeringScope(), changes.last());
        const std::string told = complaints.str();
        QCOMPARE(told.find("refused by the test") != std::string::npos, refuseOpen || refuseExact || refuseWalk);
    }
};

TOLVANE_TEST_CLASS(PeerScopeTest)

} // namespace tolvane::test
#include "test_peer_scope.moc"
