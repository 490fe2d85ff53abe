// The kernel lookup of connections, on this machine's loopback, with
// addresses in 127.19.0.0/24 that nothing else here uses.

#include "held_descriptors.h"
#include "ipv4_connections.h"
#include "test_main.h"

#include "net/connection_lookup.h"
#include "net/descriptor_limit.h"

#include <QTest>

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

} // namespace

namespace tolvane::test {

class ConnectionLookupTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        net::raiseDescriptorLimit(4096); // a thousand connections, both ends
    }

    // Every established connection gives its remote address, but none with
    // the ignored port at either end of it.
    void remoteAddressesCollected_data()
    {
        QTest::addColumn<bool>("ignoreTheListenersPort");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("collected");

        QTest::newRow("the client, seen from the server") << false << Client << true;
        QTest::newRow("the server, seen from the client") << false << Server << true;
        QTest::newRow("an address with no connection") << false << Stranger << false;
        QTest::newRow("the ignored port at our end") << true << Client << false;
        QTest::newRow("the ignored port at the remote end") << true << Server << false;
    }
    void remoteAddressesCollected()
    {
        QFETCH(bool, ignoreTheListenersPort);
        QFETCH(QString, asked);
        QFETCH(bool, collected);
        HeldDescriptors held;
        const int listener = listenOn(held);
        QVERIFY(listener >= 0);
        QVERIFY(connectTo(held, listener).server >= 0);

        ConnectionLookup lookup(ignoreTheListenersPort ? LocalPort(listener) : 1);
        ConnectionLookup::RemoteAddresses addresses;
        QVERIFY2(lookup.collectRemoteAddresses(addresses), qPrintable(lookup.refusal()));
        QCOMPARE(addresses.count(Address(qPrintable(asked))) == 1, collected);
    }

    // A dual-stack socket holds an IPv4 peer IPv4-mapped; it is collected as
    // the IPv4 address that a query from it arrives with.
    void mappedPeerCollectedAsIPv4()
    {
        HeldDescriptors held;
        const int listener = held.keep(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int off = 0;
        QCOMPARE(::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        QCOMPARE(::bind(listener, reinterpret_cast<const sockaddr *>(&any), sizeof any), 0);
        QCOMPARE(::listen(listener, SOMAXCONN), 0);
        socklen_t size = sizeof any;
        QCOMPARE(::getsockname(listener, reinterpret_cast<sockaddr *>(&any), &size), 0);

        const int client = held.keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in source = socketAddress(Client, 0);
        const sockaddr_in target = socketAddress(Server, ntohs(any.sin6_port));
        QCOMPARE(::bind(client, reinterpret_cast<const sockaddr *>(&source), sizeof source), 0);
        QCOMPARE(::connect(client, reinterpret_cast<const sockaddr *>(&target), sizeof target), 0);
        QVERIFY(held.keep(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0);

        // Only the dual-stack end has Client as its remote address.
        ConnectionLookup lookup(1);
        ConnectionLookup::RemoteAddresses addresses;
        QVERIFY2(lookup.collectRemoteAddresses(addresses), qPrintable(lookup.refusal()));
        QCOMPARE(addresses.count(Address(Client)), std::size_t(1));
    }

    // A reply too long for one read is read to its end: the next lookup on
    // the same socket hears only its own reply.
    void longReplyReadToItsEnd()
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

        ConnectionLookup lookup(1);
        ConnectionLookup::RemoteAddresses addresses;
        QVERIFY2(lookup.collectRemoteAddresses(addresses), qPrintable(lookup.refusal()));
        QCOMPARE(addresses.count(Address(Client)), std::size_t(1));
        const std::uint16_t serverPort = LocalPort(listener);
        const ConnectionLookup::Endpoint server{Address(Server), serverPort};
        QCOMPARE(lookup.holdsConnection(server, {Address(Client), LocalPort(first.client)}), Answer::Held);
        QVERIFY2(lookup.collectRemoteAddresses(addresses), qPrintable(lookup.refusal()));
        QCOMPARE(addresses.count(Address(Server)), std::size_t(1));
    }

    // The one connection named by its four values counts only while it is
    // established.
    void namedConnection_data()
    {
        QTest::addColumn<QString>("named");
        QTest::addColumn<Answer>("answer");

        QTest::newRow("established") << "established" << Answer::Held;
        QTest::newRow("another remote port: only the listener has the pair") << "other port" << Answer::NotHeld;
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
        const Connection connection = connectTo(held, listener);
        QVERIFY(connection.server >= 0);

        const std::uint16_t serverPort = LocalPort(listener);
        std::uint16_t clientPort = LocalPort(connection.client);
        if (named == "other port")
            clientPort = std::uint16_t(clientPort == 65535 ? 1024 : clientPort + 1);
        if (named == "peer closed")
            ::shutdown(connection.client, SHUT_WR);
        if (named == "closed") {
            // The server closes first, so its end waits in TIME-WAIT.
            ::shutdown(connection.server, SHUT_RDWR);
            char byte;
            QCOMPARE(::recv(connection.client, &byte, 1, 0), ssize_t(0));
            ::shutdown(connection.client, SHUT_RDWR);
        }
        if (named == "peer closed" || named == "closed")
            QTest::qWait(100); // the FIN crosses loopback
        ConnectionLookup lookup(named == "ignored" ? serverPort : 1);
        const Answer found = lookup.holdsConnection({Address(Server), serverPort}, {Address(Client), clientPort});
        QCOMPARE(found, answer);
        QVERIFY2(lookup.refusal().isEmpty(), qPrintable(lookup.refusal()));
    }
};

TOLVANE_TEST_CLASS(ConnectionLookupTest)

} // namespace tolvane::test
#include "test_connection_lookup.moc"
