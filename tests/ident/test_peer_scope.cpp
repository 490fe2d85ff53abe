// Answering peers only, through the service on loopback: queriers at
// addresses in 127.20.0.0/24, which nothing else here uses, and connections
// made between them and this machine while the service runs.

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

#include <sstream>
#include <vector>

using namespace ident;
using namespace tolvane::test;

namespace {

const char *const Querier = "127.20.0.2";
const char *const Elsewhere = "127.20.0.1";

const QByteArray Query = "6191, 23\r\n";
const QByteArray Named = "6191, 23 : USERID : WIN95 : guest\r\n";
const QByteArray NoUser = "6191, 23 : ERROR : NO-USER\r\n";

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

struct PeersOnlyService : ServiceFixture {
    std::ostringstream complaints;

    PeersOnlyService() { ident.answerPeersOnly(complaints); }

    // A query from `source` whose reply is still to be read.
    int send(const QByteArray &query, const char *source = Querier)
    {
        const int client = connectLoopbackFrom(source, port);
        if (client >= 0)
            sendAll(client, query);
        return client;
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
        if (heldAtFirst)
            ::shutdown(connection, SHUT_RDWR); // no longer established at this end
        else
            QVERIFY(establish(held, Elsewhere, Querier) >= 0);
        QCOMPARE(service.ask(Query).data, secondReply);
        QCOMPARE(service.ident.peerWalkCount(), 2);
        QVERIFY(service.complaints.str().empty());
    }

    // A query that names this machine's connection exactly needs no walk.
    void exactPairNeedsNoWalk()
    {
        PeersOnlyService service;
        HeldDescriptors held;
        const int connection = establish(held, "127.0.0.1", Querier);
        QVERIFY(connection >= 0);
        sockaddr_in remote{};
        socklen_t size = sizeof remote;
        QCOMPARE(::getpeername(connection, reinterpret_cast<sockaddr *>(&remote), &size), 0);
        const QByteArray pair = QByteArray::number(LocalPort(connection)) + ", " + QByteArray::number(ntohs(remote.sin_port));

        QCOMPARE(service.ask(pair + "\r\n").data, pair + " : USERID : WIN95 : guest\r\n");
        QCOMPARE(service.ident.peerWalkCount(), 0);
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
        QCOMPARE(service.ident.peerWalkCount(), 1); // all this before the walk

        if (nextLineAcrossTheWalk) {
            QVERIFY(waitFor([&] { return service.ident.peerWalkCount() == 2; }));
            processEventsFor(50);
            QVERIFY(sendAll(next, Query.mid(6)));
        }
        const ReadResult second = readUntilClosed(next);
        ::close(next);
        QVERIFY(second.closed);
        QCOMPARE(second.data, NoUser);
        QCOMPARE(service.ident.peerWalkCount(), 2);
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
        std::vector<int> clients;
        for (int i = 0; i < Queries; ++i)
            clients.push_back(service.send(Query, "127.20.0.3"));
        for (const int client : clients) {
            QVERIFY(client >= 0);
            const ReadResult result = readUntilClosed(client);
            ::close(client);
            QCOMPARE(result.data, NoUser);
        }
        // One walk at once, then at most one a gap.
        QVERIFY2(service.ident.peerWalkCount() <= 2 + int(elapsed.elapsed() / Gap.count()),
                 qPrintable(QString::number(service.ident.peerWalkCount())));
    }
};

TOLVANE_TEST_CLASS(PeerScopeTest)

} // namespace tolvane::test
#include "test_peer_scope.moc"
