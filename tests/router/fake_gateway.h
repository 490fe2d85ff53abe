#pragma once
// A home router's PCP and NAT-PMP server on loopback UDP (127.0.0.1 and
// ::1, one port), scripted by the test: how it answers each protocol, and
// every request it received. Its epoch counts the seconds since it started,
// as a router's does; restart() starts it again.

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <optional>

namespace tolvane::test {

class FakeGateway {
public:
    enum class Pcp { Grant, Result, Silent, NatPmpOnly, StrangerGrants };
    // Closed: the port is closed once PCP was answered, as on a gateway
    // that serves neither (ICMP port unreachable).
    enum class NatPmp { Grant, Result, Silent, ShortGrant, Closed };

    FakeGateway();
    ~FakeGateway();

    std::uint16_t port() const { return m_port; }

    Pcp pcp = Pcp::Grant;
    NatPmp natPmp = NatPmp::Grant;
    std::uint8_t result = 0; // for Pcp::Result and NatPmp::Result
    std::uint16_t grantedPort = 113;
    std::uint32_t lifetime = 3600;
    std::optional<std::uint32_t> lifetime6; // for PCP requests from IPv6, where it differs
    std::uint32_t epoch = 0x1234;           // at the start
    // The router restarted: its epoch starts again from this.
    void restart(std::uint32_t epochThen = 0);
    std::uint32_t epochNow() const;
    std::array<std::uint8_t, 4> external{11, 0, 113, 1};
    void setExternal(const QString &dotted);

    QList<QByteArray> pcpRequests;
    QList<QByteArray> natPmpRequests;
    // The source address of each PCP request, as text.
    QStringList pcpSources;

    // The router's word that it restarted, as it multicasts it, sent to
    // this loopback port from the gateway's address or another.
    static QByteArray pcpAnnouncement(std::uint32_t epoch);
    static QByteArray natPmpAnnouncement(std::uint32_t epoch);
    // A loopback UDP port free a moment ago.
    static std::uint16_t freeUdpPort();
    // The last PCP answer once more, to whoever it went to, as a router that
    // resends might; sent when the caller says, so that a test can pick the
    // moment.
    void repeatLastPcpAnswer();
    // From an IPv4 or IPv6 address (an IPv6 one link-local on lo when
    // scopeId is given), to that port on loopback of the same family.
    static void sendTo(std::uint16_t port, const QByteArray &datagram, const char *fromAddress = "127.0.0.1",
                       unsigned scopeId = 0);

private:
    void onReadable(int fd);
    void reply(const QByteArray &message, int fd, const sockaddr_storage &to, bool fromStranger = false);
    QByteArray pcpReply(const QByteArray &request) const;
    QByteArray natPmpReply(const QByteArray &request) const;

    int m_fd = -1;
    int m_fd6 = -1;
    int m_stranger = -1;
    std::uint16_t m_port = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QSocketNotifier> m_notifier6;
    QElapsedTimer m_started;
    QByteArray m_lastPcpAnswer;
    int m_lastPcpFd = -1;
    sockaddr_storage m_lastPcpAsker{};
};

} // namespace tolvane::test
