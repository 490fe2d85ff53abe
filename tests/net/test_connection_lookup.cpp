// The kernel lookup of connections, on this machine's loopback, with
// addresses in 127.19.0.0/24 that nothing else here uses. Server listens;
// Client connects out to it.

#include "held_descriptors.h"
#include "ipv4_connections.h"
#include "test_main.h"

#include "loopback_client.h"
#include "net/connection_lookup.h"
#include "net/descriptor_limit.h"

#include <QTest>

#include <iostream>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using net::ConnectionLookup;
using namespace tolvane::test;
using net::PeerAddress;
using Answer = ConnectionLookup::Answer;

Q_DECLARE_METATYPE(Answer)

namespace {

const char *const Server = "127.19.0.1";
const char *const Client = "127.19.0.2";
const char *const Stranger = "127.19.0.3";

PeerAddress Address(const char *text)
{
    PeerAddress address;
    address.family = AF_INET;
    ::inet_pton(AF_INET, text, address.bytes.data());
    return address;
}

// A listener on Server, on an ephemeral port.
int listenOn(HeldDescriptors &held)
{
    return listenAt(held, Server);
}

// A connection from Client to the listener, accepted.
Connection connectTo(HeldDescriptors &held, int listener)
{
    return connectFrom(held, Client, listener);
}

// Runs a walk to its end on the event loop; none when it did not end.
std::optional<ConnectionLookup::Walk> walk(ConnectionLookup &lookup)
{
    std::optional<ConnectionLookup::Walk> result;
    lookup.beginWalk([&](ConnectionLookup::Walk walk) { result = std::move(walk); });
    waitFor([&] { return result.has_value(); });
    return result;
}

} // namespace

namespace tolvane::test {

class ConnectionLookupTest : public QObject {
    Q_OBJECT

    net::Reactor m_reactor{std::cerr};

private slots:
    void initTestCase()
    {
        net::raiseDescriptorLimit(4096); // a thousand connections, both ends
    }

    // A walk names the remote address of each connection this machine
    // opened; not the remote end of one that it accepted or that waits in
    // its listener's queue, and none with the ignored port at either end.
    void remoteAddressesCollected_data()
    {
        QTest::addColumn<bool>("ignoreTheListenersPort");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("collected");

        QTest::newRow("the server, which the client connected to") << false << true << Server << true;
        QTest::newRow("the server, the connection still in its queue") << false << false << Server << true;
        QTest::newRow("the client, which connected in and was accepted") << false << true << Client << false;
        QTest::newRow("the client, its connection still in the queue") << false << false << Client << false;
        QTest::newRow("an address with no connection") << false << true << Stranger << false;
        QTest::newRow("the ignored port at the remote end") << true << true << Server << false;
    }
    void remoteAddressesCollected()
    {
        QFETCH(bool, ignoreTheListenersPort);
        QFETCH(bool, accepted);
        QFETCH(QString, asked);
        QFETCH(bool, collected);
        HeldDescriptors held;
        const int listener = listenOn(held);
        QVERIFY(listener >= 0);
        if (accepted) {
            QVERIFY(connectTo(held, listener).server >= 0);
        } else {
            const int client = held.keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in source = socketAddress(Client, 0);
            const sockaddr_in target = socketAddress(Server, LocalPort(listener));
            QCOMPARE(::bind(client, reinterpret_cast<const sockaddr *>(&source), sizeof source), 0);
            QCOMPARE(::connect(client, reinterpret_cast<const sockaddr *>(&target), sizeof target), 0);
        }

        ConnectionLookup lookup(m_reactor, ignoreTheListenersPort ? LocalPort(listener) : 1);
        const std::optional<ConnectionLookup::Walk> found = walk(lookup);
        QVERIFY(found);
        QVERIFY2(!found->refused, qPrintable(lookup.refusal()));
        QCOMPARE(found->peers.count(Address(qPrintable(asked))) == 1, collected);
    }

    // A dual-stack socket that connects out to an IPv4 server holds it
    // IPv4-mapped; it is collected as the IPv4 address that a query from it
    // arrives with.
    void mappedPeerCollectedAsIPv4()
    {
        HeldDescriptors held;
        const int listener = listenOn(held);
        QVERIFY(listener >= 0);
        const int client = held.keep(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int off = 0;
        QCOMPARE(::setsockopt(client, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
        sockaddr_in6 target{};
        target.sin6_family = AF_INET6;
        target.sin6_port = htons(LocalPort(listener));
        QCOMPARE(::inet_pton(AF_INET6, "::ffff:127.19.0.1", &target.sin6_addr), 1);
        QCOMPARE(::connect(client, reinterpret_cast<const sockaddr *>(&target), sizeof target), 0);
        QVERIFY(held.keep(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0);

        ConnectionLookup lookup(m_reactor, 1);
        const std::optional<ConnectionLookup::Walk> found = walk(lookup);
        QVERIFY(found && !found->refused);
        QCOMPARE(found->peers.count(Address(Server)), std::size_t(1));
    }

    // A walk over many connections is read a piece per turn of the loop:
    // between the pieces, other lookups are answered; it reads to its end,
    // and the next walk hears only its own reply.
    void longWalkReadAcrossTurns()
    {
        HeldDescriptors held;
        const int listener = listenOn(held);
        QVERIFY(listener >= 0);
        Connection first;
        for (int i = 0; i < 1000; ++i) {
            const Connection connection = connectTo(held, listener);
            QVERIFY(connection.server >= 0);
            if (i == 0)
                first = connection;
        }
        const ConnectionLookup::Endpoint server{Address(Server), LocalPort(listener)};
        const ConnectionLookup::Endpoint client{Address(Client), LocalPort(first.client)};

        ConnectionLookup lookup(m_reactor, 1);
        std::optional<ConnectionLookup::Walk> found;
        lookup.beginWalk([&](ConnectionLookup::Walk walk) { found = std::move(walk); });
        int turns = 0;
        int answeredMeanwhile = 0;
        QDeadlineTimer deadline(5000);
        while (!found && !deadline.hasExpired()) {
            QCoreApplication::processEvents();
            ++turns;
            if (!found && lookup.holdsOutbound(client, server) == Answer::Held)
                ++answeredMeanwhile;
        }
        QVERIFY(found);
        QVERIFY2(!found->refused, qPrintable(lookup.refusal()));
        QVERIFY2(turns > 2 && answeredMeanwhile > 1, qPrintable(QStringLiteral("%1 turns").arg(turns)));
        QCOMPARE(found->peers.count(Address(Server)), std::size_t(1));
        QCOMPARE(found->peers.count(Address(Client)), std::size_t(0));
        QVERIFY(found->busy > std::chrono::nanoseconds(0));

        const std::optional<ConnectionLookup::Walk> again = walk(lookup);
        QVERIFY(again && !again->refused);
        QCOMPARE(again->peers, found->peers);
    }

    // The one connection named by its four values counts only while it is
    // established, and only from the end that connected out.
    void namedConnection_data()
    {
        QTest::addColumn<QString>("named");
        QTest::addColumn<Answer>("answer");

        QTest::newRow("established, from the end that connected") << "established" << Answer::Held;
        QTest::newRow("established, from the end that accepted") << "accepted" << Answer::NotHeld;
        QTest::newRow("in the listener's queue, from its end") << "queued" << Answer::NotHeld;
        QTest::newRow("another remote port") << "other port" << Answer::NotHeld;
        QTest::newRow("closed by the peer, in CLOSE-WAIT") << "peer closed" << Answer::NotHeld;
        QTest::newRow("closed, in TIME-WAIT") << "closed" << Answer::NotHeld;
        QTest::newRow("on the ignored port") << "ignored" << Answer::NotHeld;
    }
    void namedConnection()
    {
        QFETCH(QString, named);
        QFETCH(Answer, answer);
        HeldDescriptors held;
        const int listener = listenOn(held);
        QVERIFY(listener >= 0);
        Connection connection;
        if (named == "queued") {
            connection.client = held.keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in source = socketAddress(Client, 0);
            const sockaddr_in target = socketAddress(Server, LocalPort(listener));
            QCOMPARE(::bind(connection.client, reinterpret_cast<const sockaddr *>(&source), sizeof source), 0);
            QCOMPARE(::connect(connection.client, reinterpret_cast<const sockaddr *>(&target), sizeof target), 0);
        } else {
            connection = connectTo(held, listener);
            QVERIFY(connection.server >= 0);
        }

        const std::uint16_t serverPort = LocalPort(listener);
        std::uint16_t clientPort = LocalPort(connection.client);
        ConnectionLookup::Endpoint ours{Address(Client), clientPort};
        ConnectionLookup::Endpoint theirs{Address(Server), serverPort};
        if (named == "accepted" || named == "queued")
            std::swap(ours, theirs);
        if (named == "other port")
            theirs.port = std::uint16_t(serverPort == 65535 ? 1024 : serverPort + 1);
        if (named == "peer closed")
            ::shutdown(connection.server, SHUT_WR);
        if (named == "closed") {
            // The client closes first, so its end waits in TIME-WAIT.
            ::shutdown(connection.client, SHUT_RDWR);
            char byte;
            QCOMPARE(::recv(connection.server, &byte, 1, 0), ssize_t(0));
            ::shutdown(connection.server, SHUT_RDWR);
        }
        if (named == "peer closed" || named == "closed")
            QTest::qWait(100); // the FIN crosses loopback
        ConnectionLookup lookup(m_reactor, named == "ignored" ? serverPort : 1);
        QCOMPARE(lookup.holdsOutbound(ours, theirs), answer);
        QVERIFY2(lookup.refusal().isEmpty(), qPrintable(lookup.refusal()));
    }
};

TOLVANE_TEST_CLASS(ConnectionLookupTest)

} // namespace tolvane::test
#include "test_connection_lookup.moc"
