#pragma once
// The outside machines that query Tolvane: a second network namespace
// beside the test's own, joined to it by a veth pair. The test's own
// namespace, where Tolvane runs, has the home addresses on its end; the
// client's end has several addresses, so that one outside machine can stand
// for several. Sockets are made inside the client namespace by this process,
// so a test drives both sides itself. A second veth pair joins the two as
// well, with the same link-local addresses as the first: fe80::113:1 at
// home, fe80::113:2 outside, on each link.

#include <QProcess>
#include <QString>

#include <array>
#include <cstdint>
#include <utility>

namespace tolvane::test {

inline const QString HomeIPv4 = QStringLiteral("10.113.0.1");
inline const QString HomeIPv6 = QStringLiteral("fd13:113::1");
// The client's addresses: 10.113.0.2 .. 10.113.0.9 and fd13:113::2 .. ::9.
QString clientIPv4(int host);
QString clientIPv6(int host);
inline const QString HomeLinkLocal = QStringLiteral("fe80::113:1");
inline const QString ClientLinkLocal = QStringLiteral("fe80::113:2");

class ClientNamespace {
public:
    ClientNamespace();
    ~ClientNamespace();
    ClientNamespace(const ClientNamespace &) = delete;
    ClientNamespace &operator=(const ClientNamespace &) = delete;

    // Why it could not be made; empty once it stands.
    const QString &error() const { return m_error; }

    // A blocking TCP socket of the family, made inside the client namespace;
    // -1 on failure.
    int socketInside(int family) const;
    // The interface index of link 1 or 2 at home, and inside the client
    // namespace: the scope of a link-local address ("fe80::113:2%7").
    unsigned homeInterface(int link) const;
    unsigned clientInterface(int link) const;

private:
    bool run(const QStringList &command);

    QProcess m_holder; // keeps the namespace alive
    // Each veth pair's (home end, client end) names: link 1, then link 2.
    std::array<std::pair<QString, QString>, 2> m_links;
    int m_clientNamespace = -1;
    int m_homeNamespace = -1;
    QString m_error;
};

// Binds a TCP socket to `source` (empty: any address) and connects it to
// target:port, blocking, with reads and writes timing out after 5 s. An
// IPv6 address may carry its scope as an interface index after a '%'.
bool connectTcp(int fd, const QString &source, const QString &target, std::uint16_t port);
// Binds a TCP socket to address:port (either family) and listens.
bool listenTcp(int fd, const QString &address, std::uint16_t port);
// The local port of a bound socket.
std::uint16_t LocalPort(int fd);
// One query on a connected socket: sends the line, reads until the peer
// closes (at most 5 s).
QByteArray exchange(int fd, const QByteArray &line);

} // namespace tolvane::test
