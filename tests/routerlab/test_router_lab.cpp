// The real binary with --map-port behind a real home router: Debian's
// miniupnpd in network namespaces (lab.sh). Every row is judged three ways:
// the status line on stderr, the router's own list of mappings, and an
// ident query from the outside to the router's external address.

#include "app/form1.h"
#include "test_main.h"
#include "tolvane_process.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <csignal>
#include <memory>

using namespace tolvane::test;
using Mode = TolvaneProcess::Mode;

namespace {

const QString UserName = QStringLiteral("lab-user");
const QString External = QStringLiteral("11.0.113.1");
const QString Outside = QStringLiteral("11.0.113.50");
const QString Outside6 = QStringLiteral("2001:db8:113::50");
const QString Global6 = QStringLiteral("2001:db8:77::2");
const QString DesktopAddress = QStringLiteral("192.168.77.2");
const QString StatusPrefix = QStringLiteral("tolvane: router: ");
// The short leases of the lease rows: what the router grants at most. The
// lab's own gateway grants them, since miniupnpd 2.3.5 and later grant no
// less than 120 s.
const int ShortLeaseSeconds = 8;
// Long enough for every protocol's retransmissions to give up.
const int NoAnswerMs = 240000;
const int AnswerMs = 60000;
// The router is started RouterLateMs after Tolvane, which has it mapped
// within a minute of that.
const int RouterLateMs = 15000;
const int LateRouterMs = 60000;
// A router back from a reboot has everything back within this.
const int BackMs = 10000;
const QString Added6 = QStringLiteral("2001:db8:77::9");
// The contract allows 1 s for the router at exit; the rest is start-up of
// the tools that look.
const int ExitMs = 4000;

QString labScript()
{
    return qEnvironmentVariable("LAB_SCRIPT");
}
QString labTools()
{
    return qEnvironmentVariable("LAB_TOOLS");
}

// A command run to its end; its standard output.
QString run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment = {},
            int timeoutMs = 30000)
{
    QProcess process;
    if (!environment.isEmpty())
        process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        qWarning("%s %s: did not finish", qPrintable(program), qPrintable(arguments.join(' ')));
    }
    const QByteArray errors = process.readAllStandardError();
    if (process.exitCode() != 0 && !errors.isEmpty())
        qWarning("%s %s: %s", qPrintable(program), qPrintable(arguments.join(' ')), errors.constData());
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

// One program of the lab's, running inside a namespace until destroyed.
class Background {
public:
    Background(const QString &ns, const QStringList &command)
    {
        m_process.start("ip", QStringList{"netns", "exec", ns} + command);
        m_process.waitForStarted();
    }
    ~Background()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(2000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // Everything it printed so far.
    QString output()
    {
        m_output += QString::fromLocal8Bit(m_process.readAllStandardOutput());
        return m_output;
    }
    bool waitForOutput(const QRegularExpression &pattern, int timeoutMs = 5000)
    {
        return waitFor([&] { return pattern.match(output()).hasMatch(); }, timeoutMs);
    }

private:
    QProcess m_process;
    QString m_output;
};

// One lab, made for a row and removed with it.
class Lab {
public:
    explicit Lab(const QStringList &knobs)
    {
        static int count = 0;
        m_prefix = QStringLiteral("%1-%2").arg(qEnvironmentVariable("LAB_RUN"), QString::number(++count));
        m_environment = QProcessEnvironment::systemEnvironment();
        for (const QString &knob : knobs)
            m_environment.insert(knob.section('=', 0, 0), knob.section('=', 1));
        QProcess up;
        up.setProcessEnvironment(m_environment);
        up.start(labScript(), {"up", m_prefix});
        m_up = up.waitForFinished(30000) && up.exitStatus() == QProcess::NormalExit && up.exitCode() == 0;
        if (!m_up)
            qWarning("lab up: %s", up.readAllStandardError().constData());
    }
    ~Lab() { run(labScript(), {"down", m_prefix}); }
    bool isUp() const { return m_up; }
    QString ns(const QString &host) const { return m_prefix + '-' + host; }
    QString lab(const QString &command) const { return run(labScript(), {command, m_prefix}, m_environment); }
    QStringList mappings() const { return lab("mappings").split('\n', Qt::SkipEmptyParts); }
    // UDP packets the desktop sent to port 5351 and to 1900.
    QPair<int, int> counts() const
    {
        const QRegularExpressionMatch match = QRegularExpression("pcp=(\\d+) ssdp=(\\d+)").match(lab("counts"));
        return {match.captured(1).toInt(), match.captured(2).toInt()};
    }
    QString query(const QString &host, const QString &address, const QString &line) const
    {
        return run("ip", {"netns", "exec", ns(host), "python3", labTools(), "query", address, line});
    }

private:
    QString m_prefix;
    QProcessEnvironment m_environment;
    bool m_up = false;
};

// Tolvane run in the desktop's namespace; its stderr kept whole.
class Desktop {
public:
    Desktop(const Lab &lab, Mode mode, const QStringList &arguments)
        : m_tolvane(mode, UserName, {"ip", "netns", "exec", lab.ns("lan")}, arguments)
    {
    }
    TolvaneProcess &process() { return m_tolvane; }
    QString errors()
    {
        m_errors += m_tolvane.standardError();
        return m_errors;
    }
    QStringList statusLines()
    {
        QStringList lines;
        for (const QString &line : errors().split('\n'))
            if (line.startsWith(StatusPrefix))
                lines << line.mid(StatusPrefix.size());
        return lines;
    }
    QString status() { return statusLines().value(statusLines().size() - 1); }
    // Waits until the latest status holds the fragment.
    bool waitForStatus(const QString &fragment, int timeoutMs)
    {
        return waitFor([&] { return status().contains(fragment); }, timeoutMs);
    }

private:
    TolvaneProcess m_tolvane;
    QString m_errors;
};

QString mappingTo(const QString &address)
{
    return QStringLiteral("mapping tcp 113 %1:113").arg(address);
}
QString pinholeFor(const QString &address)
{
    return QStringLiteral("pinhole tcp 113 [%1]").arg(address);
}

bool holdsMappingTo(const Lab &lab, const QString &address)
{
    for (const QString &line : lab.mappings())
        if (line.startsWith("mapping tcp ") && line.endsWith(' ' + address + ":113"))
            return true;
    return false;
}

// The "renews at" times the status has named so far.
QSet<QString> renewalTimes(const QStringList &statusLines)
{
    QSet<QString> times;
    const QRegularExpression renews("IPv4: [^;]*renews at (?:\\d{4}-\\d\\d-\\d\\d )?(\\d\\d:\\d\\d:\\d\\d)");
    for (const QString &line : statusLines) {
        const QRegularExpressionMatch match = renews.match(line);
        if (match.hasMatch())
            times.insert(match.captured(1));
    }
    return times;
}

} // namespace

namespace tolvane::test {

class RouterLabTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariable("TOLVANE_BINARY").isEmpty(), "TOLVANE_BINARY names the binary under test");
        QVERIFY2(!labScript().isEmpty() && !labTools().isEmpty(), "LAB_SCRIPT and LAB_TOOLS name the lab");
        QVERIFY2(!qEnvironmentVariable("LAB_RUN").isEmpty(), "LAB_RUN names this run's labs");
    }

    // The lab itself, with requests of the test's own: what the router grants
    // by PCP reaches the desktop from the outside and its list shows it, it
    // answers an SSDP search, and the desktop's counters see both.
    // A failing row below is then Tolvane's, not the lab's.
    void labForwardsWhatItGrants()
    {
        Lab lab({});
        QVERIFY(lab.isUp());
        Background listener(lab.ns("lan"), {"python3", labTools(), "serve", DesktopAddress, "113"});
        const QString granted = run("ip", {"netns", "exec", lab.ns("lan"), "python3", labTools(), "pcp-map", "113"});
        QVERIFY2(granted.startsWith("result=SUCCESS") && granted.contains("external=11.0.113.1:113"),
                 qPrintable(granted));
        QCOMPARE(lab.mappings(), QStringList{mappingTo(DesktopAddress)});
        lab.query("wan", External, "1, 2");
        QVERIFY2(listener.waitForOutput(QRegularExpression("peer 11\\.0\\.113\\.50 ")), qPrintable(listener.output()));
        const QString searched = run("ip", {"netns", "exec", lab.ns("lan"), "python3", labTools(), "search"});
        QVERIFY2(searched != "answers=0", qPrintable(searched));
        QCOMPARE(lab.counts(), qMakePair(1, 1));
    }

    void throughTheRouter_data()
    {
        QTest::addColumn<QStringList>("knobs"); // the router (lab.sh's environment)
        QTest::addColumn<QString>("gateway");   // a gateway of the test's own, if any
        QTest::addColumn<QString>("before");    // what happens before Tolvane starts
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("status"); // the status Tolvane must reach
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<QString>("during");     // what happens while it runs
        QTest::addColumn<QStringList>("mapped"); // the router's list meanwhile
        QTest::addColumn<QString>("queryTo");    // from the outside; empty: none
        QTest::addColumn<bool>("answered");      // with the user name
        QTest::addColumn<QString>("exit");       // TERM, KILL, leave, close

        const QStringList map{"--map-port", "--answer-everyone"};
        // Over IPv4 alone where IPv6 has no PCP; with PCP also the pinhole
        // for the desktop's global address.
        const QStringList forwarded{mappingTo(DesktopAddress)};
        const QStringList forwardedByPcp{mappingTo(DesktopAddress), pinholeFor(Global6)};

        QTest::newRow("PCP router") << QStringList{} << ""
                                    << "" << map
                                    << "IPv4: port 113 forwarded by PCP, external address 11.0.113.1, renews at"
                                    << AnswerMs << "" << forwardedByPcp << External << true << "TERM";
        QTest::newRow("NAT-PMP only (PCP answered UNSUPP_VERSION)")
            << QStringList{"LAB_PCP_TO=5350"} << "unsupported"
            << "" << map << "IPv4: port 113 forwarded by NAT-PMP, external address 11.0.113.1, renews at" << AnswerMs
            << "" << forwarded << External << true << "TERM";
        QTest::newRow("UPnP IGD only") << QStringList{"LAB_PMP=no"} << ""
                                       << "" << map
                                       << "IPv4: port 113 forwarded by UPnP IGD, external address 11.0.113.1"
                                       << AnswerMs << "" << forwarded << External << true << "TERM";
        QTest::newRow("UPnP IGD only: no IPv6 pinhole below 1024")
            << QStringList{"LAB_PMP=no"} << ""
            << "" << map
            << "IPv6 2001:db8:77::2: the router opens UPnP pinholes only above port 1024; port 113 needs PCP"
            << AnswerMs << "" << forwarded << "" << false << "TERM";
        // miniupnpd offers another port, deleted: said as what it offered.
        QTest::newRow("another LAN host holds port 113")
            << QStringList{} << ""
            << "other-host" << map
            << "IPv4: the router offered port 1024 instead of 113 by PCP (deleted); asking again at " << AnswerMs << ""
            << QStringList{mappingTo("192.168.77.3"), pinholeFor(Global6)} << External << false << "TERM";
        QTest::newRow("no router at all") << QStringList{"LAB_ROUTER=none"} << ""
                                          << "" << map << "IPv4: no router answered" << NoAnswerMs << ""
                                          << QStringList{} << External << false << "TERM";
        QTest::newRow("router reports a private external address")
            << QStringList{"LAB_ROUTER=none"} << "private"
            << "" << map << "the router's external address 10.1.2.3 is private" << AnswerMs << "" << QStringList{} << ""
            << false << "TERM";
        QTest::newRow("router grants lifetime 0")
            << QStringList{"LAB_ROUTER=none"} << "lifetime0"
            << "" << map << "IPv4: the router granted port 113 for no time by PCP; asking again at " << AnswerMs << ""
            << QStringList{} << "" << false << "TERM";
        QTest::newRow("router behind a carrier's NAT: NO_RESOURCES")
            << QStringList{"LAB_ROUTER=none"} << "carrier"
            << "" << map
            << "IPv4: the router cannot forward: another router or the carrier's NAT stands in front (10.1.2.3); "
               "asking again at "
            << AnswerMs << "" << QStringList{} << "" << false << "TERM";
        const QStringList shortLease{"LAB_ROUTER=none"};
        QTest::newRow("short lease renewed through three periods")
            << shortLease << "short-lease"
            << "" << map << "IPv4: port 113 forwarded by PCP" << AnswerMs << "three-leases" << forwardedByPcp
            << External << true << "TERM";
        QTest::newRow("router restarted, its mappings lost")
            << shortLease << "short-lease"
            << "" << map << "IPv4: port 113 forwarded by PCP" << AnswerMs << "restart-router" << forwardedByPcp
            << External << true << "TERM";
        QTest::newRow("exit by the leave button") << QStringList{} << ""
                                                  << "" << map << "IPv4: port 113 forwarded by PCP" << AnswerMs << ""
                                                  << forwardedByPcp << External << true << "leave";
        QTest::newRow("exit by closing the window") << QStringList{} << ""
                                                    << "" << map << "IPv4: port 113 forwarded by PCP" << AnswerMs << ""
                                                    << forwardedByPcp << External << true << "close";
        QTest::newRow("SIGKILL: gone once the lease ends") << shortLease << "short-lease"
                                                           << "" << map << "IPv4: port 113 forwarded by PCP" << AnswerMs
                                                           << "" << forwardedByPcp << External << true << "KILL";
        QTest::newRow("IPv6 pinhole by PCP") << QStringList{} << ""
                                             << "" << map << "IPv6 2001:db8:77::2: pinhole open by PCP, renews at"
                                             << AnswerMs << "" << forwardedByPcp << Global6 << true << "TERM";
        // The day of a desktop: the router comes up late, reboots, the
        // machine gains an address; each without a restart of Tolvane.
        QTest::newRow("router down at start, up 15 s later")
            << QStringList{} << ""
            << "router-off" << map << "IPv4: port 113 forwarded by" << LateRouterMs << "" << forwardedByPcp << External
            << true << "TERM";
        // A reboot starts the router's epoch again, which its announcement
        // carries; one whose epoch runs on is not told from a forged one.
        QTest::newRow("router rebooted mid-run, one-hour lease")
            << QStringList{"LAB_EPOCH=restart"} << ""
            << "" << map << "IPv4: port 113 forwarded by PCP" << AnswerMs << "reboot-router" << forwardedByPcp
            << External << true << "TERM";
        QTest::newRow("a global IPv6 address added mid-run, then removed")
            << QStringList{} << ""
            << "" << map << "IPv6 2001:db8:77::2: pinhole open by PCP" << AnswerMs << "add-address" << forwardedByPcp
            << Global6 << true << "TERM";
    }
    void throughTheRouter()
    {
        QFETCH(QStringList, knobs);
        QFETCH(QString, gateway);
        QFETCH(QString, before);
        QFETCH(QStringList, arguments);
        QFETCH(QString, status);
        QFETCH(int, waitMs);
        QFETCH(QString, during);
        QFETCH(QStringList, mapped);
        QFETCH(QString, queryTo);
        QFETCH(bool, answered);
        QFETCH(QString, exit);

        Lab lab(knobs);
        QVERIFY(lab.isUp());
        std::unique_ptr<Background> ownGateway;
        if (gateway == "unsupported")
            ownGateway = std::make_unique<Background>(
                lab.ns("rtr"), QStringList{"python3", labTools(), "gateway", gateway, "0.0.0.0", "5350"});
        else if (gateway == "private" || gateway == "lifetime0" || gateway == "carrier")
            ownGateway = std::make_unique<Background>(
                lab.ns("rtr"), QStringList{"python3", labTools(), "gateway", gateway, "192.168.77.1", "5351"});
        const auto startLeaseGateway = [&] {
            ownGateway = std::make_unique<Background>(
                lab.ns("rtr"), QStringList{"python3", labTools(), "lease-gateway", QString::number(ShortLeaseSeconds)});
            return ownGateway->waitForOutput(QRegularExpression("^lease gateway"));
        };
        if (gateway == "short-lease")
            QVERIFY2(startLeaseGateway(), qPrintable(ownGateway->output()));
        std::unique_ptr<Background> otherHost;
        if (before == "other-host") {
            otherHost = std::make_unique<Background>(
                lab.ns("lan2"), QStringList{"python3", labTools(), "serve", "192.168.77.3", "113"});
            const QString granted =
                run("ip", {"netns", "exec", lab.ns("lan2"), "python3", labTools(), "pcp-map", "113"});
            QVERIFY2(granted.contains("external=11.0.113.1:113"), qPrintable(granted));
        }
        // The connection an outside server would ask about, held by the desktop.
        const bool overIPv6 = queryTo.contains(':');
        const QString server = overIPv6 ? Outside6 : Outside;
        Background serverSide(lab.ns("wan"), {"python3", labTools(), "serve", server, "6667"});
        Background clientSide(lab.ns("lan"), {"python3", labTools(), "hold", server, "6667"});
        QVERIFY(serverSide.waitForOutput(QRegularExpression("peer \\S+ \\d+")));
        const QString seenPort = QRegularExpression("peer \\S+ (\\d+)").match(serverSide.output()).captured(1);

        if (before == "router-off")
            lab.lab("router-stop");
        const Mode mode = (exit == "leave" || exit == "close") ? Mode::Windowed : Mode::Headless;
        Desktop desktop(lab, mode, arguments);
        if (before == "router-off") {
            QTest::qWait(RouterLateMs);
            QVERIFY2(!desktop.status().contains("forwarded"), qPrintable(desktop.errors()));
            QVERIFY2(desktop.status().startsWith("IPv4: asking the router by ") ||
                         desktop.status().contains("; asking again at "),
                     qPrintable(desktop.errors()));
            lab.lab("router-start");
        }
        QElapsedTimer sinceRouterUp;
        sinceRouterUp.start();
        QVERIFY2(desktop.waitForStatus(status, waitMs), qPrintable(desktop.errors()));
        if (before == "router-off") {
            QVERIFY2(waitFor([&] { return lab.mappings().size() == mapped.size(); }, LateRouterMs),
                     qPrintable(lab.mappings().join("; ") + "\n" + desktop.errors()));
            qInfo("router late: mapped %lld ms after the router came up", sinceRouterUp.elapsed());
        }
        if (arguments.contains("--map-port"))
            QVERIFY2(lab.counts().first > 0, "the lab counts what the desktop sends");

        if (during == "three-leases") {
            // Sampled often enough to see a lapse: a lease that is not renewed
            // ends, and its rule goes, a few seconds before the next period.
            QDeadlineTimer periods(3 * ShortLeaseSeconds * 1000 + 1000);
            while (!periods.hasExpired()) {
                QVERIFY2(holdsMappingTo(lab, DesktopAddress), qPrintable(desktop.errors()));
                QTest::qWait(250);
            }
            QVERIFY2(renewalTimes(desktop.statusLines()).size() >= 3, qPrintable(desktop.errors()));
        } else if (during == "reboot-router") {
            // A real stop and start: with an hour's lease only the router's
            // own word (its announcement, its epoch) brings them back soon.
            QVERIFY(waitFor([&] { return lab.mappings().size() == mapped.size(); }, AnswerMs));
            // Mid-run: an epoch that starts again shows the restart only past
            // the check's two seconds of slack since the router's last word.
            QTest::qWait(5000);
            lab.lab("router-stop");
            QVERIFY(lab.mappings().isEmpty());
            lab.lab("router-start");
            QElapsedTimer back;
            back.start();
            QVERIFY2(waitFor([&] { return lab.mappings().size() == mapped.size(); }, BackMs),
                     qPrintable(lab.mappings().join("; ") + "\n" + desktop.errors()));
            qInfo("router reboot: mappings back %lld ms after the router started", back.elapsed());
        } else if (during == "add-address") {
            QVERIFY(waitFor([&] { return lab.mappings().size() == mapped.size(); }, AnswerMs));
            run("ip", {"-n", lab.ns("lan"), "addr", "add", Added6 + "/64", "dev", "lan0", "nodad"});
            QElapsedTimer added;
            added.start();
            QVERIFY2(waitFor([&] { return lab.mappings().contains(pinholeFor(Added6)); }, BackMs),
                     qPrintable(lab.mappings().join("; ") + "\n" + desktop.errors()));
            qInfo("address added: its pinhole %lld ms later", added.elapsed());
            QVERIFY2(desktop.waitForStatus("IPv6 " + Added6 + ": pinhole open by PCP", 2000),
                     qPrintable(desktop.status()));
            run("ip", {"-n", lab.ns("lan"), "addr", "del", Added6 + "/64", "dev", "lan0"});
            // Gone from the status at once; from the router by its delete,
            // or, the address no longer able to send one, by its lease.
            QVERIFY2(waitFor([&] { return !desktop.status().contains(Added6); }, BackMs), qPrintable(desktop.status()));
            QVERIFY2(waitFor([&] { return !lab.mappings().contains(pinholeFor(Added6)); }, BackMs),
                     qPrintable(lab.mappings().join("; ")));
        } else if (during == "restart-router") {
            QVERIFY(holdsMappingTo(lab, DesktopAddress));
            ownGateway.reset();
            lab.lab("router-stop");
            QVERIFY(!holdsMappingTo(lab, DesktopAddress));
            lab.lab("router-start");
            QVERIFY2(startLeaseGateway(), qPrintable(ownGateway->output()));
            // Each comes back at its own renewal, the pinhole too.
            QVERIFY2(waitFor([&] { return lab.mappings().size() == mapped.size(); }, 3 * ShortLeaseSeconds * 1000),
                     qPrintable(lab.mappings().join("; ") + "\n" + desktop.errors()));
        }

        // The status waited for speaks for one family; the other's mapping
        // (UPnP on its worker thread, or the second PCP request) may still be
        // on its way to the router, so its list is waited for.
        mapped.sort();
        const auto sortedMappings = [&] {
            QStringList listed = lab.mappings();
            listed.sort();
            return listed;
        };
        QElapsedTimer listing;
        listing.start();
        if (sortedMappings() != mapped) {
            const bool listedLater = waitFor([&] { return sortedMappings() == mapped; }, AnswerMs);
            qInfo("the router's list matched %s ms after the checks above; status then: %s",
                  listedLater ? qPrintable(QString::number(listing.elapsed())) : "not within the wait",
                  qPrintable(desktop.status()));
        }
        QCOMPARE(sortedMappings(), mapped);
        if (gateway == "private")
            QVERIFY2(ownGateway->waitForOutput(QRegularExpression("map 113 lifetime [1-9]")),
                     qPrintable(ownGateway->output()));
        if (gateway == "lifetime0" || gateway == "carrier") {
            // Asked once, and again only after the wait the status names:
            // not every second.
            QTest::qWait(3000);
            QCOMPARE(ownGateway->output().count(QRegularExpression("pcp map 113 .* from 192\\.168\\.77\\.2")), 1);
        }

        if (!queryTo.isEmpty()) {
            const QString line = seenPort + ", 6667";
            const QString reply = lab.query("wan", queryTo, line);
            const QString userReply = line + " : USERID : WIN95 : " + UserName;
            if (answered) {
                QCOMPARE(reply, userReply);
                const QString from = overIPv6 ? Outside6 : Outside;
                QVERIFY2(desktop.waitForStatus("last outside query ", 5000) &&
                             desktop.status().contains("from " + from),
                         qPrintable(desktop.status()));
            } else {
                QVERIFY2(reply != userReply, qPrintable(reply));
            }
        }

        TolvaneProcess &tolvane = desktop.process();
        if (exit == "KILL") {
            ::kill(pid_t(tolvane.pid()), SIGKILL);
            QVERIFY(tolvane.waitForExit());
            QVERIFY(holdsMappingTo(lab, DesktopAddress));
            QVERIFY(waitFor([&] { return !holdsMappingTo(lab, DesktopAddress); }, ShortLeaseSeconds * 1000 + 3000));
            return;
        }
        if (exit == "TERM") {
            ::kill(pid_t(tolvane.pid()), SIGTERM);
        } else {
            const QString window = waitForVisibleWindow("^Tolvane$");
            QVERIFY2(!window.isEmpty(), qPrintable(desktop.errors()));
            if (exit == "leave") {
                const QRect button = controlGeometry("Command1");
                clickAt(window, button.center().x(), button.center().y());
            } else {
                QVERIFY(runTool("wmctrl", {"-i", "-c", window}));
            }
        }
        QVERIFY2(tolvane.waitForExit(ExitMs), qPrintable(desktop.errors()));
        QVERIFY(tolvane.exitedNormally());
        QCOMPARE(tolvane.exitCode(), 0);
        const QStringList left = lab.mappings();
        QVERIFY2(left.filter("mapping ") == mapped.filter("192.168.77.3"),
                 qPrintable(left.join("; ") + "\n" + desktop.errors()));
        if (gateway == "short-lease") {
            // A pinhole the router refuses to delete (the lab's gateway, as
            // miniupnpd 2.3.1, refuses once it has renewed one) has to end
            // with its lease, and the last status says so, with when.
            qInfo("short lease, after exit: router holds [%s]; last status: %s", qPrintable(left.join("; ")),
                  qPrintable(desktop.status()));
            if (!left.filter("pinhole ").isEmpty())
                QVERIFY2(QRegularExpression("IPv6 2001:db8:77::2: the router refused to close the IPv6 pinhole; it "
                                            "closes by itself at (?:\\d{4}-\\d\\d-\\d\\d )?\\d\\d:\\d\\d:\\d\\d")
                             .match(desktop.status())
                             .hasMatch(),
                         qPrintable(desktop.errors()));
            QVERIFY2(
                waitFor([&] { return lab.mappings().filter("pinhole ").isEmpty(); }, ShortLeaseSeconds * 1000 + 3000),
                qPrintable(lab.mappings().join("; ")));
        } else {
            QVERIFY2(left.filter("pinhole ").isEmpty(), qPrintable(left.join("; ")));
        }
        if (gateway == "private")
            QVERIFY2(ownGateway->waitForOutput(QRegularExpression("map 113 lifetime 0 ")),
                     qPrintable(ownGateway->output()));
    }

    // Over a day the machine's own address and the router's change under a
    // running Tolvane: a new DHCP lease (192.168.77.2 becomes .9) in either
    // order and with a gap, on a PCP router and on a UPnP-only one; and a
    // reboot whose announcement is lost, the router's WAN renumbered with
    // it, seen only in the epoch of the next answer (the pinhole's, minutes
    // before the IPv4 mapping's own renewal). At no step does the status say
    // "forwarded" for an address the machine no longer has.
    void followsTheChange_data()
    {
        QTest::addColumn<QStringList>("knobs");
        QTest::addColumn<QString>("change");   // lab.sh's command
        QTest::addColumn<QString>("status");   // the IPv4 status it comes to
        QTest::addColumn<QString>("mappedTo"); // the router's mapping then
        QTest::addColumn<QString>("queryTo");  // reaches the desktop from outside; empty: not asked
        QTest::addColumn<int>("waitMs");
        const QStringList upnpOnly{"LAB_PMP=no"};
        const QString byPcp = QStringLiteral("IPv4: port 113 forwarded by PCP, external address 11.0.113.1");
        const QString byUpnp = QStringLiteral("IPv4: port 113 forwarded by UPnP IGD, external address 11.0.113.1");
        const QString heldForOld = QStringLiteral(
            "IPv4: port 113 on the router is still held for this machine's old address 192.168.77.2 until ");
        QTest::newRow("PCP: a new address, then the old one goes")
            << QStringList{} << "move-desktop-add-first" << byPcp << "192.168.77.9" << External << 15000;
        QTest::newRow("PCP: the old address goes, then the new one comes")
            << QStringList{} << "move-desktop-remove-first" << heldForOld << "192.168.77.2"
            << "" << 15000;
        QTest::newRow("PCP: the old address goes, the new one 2 s later")
            << QStringList{} << "move-desktop-gap" << heldForOld << "192.168.77.2"
            << "" << 15000;
        QTest::newRow("UPnP: a new address, then the old one goes")
            << upnpOnly << "move-desktop-add-first" << byUpnp << "192.168.77.9" << External << 15000;
        QTest::newRow("UPnP: the old address goes, then the new one comes")
            << upnpOnly << "move-desktop-remove-first" << heldForOld << "192.168.77.2"
            << "" << 15000;
        QTest::newRow("UPnP: the old address goes, the new one 2 s later")
            << upnpOnly << "move-desktop-gap" << heldForOld << "192.168.77.2"
            << "" << 15000;
        // The pinhole (300 s asked) renews within 190 s; the mapping in 30 min.
        QTest::newRow("a reboot with a new WAN address, its announcement lost")
            << QStringList{"LAB_EPOCH=restart", "LAB_ANNOUNCE=no"} << "reboot-renumbered"
            << "IPv4: port 113 forwarded by PCP, external address 11.0.113.2" << DesktopAddress << "11.0.113.2"
            << 200000;
    }
    void followsTheChange()
    {
        QFETCH(QStringList, knobs);
        QFETCH(QString, change);
        QFETCH(QString, status);
        QFETCH(QString, mappedTo);
        QFETCH(QString, queryTo);
        QFETCH(int, waitMs);
        Lab lab(knobs);
        QVERIFY(lab.isUp());
        Desktop desktop(lab, Mode::Headless, {"--map-port", "--answer-everyone"});
        const QString before =
            knobs.contains("LAB_PMP=no") ? "IPv4: port 113 forwarded by UPnP IGD" : "IPv4: port 113 forwarded by PCP";
        QVERIFY2(desktop.waitForStatus(before, AnswerMs), qPrintable(desktop.errors()));
        QVERIFY(waitFor([&] { return holdsMappingTo(lab, DesktopAddress); }, AnswerMs));
        const int linesBefore = desktop.statusLines().size();
        QElapsedTimer since;
        since.start();
        if (change == "reboot-renumbered") {
            QVERIFY(waitFor([&] { return lab.mappings().contains(pinholeFor(Global6)); }, AnswerMs));
            // An epoch that starts again at 0 shows a restart only past the
            // check's slack (RFC 6887 section 8.5): the router has to have
            // run a while since its last answer, as a router does.
            QTest::qWait(40000);
            lab.lab("router-stop");
            lab.lab("renumber-wan");
            lab.lab("router-start");
            since.restart();
        } else {
            lab.lab(change);
        }
        // The IPv4 part comes first in each status line.
        const auto linesAfter = [&] { return desktop.statusLines().mid(linesBefore).join('\n'); };
        // Said after the change, not before it.
        QVERIFY2(waitFor(
                     [&] {
                         const QStringList lines = desktop.statusLines().mid(linesBefore);
                         return !lines.isEmpty() && lines.last().startsWith(status);
                     },
                     waitMs),
                 qPrintable(linesAfter()));
        QVERIFY2(waitFor([&] { return holdsMappingTo(lab, mappedTo); }, 5000),
                 qPrintable(lab.mappings().join("; ") + "\n" + linesAfter()));
        qInfo("%s: \"%s\" after %lld ms", qPrintable(change), qPrintable(status), since.elapsed());
        for (const QString &line : desktop.statusLines().mid(linesBefore)) {
            // A reboot unannounced is not known until an answer shows it.
            QVERIFY2(!change.startsWith("move-desktop") || !line.startsWith("IPv4: port 113 forwarded") ||
                         line.startsWith(status),
                     qPrintable(linesAfter()));
            QVERIFY2(!line.startsWith("IPv4: port 113 on the router is held by another device") &&
                         !line.startsWith("IPv4: no router answered"),
                     qPrintable(linesAfter()));
        }
        if (mappedTo == "192.168.77.9")
            QVERIFY2(waitFor([&] { return !holdsMappingTo(lab, DesktopAddress); }, 5000),
                     qPrintable(lab.mappings().join("; ")));
        if (!queryTo.isEmpty()) {
            const QString reply = lab.query("wan", queryTo, "1, 2");
            QVERIFY2(!reply.startsWith("FAILED"), qPrintable(reply));
        }
        TolvaneProcess &tolvane = desktop.process();
        ::kill(pid_t(tolvane.pid()), SIGTERM);
        QVERIFY2(tolvane.waitForExit(ExitMs), qPrintable(desktop.errors()));
        // What could be deleted was: only a mapping for an address gone stays.
        const QStringList left = lab.mappings().filter("mapping ");
        QVERIFY2(left.isEmpty() || left == QStringList{mappingTo(DesktopAddress)},
                 qPrintable(left.join("; ") + "\n" + desktop.errors()));
        QVERIFY2(mappedTo != "192.168.77.9" || left.isEmpty(), qPrintable(left.join("; ")));
    }

    // A UPnP IGD of the test's own, on a router that offers nothing else:
    // a description too large or too slow is given up and said, and an
    // exit while the router holds back its answer to the mapping's add
    // leaves nothing on it.
    void withTheTestsOwnIgd_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("waitMs");
        QTest::newRow("SIGTERM while the UPnP answer is in flight") << "slow"
                                                                    << "" << AnswerMs;
        // The router applies the add only as it answers, after the delete
        // sent beside it: what is left is said, with until when.
        QTest::newRow("SIGTERM while the UPnP add is in flight, applied late") << "late"
                                                                               << "" << AnswerMs;
        QTest::newRow("a 2 MiB description")
            << "huge"
            << "IPv4: no router answered (the device's description is larger than 1 MiB, not read); asking again at "
            << AnswerMs;
        QTest::newRow("a description trickled an octet a second")
            << "trickle"
            << "IPv4: no router answered (the device did not answer in time); asking again at " << AnswerMs;
        // A control answer is bounded as the description is: not "forwarded".
        QTest::newRow("a 2 MiB answer to the add") << "hugeadd"
                                                   << "IPv4: no router answered (the router's control answer is larger "
                                                      "than 64 KiB, not read); asking again at "
                                                   << AnswerMs;
        QTest::newRow("an answer to the add trickled an octet a second")
            << "trickleadd"
            << "IPv4: no router answered (the router's control answer did not come in time); asking again at "
            << AnswerMs;
    }
    void withTheTestsOwnIgd()
    {
        QFETCH(QString, mode);
        QFETCH(QString, status);
        QFETCH(int, waitMs);
        Lab lab({"LAB_ROUTER=none"});
        QVERIFY(lab.isUp());
        Background device(lab.ns("rtr"), {"python3", labTools(), "igd", mode, "192.168.77.1"});
        QVERIFY(device.waitForOutput(QRegularExpression("igd \\w+ on ")));
        Desktop desktop(lab, Mode::Headless, {"--map-port", "--answer-everyone"});
        TolvaneProcess &tolvane = desktop.process();
        if (mode == "slow" || mode == "late") {
            // The add has reached the router, its answer is 3 s away.
            QVERIFY2(device.waitForOutput(QRegularExpression("add 113"), waitMs), qPrintable(desktop.errors()));
            QElapsedTimer exiting;
            exiting.start();
            ::kill(pid_t(tolvane.pid()), SIGTERM);
            QVERIFY2(tolvane.waitForExit(ExitMs), qPrintable(desktop.errors()));
            qInfo("exit with the UPnP answer in flight: %lld ms", exiting.elapsed());
            QVERIFY2(device.waitForOutput(QRegularExpression("delete 113\\s+held 0"), 3000),
                     qPrintable(device.output() + "\n" + desktop.errors()));
            QVERIFY2(QRegularExpression("^IPv4: the router did not confirm the deletion in time; the mapping may "
                                        "remain until (?:\\d{4}-\\d\\d-\\d\\d )?\\d\\d:\\d\\d:\\d\\d(;|$)")
                         .match(desktop.status())
                         .hasMatch(),
                     qPrintable(desktop.errors()));
            if (mode == "late")
                QVERIFY2(device.waitForOutput(QRegularExpression("added 113 held 1"), 5000),
                         qPrintable(device.output()));
            return;
        }
        QElapsedTimer asking;
        asking.start();
        QVERIFY2(desktop.waitForStatus(status, waitMs), qPrintable(desktop.errors()));
        qInfo("%s: said after %lld ms", qPrintable(mode), asking.elapsed());
        QCOMPARE(device.output().contains("add 113"), mode.endsWith("add"));
        QVERIFY2(!desktop.errors().contains("forwarded"), qPrintable(desktop.errors()));
        ::kill(pid_t(tolvane.pid()), SIGTERM);
        QVERIFY2(tolvane.waitForExit(ExitMs), qPrintable(desktop.errors()));
    }

    // Without the option not one packet leaves for a router, while the same
    // lab counts those that --map-port sends (the rows above).
    void withoutMapPortNothingGoesToARouter()
    {
        Lab lab({});
        QVERIFY(lab.isUp());
        Desktop desktop(lab, Mode::Headless, {});
        QVERIFY(waitFor([&] { return lab.query("lan", DesktopAddress, "1, 2").contains(UserName); }, 10000));
        // Past the first PCP retransmission and UPnP discovery's first wait.
        QTest::qWait(5000);
        QCOMPARE(lab.counts(), qMakePair(0, 0));
        QVERIFY2(desktop.statusLines().isEmpty(), qPrintable(desktop.errors()));
    }
};

TOLVANE_TEST_CLASS(RouterLabTest)

} // namespace tolvane::test

#include "test_router_lab.moc"
