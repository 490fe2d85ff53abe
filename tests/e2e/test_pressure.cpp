// The real binary under attack from outside: floods from many addresses at a
// small descriptor limit, and registry files built to cost it time or memory.

#include "held_descriptors.h"
#include "loopback_client.h"
#include "test_main.h"
#include "tolvane_process.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <vector>

using namespace tolvane::test;
using Mode = TolvaneProcess::Mode;

namespace {

const QString UserName = QStringLiteral("e2e-user");
const QByteArray Query6191 = "6191, 23\r\n";
const QByteArray Accepted = "6191, 23 : USERID : WIN95 : e2e-user\r\n";
const QStringList FewDescriptors{"prlimit", "--nofile=128:128", "--"};
constexpr int FloodAddresses = 1000;
// Slow clients connect before the flood and send their query this long after it.
constexpr int SlowWaitMs = 1000;
// The hostile registry files: with the lines before them, under the
// reader's 16 MiB limit.
constexpr qint64 HostileBytes = 16000000;

// The binary under a shell that first appends to its registry file (the
// one that fixes the user name) a file built to hurt by the benchmark's
// writer of them; the shell execs it, so the pid stays the binary's.
struct WithHostileRegistry {
    QTemporaryDir folder;
    QString path = folder.filePath("hostile.reg");

    // KIND and BYTES as bench/hostile_registry.py takes them; empty when
    // the file could not be written.
    QStringList wrapper(const QString &kind, qint64 bytes)
    {
        if (QProcess::execute("python3", {TOLVANE_HOSTILE_REGISTRY, kind, QString::number(bytes), path}) != 0)
            return {};
        // A binary built with AddressSanitizer holds up to 256 MiB of freed
        // memory in quarantine, which is not the program's own: a small one
        // keeps the peak the program's (the setting means nothing elsewhere).
        return {"sh", "-c",
                "cat \"$1\" >>\"$XDG_CONFIG_HOME/tolvane/registry.reg\" && shift"
                " && ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16\" exec \"$@\"",
                "sh", path};
    }
};

// A field of the process's status ("VmHWM:", "SigCgt:"), as written there.
QByteArray statusField(qint64 pid, const QByteArray &name)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed();
    return {};
}

// The largest resident size the process reached, in KiB (0 when unknown).
long peakResidentKib(qint64 pid)
{
    return statusField(pid, "VmHWM:").split(' ').first().toLong();
}

// Whether the process catches `signal` (its handler is installed).
bool catches(qint64 pid, int signal)
{
    return (statusField(pid, "SigCgt:").toULongLong(nullptr, 16) >> (signal - 1)) & 1;
}

// Slow clients that connected before a flood, each sends its query once
// the wait is over; how many got the named reply.
int answeredAfterTheWait(const std::vector<int> &slow)
{
    processEventsFor(SlowWaitMs);
    for (const int fd : slow)
        sendAll(fd, Query6191);
    int answered = 0;
    for (const int fd : slow)
        answered += readUntilClosed(fd).data == Accepted ? 1 : 0;
    return answered;
}

} // namespace

namespace tolvane::test {

class PressureTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariable("TOLVANE_BINARY").isEmpty(), "TOLVANE_BINARY names the binary under test");
        QVERIFY2(portIsFree(), "port 113 of the test namespace is free");
        QVERIFY(localPrefixRoute("2001:db8:1::/48") && localPrefixRoute("2001:db8:2::/48"));
    }

    // A thousand silent connections, each from its own address, hold about
    // one slot an address, as each slow client does: the network the flood
    // shares (its /64, or its /48 when it is spread over 256 /64s of it) is
    // the one source that yields, and the slow clients of another network
    // are all answered.
    void floodFromOneNetwork_data()
    {
        QTest::addColumn<int>("descriptors");
        QTest::addColumn<bool>("spread"); // else the flood and the slow clients each of one /64
        QTest::newRow("one /64, the slow clients from another") << 128 << false;
        QTest::newRow("256 /64s of one /48, at 256 descriptors; the slow clients from /64s of another /48")
            << 256 << true;
    }
    void floodFromOneNetwork()
    {
        QFETCH(int, descriptors);
        QFETCH(bool, spread);
        const QString limit = QStringLiteral("--nofile=%1:%1").arg(descriptors);
        TolvaneProcess tolvane(Mode::Headless, UserName, {"prlimit", limit, "--"});
        QVERIFY(tolvane.waitUntilListening());
        HeldDescriptors held;
        std::vector<int> slow;
        for (int n = 1; n <= 20; ++n) {
            const QString address = QString(spread ? "2001:db8:2:%1::1" : "2001:db8:2::%1").arg(n, 0, 16);
            slow.push_back(held.keep(connectLoopbackFrom(qPrintable(address), 113)));
        }
        QVERIFY(std::count(slow.begin(), slow.end(), -1) == 0);
        for (int n = 0; n < FloodAddresses; ++n) {
            const QString address = spread ? QString("2001:db8:1:%1::%2").arg(n % 256, 0, 16).arg(n / 256 + 1)
                                           : QString("2001:db8:1::%1").arg(n + 1, 0, 16);
            QVERIFY2(held.keep(connectLoopbackFrom(qPrintable(address), 113)) >= 0, qPrintable(address));
        }
        QCOMPARE(answeredAfterTheWait(slow), int(slow.size()));
    }

    // With only peers answered, a thousand strangers' addresses cannot push
    // out the queries of a server this machine is connected to.
    void strangersAgainstAPeer()
    {
        HeldDescriptors held;
        std::uint16_t serverPort = 0;
        const int server = held.keep(holdPort(0, Loopback::IPv4, &serverPort));
        QVERIFY(server >= 0);
        // This machine connects to the server at 127.0.0.9, as a user's IRC client does.
        QVERIFY(held.keep(connectBetween("127.0.0.1", "127.0.0.9", serverPort)) >= 0);
        TolvaneProcess tolvane(Mode::Headless, UserName, FewDescriptors, {"--peers-only"});
        QVERIFY(tolvane.waitUntilListening());
        std::vector<int> slow;
        for (int n = 0; n < 5; ++n)
            slow.push_back(held.keep(connectLoopbackFrom("127.0.0.9", 113)));
        QVERIFY(std::count(slow.begin(), slow.end(), -1) == 0);
        for (int n = 0; n < FloodAddresses; ++n) {
            const QString stranger = QString("127.1.%1.%2").arg(n / 250).arg(n % 250 + 1);
            QVERIFY(held.keep(connectLoopbackFrom(qPrintable(stranger), 113)) >= 0);
        }
        QCOMPARE(answeredAfterTheWait(slow), int(slow.size()));
    }

    // Whatever the file holds, the process stays small: at most 100,000
    // keys and values are built, and no index of its lines is kept. (How
    // fast it is read is the benchmark's to say.)
    void registryFilesBuiltToHurt_data()
    {
        QTest::addColumn<QString>("kind"); // of bench/hostile_registry.py
        QTest::newRow("a deep key, then values") << "deep-values";
        QTest::newRow("distinct keys, 500 levels each") << "deep-keys";
        QTest::newRow("one key line of one-character levels") << "short-levels";
        QTest::newRow("blank lines") << "blank";
    }
    void registryFilesBuiltToHurt()
    {
        QFETCH(QString, kind);
        WithHostileRegistry registry;
        const QStringList wrapper = registry.wrapper(kind, HostileBytes);
        QVERIFY(!wrapper.isEmpty());
        TolvaneProcess tolvane(Mode::Headless, UserName, wrapper);
        QVERIFY(tolvane.waitUntilListening(30000));
        QCOMPARE(Query(Query6191), Accepted); // the name from the lines before
        const long peakKib = peakResidentKib(tolvane.pid());
        QVERIFY2(peakKib > 0 && peakKib < 256 * 1024, qPrintable(QString("peak resident KiB: %1").arg(peakKib)));
        ::kill(pid_t(tolvane.pid()), SIGTERM);
        QVERIFY(tolvane.waitForExit());
        QCOMPARE(tolvane.exitCode(), 0);
    }

    // The signal comes as soon as the binary catches it, while it starts and
    // reads the file: the program ends within a second all the same, as it
    // does on any shutdown signal, however the file's lines fall.
    void shutdownSignalWhileTheRegistryIsRead_data()
    {
        QTest::addColumn<QString>("kind"); // of bench/hostile_registry.py
        QTest::newRow("a deep key, then values") << "deep-values";
        QTest::newRow("one key line of one-character levels") << "short-levels";
    }
    void shutdownSignalWhileTheRegistryIsRead()
    {
        QFETCH(QString, kind);
        WithHostileRegistry registry;
        const QString binary = QFileInfo(qEnvironmentVariable("TOLVANE_BINARY")).canonicalFilePath();
        const QStringList wrapper = registry.wrapper(kind, HostileBytes);
        QVERIFY(!wrapper.isEmpty());
        TolvaneProcess tolvane(Mode::Headless, UserName, wrapper);
        // Once the shell has made way for the binary, which catches the
        // signals first thing and reads the file soon after.
        const QString exe = QStringLiteral("/proc/%1/exe").arg(tolvane.pid());
        QVERIFY(waitFor(
            [&] { return QFileInfo(exe).canonicalFilePath() == binary && catches(tolvane.pid(), SIGTERM); },
            10000));
        QVERIFY(portIsFree());
        ::kill(pid_t(tolvane.pid()), SIGTERM);
        QVERIFY2(tolvane.waitForExit(1000), "still running a second after SIGTERM");
        QVERIFY(tolvane.exitedNormally());
        QCOMPARE(tolvane.exitCode(), 0);
        QVERIFY(portIsFree());
    }
};

TOLVANE_TEST_CLASS(PressureTest)

} // namespace tolvane::test
#include "test_pressure.moc"
