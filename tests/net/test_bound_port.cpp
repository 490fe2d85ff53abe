// The ident port's binding: one socket for IPv6 and IPv4 peers, IPv4 alone
// where the machine has no IPv6, and the bound port taken by a listen.

#include "loopback_client.h"
#include "net/bound_port.h"
#include "net/socket_array.h"
#include "test_main.h"

#include <QTest>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace net;
using namespace tolvane::test;

namespace {

// A machine without IPv6: the kernel refuses the family.
int socketWithoutIPv6(int domain, int type, int protocol)
{
    if (domain == AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return ::socket(domain, type, protocol);
}

} // namespace

namespace tolvane::test {

class BoundPortTest : public QObject {
    Q_OBJECT
private slots:
    // The listener serves a bound port as a user meets it: IPv4 peers on a
    // dual-stack socket, IPv6 peers too where the machine has IPv6.
    void listenerTakesTheBoundPort_data()
    {
        QTest::addColumn<bool>("withIPv6");
        QTest::newRow("dual stack") << true;
        QTest::newRow("no IPv6 on the machine") << false;
    }
    void listenerTakesTheBoundPort()
    {
        QFETCH(bool, withIPv6);
        BoundPort bound = BoundPort::bind(0, withIPv6 ? nullptr : socketWithoutIPv6);
        QVERIFY(bound.isBound());
        QCOMPARE(bound.error(), 0);

        Reactor reactor(std::cerr);
        SocketArray sockets(reactor);
        int requests = 0;
        QObject::connect(&sockets, &SocketArray::connectionRequest, [&](std::int16_t, std::int16_t) { ++requests; });
        Socket &listener = sockets[0];
        listener.setBoundPort(std::move(bound));
        listener.setMember(Member::AddressFamily, 2);
        listener.setMember(Member::LocalPort, 0);
        listener.setMember(Member::Action, StartListening);
        QVERIFY2(listener.member(Member::Listening).toBool(), qPrintable(listener.listenError()));
        const auto port = std::uint16_t(listener.member(Member::LocalPort).toInt());
        QVERIFY(port != 0);

        const int v4 = connectLoopback(port);
        QVERIFY(v4 >= 0);
        QVERIFY(waitFor([&] { return requests == 1; }));
        ::close(v4);
        const int v6 = connectLoopback(port, Loopback::IPv6);
        QCOMPARE(v6 >= 0, withIPv6);
        if (v6 >= 0) {
            QVERIFY(waitFor([&] { return requests == 2; }));
            ::close(v6);
        }
    }

    // A bind that failed before is what the listen action reports.
    void failedBindIsReportedByTheListen()
    {
        std::uint16_t port = 0;
        const int holder = holdPort(0, Loopback::IPv4, &port);
        QVERIFY(holder >= 0);

        BoundPort bound = BoundPort::bind(port);
        QVERIFY(!bound.isBound());
        QCOMPARE(bound.error(), EADDRINUSE);

        Reactor reactor(std::cerr);
        SocketArray sockets(reactor);
        Socket &listener = sockets[0];
        listener.setBoundPort(std::move(bound));
        ::close(holder); // binding anew would now succeed: the listen must not
        listener.setMember(Member::AddressFamily, 2);
        listener.setMember(Member::LocalPort, int(port));
        listener.setMember(Member::Action, StartListening);
        QVERIFY(!listener.member(Member::Listening).toBool());
        QCOMPARE(listener.listenError(), QString::fromLocal8Bit(std::strerror(EADDRINUSE)));
    }
};

TOLVANE_TEST_CLASS(BoundPortTest)

} // namespace tolvane::test
#include "test_bound_port.moc"
