// The socket layer on real loopback sockets.

#include "loopback_client.h"
#include "test_main.h"

#include "net/descriptor_limit.h"
#include "net/socket_array.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace net;
using namespace tolvane::test;

namespace {

// A listener on an ephemeral loopback port, element 0 of an array; what
// the program does on each event is up to the test.
struct Server {
    std::ostringstream diagnostics;
    Reactor reactor{diagnostics};
    SocketArray sockets;
    std::uint16_t port = 0;

    std::function<void(std::int16_t, std::int16_t)> onRequest;
    std::function<void(std::int16_t, std::int16_t)> onData;
    std::function<void(std::int16_t)> onPeerClosed;

    explicit Server(std::uint16_t wantedPort = 0, std::chrono::milliseconds drainTimeout = DrainTimeout)
        : sockets(reactor, drainTimeout)
    {
        QObject::connect(&sockets, &SocketArray::connectionRequest, [this](std::int16_t i, std::int16_t h) {
            if (onRequest)
                onRequest(i, h);
        });
        QObject::connect(&sockets, &SocketArray::dataArrived, [this](std::int16_t i, std::int16_t n) {
            if (onData)
                onData(i, n);
        });
        QObject::connect(&sockets, &SocketArray::peerClosed, [this](std::int16_t i) {
            if (onPeerClosed)
                onPeerClosed(i);
        });
        Socket &listener = sockets[0];
        listener.setMember(Member::AddressFamily, 2);
        listener.setMember(Member::Protocol, 0);
        listener.setMember(Member::SocketType, 1);
        listener.setMember(Member::LocalPort, int(wantedPort));
        listener.setMember(Member::Action, StartListening);
        port = std::uint16_t(listener.member(Member::LocalPort).toInt());
    }

    // Accepts every request into a new element numbered from 1.
    void acceptIntoNewElements()
    {
        onRequest = [this](std::int16_t, std::int16_t handle) {
            std::int16_t n = 1;
            while (sockets.exists(n))
                ++n;
            sockets.create(n);
            sockets[n].setMember(Member::Accept, handle);
        };
    }

    // Replies to the first arrival and destroys the element at once, from
    // inside its own handler, as the ident service does.
    void replyAndDestroy(const QByteArray &reply)
    {
        onData = [this, reply](std::int16_t index, std::int16_t length) {
            Socket &slot = sockets[index];
            slot.setMember(Member::ReceiveLength, int(length));
            QString text;
            slot.receive(text);
            received += text.toLatin1();
            slot.setMember(Member::SendLength, int(reply.size()));
            slot.setMember(Member::SendData, QString::fromLatin1(reply));
            slot.setMember(Member::Action, Close);
            sockets.destroy(index);
        };
    }

    QByteArray received;
};

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// This process's descriptor for the server end of an IPv4 loopback
// client's connection, -1 when there is none. The listener is dual-stack,
// so it sees the client as a mapped address.
int serverEndOf(int client)
{
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(client, reinterpret_cast<sockaddr *>(&local), &localLength) != 0)
        return -1;
    for (const QString &entry : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
        const int fd = entry.toInt();
        sockaddr_in6 peer{};
        socklen_t peerLength = sizeof peer;
        if (fd == client || ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0
            || peer.sin6_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr))
            continue;
        in_addr peerAddress{};
        std::memcpy(&peerAddress, &peer.sin6_addr.s6_addr[12], sizeof peerAddress);
        if (peer.sin6_port == local.sin_port && peerAddress.s_addr == local.sin_addr.s_addr)
            return fd;
    }
    return -1;
}

// Bytes that have arrived at a descriptor and are not yet read.
int unreadBytes(int fd)
{
    int unread = -1;
    return ::ioctl(fd, SIOCINQ, &unread) == 0 ? unread : -1;
}

// Waits for the client's connection to be accepted into element 1, and
// gives the server's end of it a send buffer far smaller than a large
// reply; the server's end, -1 when there is none.
int acceptedWithSmallSendBuffer(Server &server, int client)
{
    if (!waitFor([&] { return server.sockets.exists(1); }))
        return -1;
    const int serverEnd = serverEndOf(client);
    const int small = 4096;
    if (serverEnd < 0 || ::setsockopt(serverEnd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0)
        return -1;
    return serverEnd;
}

// Whether the descriptor is open in this process.
bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// Ends a client's connection with a reset rather than a FIN.
void resetConnection(int fd)
{
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

// Waits for the predicate without running the event loop, so that the
// server under test does nothing meanwhile.
template <typename Predicate> bool waitWithoutEvents(Predicate predicate, int timeoutMs = 2000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!predicate()) {
        if (deadline.hasExpired())
            return false;
        ::usleep(1000);
    }
    return true;
}

} // namespace

namespace tolvane::test {

class SocketLayerTest : public QObject {
    Q_OBJECT
private slots:
    void listensAndAcceptsIntoAnElement()
    {
        Server server;
        QVERIFY(server.sockets[0].member(Member::Listening).toBool());
        QVERIFY(server.port != 0);
        QSignalSpy requests(&server.sockets, &SocketArray::connectionRequest);
        server.acceptIntoNewElements();

        const int client = connectLoopback(server.port);
        QVERIFY(client >= 0);
        QVERIFY(waitFor([&] { return server.sockets.exists(1); }));
        QCOMPARE(requests.count(), 1);
        QCOMPARE(requests.at(0).at(0).value<std::int16_t>(), std::int16_t(0));
        QVERIFY(server.sockets[1].member(Member::Connected).toBool());
        QVERIFY(!server.sockets[1].member(Member::Listening).toBool());
        QVERIFY(server.sockets[0].member(Member::Listening).toBool());
        ::close(client);
    }

    // The arrival and the reply, one character per byte, with bytes above
    // 127 intact; the element is destroyed inside its own handler and the
    // reply still arrives whole, followed by an orderly close.
    void replyArrivesWholeAfterDestroyInsideHandler_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("a query line") << QByteArray("6191, 23\r\n") << QByteArray("6191, 23 : USERID : X : guest\r\n");
        QTest::newRow("8-bit bytes") << QByteArray("\xe9\xff\x01,\r\n") << QByteArray("\xe9\xff\x80 reply\r\n");
        QTest::newRow("large reply drains after the close")
            << QByteArray("q\r\n") << QByteArray(3 * 1024 * 1024, 'r');
    }
    void replyArrivesWholeAfterDestroyInsideHandler()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, reply);
        Server server;
        server.acceptIntoNewElements();
        server.replyAndDestroy(reply);

        const int client = connectLoopback(server.port);
        QVERIFY(sendAll(client, sent));
        const ReadResult result = readUntilClosed(client, 10000);
        QVERIFY(result.closed);
        QVERIFY(!result.reset);
        QCOMPARE(result.data.size(), reply.size());
        QCOMPARE(result.data, reply);
        QCOMPARE(server.received, sent);
        QVERIFY(!server.sockets.exists(1));
        ::close(client);
    }

    // The caller's one text for every read, of any socket: a copy it keeps
    // holds its own characters after the next read, whatever its length;
    // where it kept none, the next read writes into the same room.
    void receivedTextKeptByTheCallerOutlivesTheNextRead_data()
    {
        QTest::addColumn<bool>("fromAnotherSocket");
        QTest::addColumn<QByteArray>("second");
        QTest::newRow("the same socket, as long") << false << QByteArray("1234, 56\r\n");
        QTest::newRow("the same socket, shorter") << false << QByteArray("1, 2\r\n");
        QTest::newRow("another socket, as long") << true << QByteArray("\xe9, 900\r\n");
        QTest::newRow("another socket, longer") << true << QByteArray("\xe9, 90000000\r\n");
    }
    void receivedTextKeptByTheCallerOutlivesTheNextRead()
    {
        QFETCH(bool, fromAnotherSocket);
        QFETCH(QByteArray, second);
        const QByteArray first = "6191, 23\r\n";
        Server server;
        server.acceptIntoNewElements();
        QString text; // as the service holds one
        QStringList kept;
        bool keep = true;
        server.onData = [&](std::int16_t index, std::int16_t length) {
            server.sockets[index].setMember(Member::ReceiveLength, int(length));
            server.sockets[index].receive(text);
            if (keep)
                kept << text;
        };
        const int one = connectLoopback(server.port);
        const int other = fromAnotherSocket ? connectLoopback(server.port) : one;
        QVERIFY(sendAll(one, first));
        QVERIFY(waitFor([&] { return kept.size() == 1; }));
        QVERIFY(sendAll(other, second));
        QVERIFY(waitFor([&] { return kept.size() == 2; }));
        QCOMPARE(kept, QStringList({QString::fromLatin1(first), QString::fromLatin1(second)}));

        keep = false;
        QVERIFY(sendAll(one, "7, 8\r\n"));
        QVERIFY(waitFor([&] { return text == QStringLiteral("7, 8\r\n"); }));
        const QChar *room = text.constData(); // shared with no copy from here on
        QVERIFY(sendAll(one, "3, 4\r\n"));
        QVERIFY(waitFor([&] { return text == QStringLiteral("3, 4\r\n"); }));
        QCOMPARE(text.constData(), room);
        ::close(one);
        if (other != one)
            ::close(other);
    }

    // A text longer than its send length is a caller's mistake: what is
    // sent is cut to the length, and never without a word on stderr.
    void textLongerThanItsSendLengthIsReported()
    {
        Server server;
        server.acceptIntoNewElements();
        server.onData = [&server](std::int16_t index, std::int16_t) {
            Socket &slot = server.sockets[index];
            slot.setMember(Member::SendLength, 3);
            slot.setMember(Member::SendData, QStringLiteral("abcdef"));
            server.sockets.destroy(index);
        };
        const int client = connectLoopback(server.port);
        sendAll(client, "q\r\n");
        const ReadResult result = readUntilClosed(client);
        ::close(client);
        QCOMPARE(result.data, QByteArray("abc"));
        QCOMPARE(QString::fromStdString(server.diagnostics.str()),
                 QStringLiteral("a text of 6 characters was sent with a send length of 3; only 3 were sent\n"));
    }

    // A peer that keeps sending after its line must not turn the close into
    // a reset that destroys the reply.
    void noResetWhenThePeerSentMore()
    {
        Server server;
        server.acceptIntoNewElements();
        server.replyAndDestroy("the reply\r\n");

        const int client = connectLoopback(server.port);
        QVERIFY(sendAll(client, QByteArray("1, 2\r\n") + QByteArray(200000, 'x')));
        const ReadResult result = readUntilClosed(client);
        QVERIFY(!result.reset);
        QVERIFY(result.closed);
        QCOMPARE(result.data, QByteArray("the reply\r\n"));
        ::close(client);
    }

    // A peer that takes its reply but never closes does not keep the
    // closing connection's descriptor past the drain bound (the array's,
    // shorter here than DrainTimeout); what it sends meanwhile is discarded
    // at most MaxArrival bytes a loop turn, so that it cannot hold the loop.
    void drainEndsAfterItsBoundWhenThePeerStaysOpen()
    {
        const std::chrono::milliseconds drainBound{1000};
        Server server(0, drainBound);
        server.acceptIntoNewElements();
        server.replyAndDestroy("bye\r\n");
        const int client = connectLoopback(server.port);
        const int openBefore = openDescriptors();
        QVERIFY(waitFor([&] { return server.sockets.exists(1); }));
        const int serverEnd = serverEndOf(client);
        QVERIFY(serverEnd >= 0);
        QVERIFY(sendAll(client, "1, 2\r\n"));
        const ReadResult result = readUntilClosed(client);
        QCOMPARE(result.data, QByteArray("bye\r\n"));
        QVERIFY(result.closed);
        QCOMPARE(openDescriptors(), openBefore + 1); // the server side drains on

        // Queued whole while no event is handled, then discarded turn by turn.
        const QByteArray more(3 * MaxArrival + 1000, 'x');
        QCOMPARE(::send(client, more.constData(), std::size_t(more.size()), MSG_NOSIGNAL), ssize_t(more.size()));
        QVERIFY(waitWithoutEvents([&] { return unreadBytes(serverEnd) == more.size(); }));
        QList<int> discardedPerTurn;
        for (int turn = 0; turn < 20 && unreadBytes(serverEnd) > 0; ++turn) {
            const int before = unreadBytes(serverEnd);
            QCoreApplication::processEvents();
            if (unreadBytes(serverEnd) != before)
                discardedPerTurn << before - unreadBytes(serverEnd);
        }
        QCOMPARE(discardedPerTurn, (QList<int>{MaxArrival, MaxArrival, MaxArrival, 1000}));

        QVERIFY(waitFor([&] { return openDescriptors() == openBefore; }, int(drainBound.count()) + 3000));
        ::close(client);
    }

    // A reply far larger than a small send buffer and the receive buffer of
    // a peer that does not read: while it is being flushed, what the peer
    // sends (or its half-close) is consumed, so the process sleeps instead of
    // being woken on every turn by a descriptor that stays readable.
    void flushingToAPeerThatDoesNotReadLeavesTheProcessIdle_data()
    {
        QTest::addColumn<bool>("keepsSending"); // else it half-closes
        QTest::newRow("peer half-closes") << false;
        QTest::newRow("peer keeps sending") << true;
    }
    void flushingToAPeerThatDoesNotReadLeavesTheProcessIdle()
    {
        QFETCH(bool, keepsSending);
        Server server;
        server.acceptIntoNewElements();
        const QByteArray reply(1024 * 1024, 'r');
        server.replyAndDestroy(reply);
        const int client = connectLoopback(server.port);
        const int serverEnd = acceptedWithSmallSendBuffer(server, client);
        QVERIFY(serverEnd >= 0);

        QVERIFY(sendAll(client, "q\r\n"));
        if (!keepsSending)
            ::shutdown(client, SHUT_WR);
        QVERIFY(waitFor([&] { return !server.sockets.exists(1); })); // replied, now closing
        const QByteArray chunk(1024, 'x');
        QTimer sender;
        QObject::connect(&sender, &QTimer::timeout, [&] {
            ::send(client, chunk.constData(), std::size_t(chunk.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        });
        if (keepsSending)
            sender.start(10);

        // The real event loop, which sleeps only when nothing is ready.
        const double cpuBefore = cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        QEventLoop loop;
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
        const double cpu = cpuSeconds() - cpuBefore;
        const double elapsed = double(wall.nsecsElapsed()) / 1e9;
        sender.stop();
        int queued = 0;
        QVERIFY2(::ioctl(serverEnd, SIOCOUTQ, &queued) == 0 && queued > 0, "the reply was still being flushed");
        QVERIFY2(cpu < 0.2 * elapsed, qPrintable(QString("%1 s of CPU in %2 s").arg(cpu).arg(elapsed)));

        const ReadResult result = readUntilClosed(client);
        QVERIFY(result.closed);
        QVERIFY(!result.reset);
        QCOMPARE(result.data.size(), reply.size());
        ::close(client);
    }

    // The peer of a connection, an IPv4 peer as IPv4 although the
    // dual-stack listener sees it mapped; none without a connection.
    void peerAddressOfAConnection_data()
    {
        QTest::addColumn<QString>("source"); // empty: from ::1
        QTest::addColumn<int>("family");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("IPv4 from 127.0.0.2") << "127.0.0.2" << AF_INET
                                             << QByteArray("\x7f\0\0\x02", 4) + QByteArray(12, '\0');
        QTest::newRow("IPv6 from ::1") << "" << AF_INET6 << QByteArray(15, '\0') + '\x01';
    }
    void peerAddressOfAConnection()
    {
        QFETCH(QString, source);
        QFETCH(int, family);
        QFETCH(QByteArray, bytes);
        Server server;
        server.acceptIntoNewElements();
        QVERIFY(!server.sockets[0].peerAddress());
        const int client = source.isEmpty() ? connectLoopback(server.port, Loopback::IPv6)
                                            : connectLoopbackFrom(qPrintable(source), server.port);
        QVERIFY(client >= 0);
        QVERIFY(waitFor([&] { return server.sockets.exists(1); }));
        const std::optional<PeerAddress> peer = server.sockets[1].peerAddress();
        QVERIFY(peer);
        QCOMPARE(peer->family, family);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(peer->bytes.data()), qsizetype(peer->bytes.size())), bytes);
        server.sockets[1].setMember(Member::Action, Close);
        QVERIFY(!server.sockets[1].peerAddress());
        ::close(client);
    }

    // A peer that resets while the reply is still being sent (the send, not
    // a read, finds it gone) or after it was sent is told once, as a peer
    // that closes is.
    void peerThatResetsIsToldOnce_data()
    {
        QTest::addColumn<int>("replySize");
        QTest::newRow("reply still being sent") << 1024 * 1024;
        QTest::newRow("reply sent whole") << 16;
    }
    void peerThatResetsIsToldOnce()
    {
        QFETCH(int, replySize);
        Server server;
        server.acceptIntoNewElements();
        const QByteArray reply(replySize, 'r');
        server.onData = [&](std::int16_t index, std::int16_t length) {
            Socket &slot = server.sockets[index];
            slot.setMember(Member::ReceiveLength, int(length));
            QString received;
            slot.receive(received);
            slot.setMember(Member::SendLength, int(reply.size()));
            slot.setMember(Member::SendData, QString::fromLatin1(reply));
        };
        QSignalSpy closed(&server.sockets, &SocketArray::peerClosed);
        const int client = connectLoopback(server.port);
        QVERIFY(acceptedWithSmallSendBuffer(server, client) >= 0);
        QVERIFY(sendAll(client, "q\r\n"));
        QVERIFY(waitFor([&] { return unreadBytes(client) > 0; }));
        processEventsFor(50); // the reply goes as far as the peer takes it

        resetConnection(client);
        QVERIFY(waitFor([&] { return closed.count() > 0; }, 2000));
        processEventsFor(100);
        QCOMPARE(closed.count(), 1);
        QCOMPARE(closed.at(0).at(0).value<std::int16_t>(), std::int16_t(1));
    }

    // A connection never written to has no reply to protect: closing it
    // gives its descriptor back before the call returns, in an event of
    // another connection too (as when it yields its place to a new one).
    void neverWrittenConnectionFreesItsDescriptorWithinTheCall_data()
    {
        QTest::addColumn<bool>("inAnEvent");
        QTest::addColumn<bool>("destroyed"); // else closed by the action
        QTest::newRow("closed") << false << false;
        QTest::newRow("closed inside another connection's event") << true << false;
        QTest::newRow("destroyed") << false << true;
    }
    void neverWrittenConnectionFreesItsDescriptorWithinTheCall()
    {
        QFETCH(bool, inAnEvent);
        QFETCH(bool, destroyed);
        Server server;
        server.acceptIntoNewElements();
        const int silent = connectLoopback(server.port);
        QVERIFY(waitFor([&] { return server.sockets.exists(1); }));
        const int serverEnd = serverEndOf(silent);
        QVERIFY(serverEnd >= 0);
        std::optional<bool> openAfterTheCall;
        const auto closeSilent = [&] {
            if (destroyed)
                server.sockets.destroy(1);
            else
                server.sockets[1].setMember(Member::Action, Close);
            openAfterTheCall = isOpen(serverEnd);
        };
        int other = -1;
        if (inAnEvent) {
            server.onData = [&](std::int16_t, std::int16_t) { closeSilent(); };
            other = connectLoopback(server.port);
            QVERIFY(sendAll(other, "1, 2\r\n"));
            QVERIFY(waitFor([&] { return openAfterTheCall.has_value(); }));
        } else {
            closeSilent();
        }
        QCOMPARE(openAfterTheCall, std::optional<bool>(false));
        QCOMPARE(readUntilClosed(silent).closed, true);
        ::close(silent);
        if (other >= 0)
            ::close(other);
    }

    void peerClosedIsRaisedAndCloseFreesTheSlot()
    {
        Server server;
        server.acceptIntoNewElements();
        QSignalSpy closed(&server.sockets, &SocketArray::peerClosed);
        server.onPeerClosed = [&](std::int16_t index) { server.sockets[index].setMember(Member::Action, Close); };

        const int client = connectLoopback(server.port);
        QVERIFY(waitFor([&] { return server.sockets.exists(1); }));
        ::close(client);
        QVERIFY(waitFor([&] { return closed.count() == 1; }));
        QCOMPARE(closed.at(0).at(0).value<std::int16_t>(), std::int16_t(1));
        QVERIFY(server.sockets.exists(1));
        QVERIFY(!server.sockets[1].member(Member::Connected).toBool());
        processEventsFor(100);
        QCOMPARE(closed.count(), 1); // raised once, not on every turn
    }

    void arrivalsAreCappedAt32767Bytes()
    {
        Server server;
        server.acceptIntoNewElements();
        QList<int> lengths;
        server.onData = [&](std::int16_t index, std::int16_t length) {
            lengths << length;
            server.sockets[index].setMember(Member::ReceiveLength, int(length));
            QString text;
            server.sockets[index].receive(text);
            server.received += text.toLatin1();
        };
        const int client = connectLoopback(server.port);
        const QByteArray big(100000, 'z');
        QVERIFY(sendAll(client, big));
        QVERIFY(waitFor([&] { return server.received.size() == big.size(); }));
        for (int length : lengths)
            QVERIFY2(length > 0 && length <= 32767, qPrintable(QString::number(length)));
        ::close(client);
    }

    void untakenRequestIsClosedAtOnce()
    {
        Server server;
        QSignalSpy requests(&server.sockets, &SocketArray::connectionRequest);
        const int client = connectLoopback(server.port);
        const ReadResult result = readUntilClosed(client);
        QVERIFY(result.closed || result.reset);
        QCOMPARE(requests.count(), 1);
        ::close(client);
    }

    void takenPortIsReportedWithItsReason()
    {
        Server first;
        Server second(first.port);
        QVERIFY(!second.sockets[0].member(Member::Listening).toBool());
        // The system's own words, in whatever language the locale gives them.
        QCOMPARE(second.sockets[0].listenError(), QString::fromLocal8Bit(std::strerror(EADDRINUSE)));
        QVERIFY(first.sockets[0].listenError().isEmpty());
    }

    void closingTheListenerStopsListening()
    {
        Server server;
        const std::uint16_t port = server.port;
        server.sockets[0].setMember(Member::Action, Close);
        QVERIFY(!server.sockets[0].member(Member::Listening).toBool());
        QCOMPARE(connectLoopback(port), -1);
    }

    void localAddressIsAnIPv4Address()
    {
        Server server;
        const QString address = server.sockets[0].member(Member::LocalAddress).toString();
        QVERIFY2(QRegularExpression("^\\d+\\.\\d+\\.\\d+\\.\\d+$").match(address).hasMatch(), qPrintable(address));
    }

    // Out of descriptors, waiting connections are refused one at a time
    // with pauses between, rather than the loop spinning on a listener
    // that stays readable; once descriptors are free, service resumes.
    void descriptorExhaustionNeitherSpinsNorStops()
    {
        Server server;
        server.acceptIntoNewElements();
        std::vector<int> clients;
        for (int i = 0; i < 40; ++i)
            clients.push_back(connectLoopback(server.port));

        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        const int probe = ::dup(0);
        ::close(probe);
        rlimit tight = saved;
        tight.rlim_cur = rlim_t(probe + 5); // a few descriptors above what is open now
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);

        const double before = cpuSeconds();
        processEventsFor(1500);
        const double spent = cpuSeconds() - before;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        QVERIFY2(spent < 0.5, qPrintable(QString("CPU seconds during the flood: %1").arg(spent)));

        int refused = 0;
        for (int fd : clients) {
            const ReadResult r = readUntilClosed(fd, 1);
            refused += (r.closed || r.reset) ? 1 : 0;
        }
        QVERIFY2(refused > 0, "some waiting connections are refused rather than left hanging");
        for (int fd : clients)
            ::close(fd);

        server.replyAndDestroy("again\r\n");
        for (std::int16_t n = 1; n < 100; ++n)
            if (server.sockets.exists(n))
                server.sockets.destroy(n);
        const int client = connectLoopback(server.port);
        QVERIFY(sendAll(client, "1,1\r\n"));
        QCOMPARE(readUntilClosed(client).data, QByteArray("again\r\n"));
        ::close(client);
    }

    // The soft limit is raised toward what is wanted, up to the hard limit,
    // and never lowered. Each row runs in a child process, whose hard limit
    // may be lowered without touching this one's.
    void descriptorLimitIsRaised_data()
    {
        QTest::addColumn<quint64>("soft");
        QTest::addColumn<quint64>("hard");
        QTest::addColumn<quint64>("wanted");
        QTest::addColumn<quint64>("after");
        QTest::newRow("raised to what is wanted") << quint64(100) << quint64(200) << quint64(150) << quint64(150);
        QTest::newRow("no further than the hard limit")
            << quint64(100) << quint64(200) << quint64(500) << quint64(200);
        QTest::newRow("never lowered") << quint64(300) << quint64(400) << quint64(150) << quint64(300);
        QTest::newRow("every element and its close, capped")
            << quint64(100) << quint64(200) << quint64(2 * SocketArray::MaxIndex) << quint64(200);
    }
    void descriptorLimitIsRaised()
    {
        QFETCH(quint64, soft);
        QFETCH(quint64, hard);
        QFETCH(quint64, wanted);
        QFETCH(quint64, after);
        int result[2];
        QCOMPARE(::pipe(result), 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            const rlimit limit{rlim_t(soft), rlim_t(hard)};
            std::uint64_t now = 0;
            if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
                now = raiseDescriptorLimit(wanted);
            [[maybe_unused]] const ssize_t written = ::write(result[1], &now, sizeof now);
            ::_exit(0);
        }
        ::close(result[1]);
        std::uint64_t now = 0;
        QCOMPARE(::read(result[0], &now, sizeof now), ssize_t(sizeof now));
        ::close(result[0]);
        ::waitpid(child, nullptr, 0);
        QCOMPARE(quint64(now), after);
    }
};

TOLVANE_TEST_CLASS(SocketLayerTest)

} // namespace tolvane::test
#include "test_socket.moc"
