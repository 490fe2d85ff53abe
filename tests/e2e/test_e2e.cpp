// The real binary, end to end: port 113 in a private network namespace,
// the windows in a real X server with a window manager.

#include "loopback_client.h"
#include "test_main.h"
#include "tolvane_process.h"

#include "app/form1.h"
#include "net/descriptor_limit.h"
#include "net/socket.h"

#include <QGuiApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <unistd.h>

using namespace app;

using namespace tolvane::test;
using Mode = TolvaneProcess::Mode;

Q_DECLARE_METATYPE(tolvane::test::Loopback)

namespace {

const QString UserName = QStringLiteral("e2e-user");
const QByteArray Accepted = "6191, 23 : USERID : WIN95 : e2e-user\r\n";

// EADDRINUSE in the words of the locale the binary runs in, which is ours.
QString addressInUse()
{
    return QString::fromLocal8Bit(std::strerror(EADDRINUSE));
}

// The binary under test copied into `folder`, which anyone may enter, so
// that another user can run the copy; empty when it could not be copied.
QString copyForAnotherUser(const QTemporaryDir &folder)
{
    QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                             | QFileDevice::ReadOther | QFileDevice::ExeOther);
    const QString copy = folder.filePath("tolvane");
    return QFile::copy(qEnvironmentVariable("TOLVANE_BINARY"), copy) ? copy : QString();
}

// That copy run as the user nobody.
std::unique_ptr<TolvaneProcess> runAsNobody(const QString &copy, Mode mode)
{
    const QString binary = qEnvironmentVariable("TOLVANE_BINARY");
    qputenv("TOLVANE_BINARY", copy.toLocal8Bit());
    auto process = std::make_unique<TolvaneProcess>(
        mode, UserName, QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    qputenv("TOLVANE_BINARY", binary.toLocal8Bit());
    return process;
}

} // namespace

namespace tolvane::test {

class EndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariable("TOLVANE_BINARY").isEmpty(), "TOLVANE_BINARY names the binary under test");
        QVERIFY2(portIsFree(), "port 113 of the test namespace is free");
        net::raiseDescriptorLimit(8192); // a thousand clients and more
    }

    // The window shows the name, "0" hits and the address as soon as it is
    // mapped, and a query made at once is answered; afterwards the window
    // shows the query's ports and one hit, as a window with those captions
    // is drawn.
    void windowShowsTheLastQuery()
    {
        TolvaneProcess tolvane(Mode::Windowed, UserName);
        const QString window = waitForVisibleWindow("^Tolvane$");
        QVERIFY(!window.isEmpty());
        QCOMPARE(Query("6191, 23\r\n"), Accepted);

        const QStringList differing = fieldsNotShown(window, {{ident::DisplayField::UserName, UserName},
                                                              {ident::DisplayField::OurPort, "6191"},
                                                              {ident::DisplayField::TheirPort, "23"},
                                                              {ident::DisplayField::FromAddress, "Coming Soon"},
                                                              {ident::DisplayField::LocalAddress, net::localIPv4Address()},
                                                              {ident::DisplayField::Hits, "1"}});
        QVERIFY2(differing.isEmpty(), qPrintable(differing.join(", ") + " not as the expected captions show"));
    }

    // Every way of ending the program ends it the same way: exit status 0,
    // and port 113 is free again.
    void endingTheProgram_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Leave Tolvane") << "leave";
        QTest::newRow("the window manager closes the window") << "close";
        QTest::newRow("SIGTERM") << "TERM";
        QTest::newRow("SIGINT") << "INT";
        QTest::newRow("SIGHUP") << "HUP";
    }
    void endingTheProgram()
    {
        QFETCH(QString, how);
        TolvaneProcess tolvane(Mode::Windowed, UserName);
        const QString window = waitForVisibleWindow("^Tolvane$");
        QVERIFY(!window.isEmpty());
        QVERIFY(!portIsFree());
        const int idle = connectLoopback(113); // an open slot must not hold up the end
        QVERIFY(idle >= 0);

        if (how == "leave") {
            const QRect button = controlGeometry("Command1");
            clickAt(window, button.center().x(), button.center().y());
        } else if (how == "close") {
            QVERIFY(runTool("wmctrl", {"-i", "-c", window}));
        } else {
            const int signal = how == "TERM" ? SIGTERM : how == "INT" ? SIGINT : SIGHUP;
            ::kill(pid_t(tolvane.pid()), signal);
        }
        QVERIFY(tolvane.waitForExit(5000));
        QVERIFY(tolvane.exitedNormally());
        QCOMPARE(tolvane.exitCode(), 0);
        QVERIFY(portIsFree());
        const ReadResult slot = readUntilClosed(idle, 2000);
        QVERIFY(slot.closed || slot.reset);
        ::close(idle);
    }

    // The length rule and the user-id bounds hold in the real binary: lines
    // that would read as queries get the error reply once they reach 1,000
    // characters without an LF, and the reply carries one line of at most
    // 512 octets of user id, whatever the registry holds.
    void repliesStayWellFormed_data()
    {
        QTest::addColumn<QString>("userName");
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QByteArray>("reply");
        const QByteArray refused = " : ERROR : INVALID-PORT\r\n";
        const QByteArray blanks996 = "1, 2" + QByteArray(996, ' ');
        const QByteArray letters992 = "6191, 23" + QByteArray(992, 'z');
        const QByteArray blanks991 = "6191, 23" + QByteArray(991, ' ');
        QTest::newRow("1000 characters, then LF") << UserName << blanks996 + "\n" << blanks996 + refused;
        QTest::newRow("1000 characters, no line end") << UserName << letters992 << letters992 + refused;
        QTest::newRow("999 characters, then CR LF") << UserName << blanks991 + "\r\n" << blanks991 + refused;
        QTest::newRow("a name with CR LF inside")
            << "evil\r\nINJECTED LINE" << QByteArray("6191, 23\r\n") << QByteArray("6191, 23 : USERID : WIN95 : evil\r\n");
        QTest::newRow("a name of 40,000 characters")
            << QString(40000, u'n') << QByteArray("6191, 23\r\n")
            << "6191, 23 : USERID : WIN95 : " + QByteArray(512, 'n') + "\r\n";
    }
    void repliesStayWellFormed()
    {
        QFETCH(QString, userName);
        QFETCH(QByteArray, query);
        QFETCH(QByteArray, reply);
        TolvaneProcess tolvane(Mode::Headless, userName);
        QVERIFY(tolvane.waitUntilListening());
        QCOMPARE(Query(query), reply);
    }

    // A registry file holding one key of 200,000 levels is read, that line
    // reported and skipped, and the program serves the name from the lines
    // before it. The stack is smaller than the default, so that recursion
    // over the file's depth would show at this depth in any build.
    void keyOfTwoHundredThousandLevels()
    {
        QTemporaryDir folder;
        QFile deep(folder.filePath("deep.reg"));
        QVERIFY(deep.open(QIODevice::WriteOnly));
        deep.write("[HKEY_LOCAL_MACHINE" + QByteArray("\\a").repeated(200000) + "]\r\n\"username\"=\"deep\"\r\n");
        deep.close();
        // Appended to the file that fixes the user name: its line 5 onwards.
        const QString appendThenRun = "cat \"$1\" >>\"$XDG_CONFIG_HOME/tolvane/registry.reg\" && shift"
                                      " && exec prlimit --stack=1048576 -- \"$@\"";
        TolvaneProcess tolvane(Mode::Headless, UserName, {"sh", "-c", appendThenRun, "sh", deep.fileName()});
        QVERIFY(tolvane.waitUntilListening());
        QCOMPARE(Query("6191, 23\r\n"), Accepted);
        ::kill(pid_t(tolvane.pid()), SIGTERM);
        QVERIFY(tolvane.waitForExit());
        QVERIFY(tolvane.exitedNormally());
        QCOMPARE(tolvane.exitCode(), 0);
        const QString errors = tolvane.standardError();
        const QRegularExpression reported("^tolvane: [^\n]*/tolvane/registry\\.reg:5: the key path is more than 512 levels"
                                          " deep; key line and its values skipped\n",
                                          QRegularExpression::MultilineOption);
        QVERIFY2(reported.match(errors).hasMatch(),
                 qPrintable(errors.left(2000)));
    }

    void secondCopyExitsWithTheReason()
    {
        TolvaneProcess first(Mode::Headless, UserName);
        QVERIFY(first.waitUntilListening());
        TolvaneProcess second(Mode::Headless, UserName);
        QVERIFY(second.waitForExit(10000));
        QCOMPARE(second.exitCode(), 1);
        const QString message = second.standardError();
        QVERIFY2(message.contains("port 113"), qPrintable(message));
        QVERIFY2(message.contains(addressInUse()), qPrintable(message));
        // Only the remedy that fits: the port is held, so no capability helps.
        QVERIFY2(message.contains("Another server holds the port"), qPrintable(message));
        QVERIFY2(message.contains("\n    sudo ss -ltnp 'sport = :113'"), qPrintable(message));
        QVERIFY2(!message.contains("setcap"), qPrintable(message));
        QCOMPARE(Query("1, 2\r\n"), QByteArray("1, 2 : USERID : WIN95 : e2e-user\r\n")); // the first one serves on
    }

    // A user without the capability to bind port 113 is told how to grant
    // it to this binary, and nothing about another server.
    void unprivilegedCopyIsToldOfTheCapability()
    {
        if (::geteuid() != 0)
            QSKIP("running as another user needs root");
        QTemporaryDir folder;
        const QString copy = copyForAnotherUser(folder);
        QVERIFY(!copy.isEmpty());
        const std::unique_ptr<TolvaneProcess> tolvane = runAsNobody(copy, Mode::Headless);
        QVERIFY(tolvane->waitForExit());
        QCOMPARE(tolvane->exitCode(), 1);
        const QString message = tolvane->standardError();
        QVERIFY2(message.contains("\n    sudo setcap cap_net_bind_service=+ep " + copy + "\n"), qPrintable(message));
        for (const char *otherRemedy : {"another", "stop", "sudo ss"})
            QVERIFY2(!message.contains(otherRemedy, Qt::CaseInsensitive), qPrintable(message));
    }

    // Port 113 is served on IPv6 and IPv4 at once.
    void bothFamiliesAreServed()
    {
        TolvaneProcess tolvane(Mode::Headless, UserName);
        QVERIFY(tolvane.waitUntilListening());
        QCOMPARE(Query("6191, 23\r\n", 5000, Loopback::IPv6), Accepted);
        QCOMPARE(Query("6191, 23\r\n", 5000, Loopback::IPv4), Accepted);
    }

    // Another server holding port 113 on either family keeps Tolvane from
    // starting, with the message and status 1.
    void portHeldOnEitherFamily_data()
    {
        QTest::addColumn<Loopback>("family");
        QTest::newRow("[::]:113, IPv6 only") << Loopback::IPv6;
        QTest::newRow("0.0.0.0:113") << Loopback::IPv4;
    }
    void portHeldOnEitherFamily()
    {
        QFETCH(Loopback, family);
        const int holder = holdPort(113, family);
        QVERIFY(holder >= 0);

        TolvaneProcess tolvane(Mode::Headless, UserName);
        QVERIFY(tolvane.waitForExit());
        ::close(holder);
        QCOMPARE(tolvane.exitCode(), 1);
        const QString message = tolvane.standardError();
        QVERIFY2(message.contains("port 113") && message.contains(addressInUse()), qPrintable(message));
    }

    // Run as a user would run the installed binary, with the file capability
    // to bind port 113: once the window is shown the process holds no
    // capability, cannot regain one, and serves the port.
    void noCapabilityOutlivesTheBind()
    {
        if (::geteuid() != 0)
            QSKIP("granting a file capability and running as another user needs root");
        QTemporaryDir folder;
        const QString copy = copyForAnotherUser(folder);
        QVERIFY(!copy.isEmpty());
        QVERIFY(runTool("setcap", {"cap_net_bind_service=+ep", copy}));

        const std::unique_ptr<TolvaneProcess> process = runAsNobody(copy, Mode::Windowed);
        TolvaneProcess &tolvane = *process;
        QVERIFY2(!waitForVisibleWindow("^Tolvane$").isEmpty(), qPrintable(tolvane.standardError()));
        QCOMPARE(Query("6191, 23\r\n"), Accepted);

        QFile status(QStringLiteral("/proc/%1/status").arg(tolvane.pid()));
        QVERIFY(status.open(QIODevice::ReadOnly));
        const QString text = QString::fromLatin1(status.readAll());
        for (const char *set : {"CapPrm", "CapEff", "CapAmb", "CapInh"})
            QVERIFY2(text.contains(QStringLiteral("%1:\t0000000000000000").arg(set)), qPrintable(text));
        QVERIFY2(text.contains("NoNewPrivs:\t1"), qPrintable(text));
        // Dumpable again: its /proc files belong to the user, not to root.
        QCOMPARE(QFileInfo(status.fileName()).ownerId(), uint(65534));
    }

    // --help and --version (-h, -V) answer alone, the session manager's
    // restore option is accepted and ignored, and a refusal is one line
    // that names the argument out of place and points to --help.
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status"); // -1: it runs and serves
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("errors"); // the whole of stderr
        const QString usage = "Usage: tolvane [--map-port] [--peers-only | --answer-everyone]\n";
        const QString tryHelp = "; try 'tolvane --help'\n";
        QTest::newRow("none") << QStringList{} << -1 << "" << "";
        QTest::newRow("--version") << QStringList{"--version"} << 0 << "Tolvane 1.00\n" << "";
        QTest::newRow("-V") << QStringList{"-V"} << 0 << "Tolvane 1.00\n" << "";
        QTest::newRow("--help") << QStringList{"--help"} << 0 << usage << "";
        QTest::newRow("-h") << QStringList{"-h"} << 0 << usage << "";
        QTest::newRow("-plugin x") << QStringList{"-plugin", "x"} << 2 << "" << "tolvane: unknown argument \"-plugin\"" + tryHelp;
        QTest::newRow("-platformpluginpath") << QStringList{"-platformpluginpath", "/tmp"} << 2 << ""
                                             << "tolvane: unknown argument \"-platformpluginpath\"" + tryHelp;
        QTest::newRow("--bogus") << QStringList{"--bogus"} << 2 << "" << "tolvane: unknown argument \"--bogus\"" + tryHelp;
        QTest::newRow("-v, not -V") << QStringList{"-v"} << 2 << "" << "tolvane: unknown argument \"-v\"" + tryHelp;
        QTest::newRow("-session, restoring a session") << QStringList{"-session", "10abcdef_123"} << -1 << "" << "";
        QTest::newRow("--help --version") << QStringList{"--help", "--version"} << 2 << ""
                                          << "tolvane: \"--version\" is out of place: --help stands alone" + tryHelp;
        QTest::newRow("-V -h") << QStringList{"-V", "-h"} << 2 << ""
                               << "tolvane: \"-h\" is out of place: -V stands alone" + tryHelp;
        QTest::newRow("-session ID -h") << QStringList{"-session", "10abcdef_123", "-h"} << 2 << ""
                                        << "tolvane: \"-h\" is out of place: it stands alone" + tryHelp;
        QTest::newRow("-session without its ID") << QStringList{"-session"} << 2 << ""
                                                 << "tolvane: -session wants a session ID" + tryHelp;
        QTest::newRow("--peers-only --answer-everyone")
            << QStringList{"--peers-only", "--answer-everyone"} << 2 << ""
            << "tolvane: --peers-only and --answer-everyone contradict each other" + tryHelp;
    }
    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, output);
        QFETCH(QString, errors);
        TolvaneProcess tolvane(Mode::Headless, UserName, {}, arguments);
        if (status < 0) {
            QVERIFY(tolvane.waitUntilListening());
            QCOMPARE(Query("6191, 23\r\n"), Accepted);
            ::kill(pid_t(tolvane.pid()), SIGTERM);
            QVERIFY(tolvane.waitForExit());
            QCOMPARE(tolvane.exitCode(), 0);
            return;
        }
        QVERIFY(tolvane.waitForExit());
        QCOMPARE(tolvane.exitCode(), status);
        const QString printed = tolvane.standardOutput();
        QVERIFY2(output.isEmpty() ? printed.isEmpty() : printed.startsWith(output), qPrintable(printed));
        QCOMPARE(tolvane.standardError(), errors);
        QVERIFY(portIsFree());
    }

    // A shutdown signal that comes during start-up is not lost: here one is
    // already pending, blocked, when the binary starts.
    void shutdownSignalDuringStartUp()
    {
        const QStringList pendingTerm{
            "python3", "-c",
            "import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM]); "
            "os.kill(os.getpid(), signal.SIGTERM); os.execv(sys.argv[1], sys.argv[1:])"};
        TolvaneProcess tolvane(Mode::Headless, UserName, pendingTerm);
        QVERIFY(tolvane.waitForExit(10000));
        QVERIFY(tolvane.exitedNormally());
        QCOMPARE(tolvane.exitCode(), 0);
        QVERIFY(portIsFree());
    }

    void headlessWithoutADisplay()
    {
        TolvaneProcess tolvane(Mode::Headless, UserName);
        QVERIFY(tolvane.waitUntilListening());
        QCOMPARE(Query("6191, 23\r\n"), Accepted);
        QVERIFY(waitForVisibleWindow("^Tolvane$", 500).isEmpty());
        ::kill(pid_t(tolvane.pid()), SIGTERM);
        QVERIFY(tolvane.waitForExit());
        QVERIFY2(tolvane.standardError().contains("offscreen"), "it says that it runs headless");
    }

    // The About window: shown from the question mark, with no frame and no
    // task-bar entry; hidden by a click; shown again; and it ends with the
    // program when the main window is closed.
    void aboutWindow()
    {
        TolvaneProcess tolvane(Mode::Windowed, UserName);
        const QString main = waitForVisibleWindow("^Tolvane$");
        QVERIFY(!main.isEmpty());
        const QRect picture = controlGeometry("Picture1");
        clickAt(main, picture.center().x(), picture.center().y());
        const QString about = waitForVisibleWindow("^About Tolvane$");
        QVERIFY(!about.isEmpty());
        QVERIFY2(windowProperty(about, "_NET_WM_STATE").contains("_NET_WM_STATE_SKIP_TASKBAR"),
                 qPrintable(windowProperty(about, "_NET_WM_STATE")));
        // Motif hints: flags, functions, decorations, ...; the decorations
        // field counts when flag 0x2 is set, and 0 asks for no frame.
        const QString hints = windowProperty(about, "_MOTIF_WM_HINTS");
        const QStringList fields = hints.section(" = ", 1).split(", ");
        QVERIFY2(fields.size() >= 3, qPrintable(hints));
        QVERIFY2((fields[0].toUInt(nullptr, 16) & 0x2) && fields[2].toUInt(nullptr, 16) == 0, qPrintable(hints));

        clickAt(about, 20, 20);
        QVERIFY(waitFor([&] { return !isVisible(about); }));
        clickAt(main, picture.center().x(), picture.center().y());
        QCOMPARE(waitForVisibleWindow("^About Tolvane$"), about); // the same window again

        QVERIFY(runTool("wmctrl", {"-i", "-c", main}));
        QVERIFY(tolvane.waitForExit(5000));
        QCOMPARE(tolvane.exitCode(), 0);
        QVERIFY(waitForVisibleWindow("^About Tolvane$", 500).isEmpty());
    }

    void thousandOpenSlotsCloseAtShutdown()
    {
        TolvaneProcess tolvane(Mode::Headless, UserName);
        QVERIFY(tolvane.waitUntilListening());
        std::vector<int> clients;
        for (int i = 0; i < 1000; ++i)
            clients.push_back(connectLoopback(113));
        QCOMPARE(Query("6191, 23\r\n"), Accepted); // all accepted before the end
        ::kill(pid_t(tolvane.pid()), SIGTERM);
        QVERIFY(tolvane.waitForExit(5000));
        QCOMPARE(tolvane.exitCode(), 0);
        int closed = 0;
        for (int fd : clients) {
            const ReadResult result = readUntilClosed(fd, 2000);
            closed += (result.closed || result.reset) ? 1 : 0;
            ::close(fd);
        }
        QCOMPARE(closed, 1000);
    }

    // Run with few descriptors and flooded with connections it cannot all
    // hold, it neither crashes nor spins, and serves again once the flood
    // lets go.
    void descriptorFlood()
    {
        TolvaneProcess tolvane(Mode::Headless, UserName, {"prlimit", "--nofile=64:64", "--"});
        QVERIFY(tolvane.waitUntilListening());
        std::vector<int> flood;
        for (int i = 0; i < 400; ++i) {
            const int fd = connectLoopback(113);
            if (fd >= 0)
                flood.push_back(fd);
        }
        const double before = tolvane.cpuSeconds();
        processEventsFor(2000);
        const double during = tolvane.cpuSeconds() - before;
        QVERIFY2(during < 0.5, qPrintable(QString("CPU seconds in 2 s of flood: %1").arg(during)));
        for (int fd : flood)
            ::close(fd);
        QVERIFY(waitFor([] { return Query("6191, 23\r\n", 1000) == Accepted; }, 10000));
        ::kill(pid_t(tolvane.pid()), SIGTERM);
        QVERIFY(tolvane.waitForExit());
        QCOMPARE(tolvane.exitCode(), 0);
    }
};

TOLVANE_TEST_CLASS(EndToEndTest)

} // namespace tolvane::test
#include "test_e2e.moc"
