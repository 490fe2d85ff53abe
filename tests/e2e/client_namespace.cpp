/*
 * Builds a network namespace kept alive by a sleeping child, joins it to the process's own with
 * two veth pairs, and makes sockets on the far side for one test process to drive. The constructor
 * does the building by running ip and nsenter, stops at the first failed step and leaves the
 * reason in m_error. Its last step opens a descriptor on each namespace, which socketInside and
 * clientInterface need to enter the client's and come back. The free functions work on plain
 * descriptors and know nothing of namespaces.
 */
#include "client_namespace.h"

#include "loopback_client.h"
#include "tolvane_process.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tolvane::test {
namespace {

// A veth pair's names carry this run's process id and a count, so that
// neither another run's pair nor one of ours that the kernel is still
// tearing down stands in the way (a link name holds at most 15 characters).
QString linkName(QChar end, int pair)
{
    // For pair 1 of process 12345 the home end is tvh12345n1, 10 characters. A seven-digit process
    // id leaves four digits for the count.
    return QStringLiteral("tv%1%2n%3").arg(end).arg(QCoreApplication::applicationPid()).arg(pair);
}
constexpr int FirstClientHost = 2;
constexpr int LastClientHost = 9;

// Either family's socket address from its text; family 0 when it is neither.
sockaddr_storage socketAddress(const QString &text, std::uint16_t port, socklen_t &size)
{
    sockaddr_storage storage{};
    // Without a '%' percent is -1 and left(-1) keeps the whole text; "fe80::113:2%7" splits into
    // the address and scope 7. The scope must be a number, as toUInt turns an interface name into
    // 0.
    const qsizetype percent = text.indexOf(u'%');
    const QByteArray bytes = text.left(percent).toLatin1();
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    if (::inet_pton(AF_INET, bytes.constData(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, bytes.constData(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        if (percent >= 0)
            v6->sin6_scope_id = text.mid(percent + 1).toUInt();
        size = sizeof *v6;
    }
    return storage;
}

// The namespace's inode, 0 while it cannot be read. (Its link's target,
// "net:[N]", is no path: QFile would resolve it against each process's own
// folder, and two processes in one namespace would seem apart.)
ino_t networkNamespaceOf(const QString &process)
{
    struct stat status {};
    return ::stat(qPrintable(QStringLiteral("/proc/%1/ns/net").arg(process)), &status) == 0 ? status.st_ino : 0;
}

} // namespace

QString clientIPv4(int host)
{
    return QStringLiteral("10.113.0.%1").arg(host);
}

QString clientIPv6(int host)
{
    // The host is written in decimal but read as hexadecimal, which agree up to 9: host 10 would
    // become ::10, that is 16.
    return QStringLiteral("fd13:113::%1").arg(host);
}

ClientNamespace::ClientNamespace()
{
    // unshare replaces itself with sleep without forking, so the process id read below stays that
    // of the process in the new namespace.
    m_holder.start(QStringLiteral("unshare"), {"-n", "sleep", "infinity"});
    if (!m_holder.waitForStarted()) {
        m_error = QStringLiteral("unshare did not start");
        return;
    }
    const QString pid = QString::number(m_holder.processId());
    const ino_t own = networkNamespaceOf(QStringLiteral("self"));
    // Until unshare has made it, the holder is in this namespace (or its link
    // cannot be read yet).
    const auto madeItsOwn = [&] {
        const ino_t theirs = networkNamespaceOf(pid);
        return theirs != 0 && theirs != own;
    };
    // The wait also ends when the holder exits, as it does where unshare is not permitted, so that
    // failure shows at once and not after the timeout.
    if (!waitFor([&] { return m_holder.state() != QProcess::Running || madeItsOwn(); }) ||
        m_holder.state() != QProcess::Running) {
        m_error =
            QStringLiteral("unshare -n made no namespace: ") + QString::fromLocal8Bit(m_holder.readAllStandardError());
        return;
    }
    static int pairsMade = 0;
    for (auto &[home, outside] : m_links) {
        const int pair = ++pairsMade;
        home = linkName('h', pair);
        outside = linkName('c', pair);
    }
    // Named references, not a structured binding: a lambda below takes them.
    const QString &homeLink = m_links[0].first;
    const QString &clientLink = m_links[0].second;
    const QString &secondHomeLink = m_links[1].first;
    const QString &secondClientLink = m_links[1].second;
    const QString inside = QStringLiteral("--net=/proc/%1/ns/net").arg(pid);
    const QStringList client{"nsenter", inside, "ip"};
    // The chain stops at the first failure, which keeps that command's message in m_error. nodad
    // skips duplicate address detection, during which an IPv6 address cannot yet be bound.
    bool made = run({"ip", "link", "add", homeLink, "type", "veth", "peer", "name", clientLink, "netns", pid}) &&
                run({"ip", "addr", "add", HomeIPv4 + "/24", "dev", homeLink}) &&
                run({"ip", "-6", "addr", "add", HomeIPv6 + "/64", "dev", homeLink, "nodad"}) &&
                run({"ip", "link", "set", homeLink, "up"}) && run(client + QStringList{"link", "set", "lo", "up"});
    for (int host = FirstClientHost; made && host <= LastClientHost; ++host)
        made = run(client + QStringList{"addr", "add", clientIPv4(host) + "/24", "dev", clientLink}) &&
               run(client + QStringList{"-6", "addr", "add", clientIPv6(host) + "/64", "dev", clientLink, "nodad"});
    made = made && run(client + QStringList{"link", "set", clientLink, "up"}) &&
           run({"ip", "link", "add", secondHomeLink, "type", "veth", "peer", "name", secondClientLink, "netns", pid});
    // Both links carry the same two addresses, so only the interface index after the '%' tells
    // which link is meant.
    for (const auto &[home, outside] : m_links)
        made = made && run({"ip", "-6", "addr", "add", HomeLinkLocal + "/64", "dev", home, "nodad"}) &&
               run({"ip", "link", "set", home, "up"}) &&
               run(client + QStringList{"-6", "addr", "add", ClientLinkLocal + "/64", "dev", outside, "nodad"}) &&
               run(client + QStringList{"link", "set", outside, "up"});
    if (!made)
        return;
    // /sys shows the machine's own links, not this namespace's: ask ip.
    if (!waitFor([&] {
            // LOWER_UP means carrier, which a veth end has only while its peer is up too, so
            // looking at the home ends covers both sides.
            QByteArray first;
            QByteArray second;
            return runTool(QStringLiteral("ip"), {"-o", "link", "show", "dev", homeLink}, &first) &&
                   runTool(QStringLiteral("ip"), {"-o", "link", "show", "dev", secondHomeLink}, &second) &&
                   first.contains("LOWER_UP") && second.contains("LOWER_UP");
        })) {
        m_error = QStringLiteral("the veth pair did not come up");
        return;
    }
    m_clientNamespace = ::open(qPrintable(QStringLiteral("/proc/%1/ns/net").arg(pid)), O_RDONLY | O_CLOEXEC);
    m_homeNamespace = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_clientNamespace < 0 || m_homeNamespace < 0)
        m_error = QStringLiteral("cannot open the namespaces: ") + QString::fromLocal8Bit(std::strerror(errno));
}

ClientNamespace::~ClientNamespace()
{
    if (m_clientNamespace >= 0)
        ::close(m_clientNamespace);
    if (m_homeNamespace >= 0)
        ::close(m_homeNamespace);
    // With the child and the descriptors gone, and no socket left inside, the kernel drops the
    // namespace and its veth ends, and each home end goes with its peer; no ip link del is needed.
    if (m_holder.state() != QProcess::NotRunning) {
        m_holder.kill();
        m_holder.waitForFinished(5000);
    }
}

bool ClientNamespace::run(const QStringList &command)
{
    QProcess tool;
    tool.start(command.first(), command.mid(1));
    if (tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0)
        return true;
    m_error = command.join(' ') + ": " + QString::fromLocal8Bit(tool.readAllStandardError());
    return false;
}

int ClientNamespace::socketInside(int family) const
{
    // A socket stays in the namespace it was made in; only this thread
    // enters the client's, and only for the call.
    if (::setns(m_clientNamespace, CLONE_NEWNET) != 0)
        return -1;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The way back comes before fd is looked at, so a failed socket() also leaves the thread at
    // home. Staying in the client namespace would put every later socket of this thread on the
    // wrong side, hence the abort.
    if (::setns(m_homeNamespace, CLONE_NEWNET) != 0)
        qFatal("cannot return to the test's own network namespace");
    return fd;
}

unsigned ClientNamespace::homeInterface(int link) const
{
    return ::if_nametoindex(qPrintable(m_links[link == 1 ? 0 : 1].first));
}

unsigned ClientNamespace::clientInterface(int link) const
{
    if (::setns(m_clientNamespace, CLONE_NEWNET) != 0)
        return 0;
    // Interface indexes belong to a namespace, so the name is looked up inside the client's; 0
    // stands for failure, as no interface has that index.
    const unsigned index = ::if_nametoindex(qPrintable(m_links[link == 1 ? 0 : 1].second));
    if (::setns(m_homeNamespace, CLONE_NEWNET) != 0)
        qFatal("cannot return to the test's own network namespace");
    return index;
}

bool connectTcp(int fd, const QString &source, const QString &target, std::uint16_t port)
{
    // On Linux the send timeout also bounds connect, and the receive timeout is what ends exchange
    // when the peer stays silent. fd stays open on failure, for the caller to close.
    const timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    socklen_t size = 0;
    if (!source.isEmpty()) {
        const sockaddr_storage from = socketAddress(source, 0, size);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&from), size) != 0)
            return false;
    }
    const sockaddr_storage to = socketAddress(target, port, size);
    return ::connect(fd, reinterpret_cast<const sockaddr *>(&to), size) == 0;
}

bool listenTcp(int fd, const QString &address, std::uint16_t port)
{
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t size = 0;
    const sockaddr_storage at = socketAddress(address, port, size);
    return ::bind(fd, reinterpret_cast<const sockaddr *>(&at), size) == 0 && ::listen(fd, SOMAXCONN) == 0;
}

std::uint16_t LocalPort(int fd)
{
    // Zeroed, so that a failed getsockname leaves family and port 0 and the result is 0.
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &size);
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in *>(&storage)->sin_port);
}

QByteArray exchange(int fd, const QByteArray &line)
{
    // MSG_NOSIGNAL turns a peer that has gone into an error here, where SIGPIPE would end the test
    // process. A failed or short send gives an empty reply.
    if (::send(fd, line.constData(), std::size_t(line.size()), MSG_NOSIGNAL) != line.size())
        return {};
    QByteArray reply;
    char buffer[1024];
    ssize_t received;
    // End of stream, an error and a timeout all end the loop, and what came before is still
    // returned.
    while ((received = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        reply.append(buffer, received);
    return reply;
}

} // namespace tolvane::test
