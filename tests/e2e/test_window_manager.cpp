// What the window manager (openbox, in the sandbox) makes of the two
// windows, read back from the properties it keeps; and a start whose
// display variables point at nothing.

#include "loopback_client.h"
#include "test_main.h"
#include "tolvane_process.h"

#include "app/form1.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace app;

using namespace tolvane::test;
using Mode = TolvaneProcess::Mode;

namespace {

const QString UserName = QStringLiteral("wm-user");

// The values of an xprop line "NAME(TYPE) = a, b, c", or of a list of
// windows, "NAME(WINDOW): window id # 0x1, 0x2".
QStringList propertyValues(const QString &line)
{
    const QString separator = line.contains(QStringLiteral("window id # ")) ? QStringLiteral("window id # ")
                                                                              : QStringLiteral(" = ");
    return line.section(separator, 1).split(QStringLiteral(", "), Qt::SkipEmptyParts);
}

QStringList rootProperty(const QString &property)
{
    QByteArray output;
    runTool("xprop", {"-root", property}, &output);
    return propertyValues(QString::fromLatin1(output).trimmed());
}

// xdotool names windows in decimal, xprop in hexadecimal.
QString hexId(const QString &decimalId)
{
    return QStringLiteral("0x") + QString::number(decimalId.toULongLong(), 16);
}

// True when both windows are managed and `upper` lies above `lower` in the
// window manager's stacking order.
bool stacksAbove(const QString &upper, const QString &lower)
{
    const QStringList stacking = rootProperty("_NET_CLIENT_LIST_STACKING"); // bottom to top
    const qsizetype up = stacking.indexOf(hexId(upper));
    const qsizetype down = stacking.indexOf(hexId(lower));
    return up >= 0 && down >= 0 && up > down;
}

// The main window and the About window of a running Tolvane, the About
// window shown from the question mark.
struct ShownWindows {
    QString main;
    QString about;
};

ShownWindows showAboutWindow()
{
    ShownWindows shown;
    shown.main = waitForVisibleWindow("^Tolvane$");
    if (shown.main.isEmpty())
        return shown;
    Form1 reference;
    const QRect picture = reference.findChild<QWidget *>("Picture1")->geometry();
    clickAt(shown.main, picture.center().x(), picture.center().y());
    shown.about = waitForVisibleWindow("^About Tolvane$");
    return shown;
}

} // namespace

namespace tolvane::test {

class WindowManagerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariable("TOLVANE_BINARY").isEmpty(), "TOLVANE_BINARY names the binary under test");
        QVERIFY2(portIsFree(), "port 113 of the test namespace is free");
    }

    // The About window: no function allowed, in the Motif hints and so in
    // what the window manager allows; no icon; tied to no other window.
    void aboutWindowAllowsNoFunctions()
    {
        TolvaneProcess tolvane(Mode::Windowed, UserName);
        const ShownWindows shown = showAboutWindow();
        QVERIFY(!shown.about.isEmpty());

        // flags, functions, decorations, ...: functions given (0x1) and none.
        const QString motif = windowProperty(shown.about, "_MOTIF_WM_HINTS");
        const QStringList hints = propertyValues(motif);
        QVERIFY2(hints.size() >= 3, qPrintable(motif));
        QVERIFY2(hints[0].toUInt(nullptr, 16) & 0x1, qPrintable(motif));
        QVERIFY2(hints[1].toUInt(nullptr, 16) == 0, qPrintable(motif));
        QVERIFY2(hints[2].toUInt(nullptr, 16) == 0, qPrintable(motif));

        const QString allowed = windowProperty(shown.about, "_NET_WM_ALLOWED_ACTIONS");
        for (const char *action : {"_NET_WM_ACTION_MOVE", "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                                   "_NET_WM_ACTION_SHADE"})
            QVERIFY2(!allowed.contains(action), qPrintable(allowed));

        // No icon of its own: openbox puts its 48-pixel default icon on a
        // window without one, but the program's 16 and 32 must not be there.
        const QString icon = windowProperty(shown.about, "_NET_WM_ICON");
        QVERIFY2(!icon.contains("Icon (16 x 16)") && !icon.contains("Icon (32 x 32)"), qPrintable(icon.left(200)));
        QVERIFY2(windowProperty(shown.about, "WM_TRANSIENT_FOR").contains("not found"),
                 qPrintable(windowProperty(shown.about, "WM_TRANSIENT_FOR")));
        QVERIFY2(windowProperty(shown.about, "_NET_WM_STATE").contains("_NET_WM_STATE_SKIP_TASKBAR"),
                 qPrintable(windowProperty(shown.about, "_NET_WM_STATE")));
    }

    // Raising the main window brings it to the front, over the About window.
    void raisingTheMainWindowPutsItAboveTheAboutWindow()
    {
        TolvaneProcess tolvane(Mode::Windowed, UserName);
        const ShownWindows shown = showAboutWindow();
        QVERIFY(!shown.about.isEmpty());
        // Shown over the main window first.
        QVERIFY(waitFor([&] { return stacksAbove(shown.about, shown.main); }));
        QVERIFY(runTool("wmctrl", {"-i", "-a", shown.main}));
        QVERIFY2(waitFor([&] { return stacksAbove(shown.main, shown.about); }),
                 qPrintable(rootProperty("_NET_CLIENT_LIST_STACKING").join(", ")));
    }

    // Whatever the window manager has made of the About window since it was
    // shown, a click on the question mark brings it back: mapped, in the
    // Normal state, above the main window. It has no task-bar button, so
    // nothing else on screen would.
    void questionMarkBringsTheAboutWindowBack_data()
    {
        QTest::addColumn<QStringList>("tool"); // the window id is added last
        QTest::addColumn<QString>("heldState"); // what the window manager shows of it first
        QTest::newRow("iconified") << QStringList{"xdotool", "windowminimize"} << "_NET_WM_STATE_HIDDEN";
        QTest::newRow("kept below others") << QStringList{"wmctrl", "-b", "add,below", "-i", "-r"}
                                           << "_NET_WM_STATE_BELOW";
        QTest::newRow("behind the main window") << QStringList{} << "";
    }
    void questionMarkBringsTheAboutWindowBack()
    {
        QFETCH(QStringList, tool);
        QFETCH(QString, heldState);
        TolvaneProcess tolvane(Mode::Windowed, UserName);
        const ShownWindows shown = showAboutWindow();
        QVERIFY(!shown.about.isEmpty());
        const auto aboutAboveMain = [&] { return stacksAbove(shown.about, shown.main); };
        QVERIFY(waitFor(aboutAboveMain));

        if (!tool.isEmpty())
            QVERIFY(runTool(tool.first(), tool.mid(1) << shown.about));
        // The main window in front, as a click on it would put it.
        QVERIFY(runTool("wmctrl", {"-i", "-a", shown.main}));
        QVERIFY2(waitFor([&] {
                     return stacksAbove(shown.main, shown.about)
                         && (heldState.isEmpty() || windowProperty(shown.about, "_NET_WM_STATE").contains(heldState));
                 }),
                 qPrintable(windowProperty(shown.about, "_NET_WM_STATE")));
        if (heldState == "_NET_WM_STATE_HIDDEN")
            QVERIFY(!isVisible(shown.about) && windowProperty(shown.about, "WM_STATE").contains("Iconic"));

        Form1 reference;
        const QRect picture = reference.findChild<QWidget *>("Picture1")->geometry();
        clickAt(shown.main, picture.center().x(), picture.center().y());
        const auto broughtBack = [&] {
            const QString state = windowProperty(shown.about, "_NET_WM_STATE");
            return isVisible(shown.about) && windowProperty(shown.about, "WM_STATE").contains("window state: Normal")
                && !state.contains("_NET_WM_STATE_HIDDEN") && !state.contains("_NET_WM_STATE_BELOW")
                && aboutAboveMain();
        };
        QVERIFY2(waitFor(broughtBack),
                 qPrintable(windowProperty(shown.about, "WM_STATE") + " / " + windowProperty(shown.about, "_NET_WM_STATE")
                            + " / stacking " + rootProperty("_NET_CLIENT_LIST_STACKING").join(", ")));
        QCOMPARE(waitForVisibleWindow("^About Tolvane$"), shown.about); // the same window
    }

    // The main window can be moved and closed, not resized or maximized.
    // openbox allows minimizing every window that has a task-bar button,
    // whatever its hints say: it reads the Motif minimize and maximize
    // functions and drops them on purpose, and only window types that take
    // a window off the task bar (toolbar, menu, dock) lose the action. Its
    // maximize button stays in the title bar in its disabled look, as
    // openbox draws every button it disallows unless the user's theme
    // hides them (hideDisabled in rc.xml): the window's fixed size is what
    // disallows it.
    void mainWindowAllowedActions()
    {
        TolvaneProcess tolvane(Mode::Windowed, UserName);
        const QString main = waitForVisibleWindow("^Tolvane$");
        QVERIFY(!main.isEmpty());
        const QString allowed = windowProperty(main, "_NET_WM_ALLOWED_ACTIONS");
        QVERIFY2(allowed.contains("_NET_WM_ACTION_CLOSE"), qPrintable(allowed));
        QVERIFY2(allowed.contains("_NET_WM_ACTION_MOVE"), qPrintable(allowed));
        QVERIFY2(!allowed.contains("_NET_WM_ACTION_RESIZE"), qPrintable(allowed));
        QVERIFY2(!allowed.contains("_NET_WM_ACTION_MAXIMIZE"), qPrintable(allowed));
        // And the hints ask for neither button.
        const QStringList motif = propertyValues(windowProperty(main, "_MOTIF_WM_HINTS"));
        QVERIFY(motif.size() >= 3);
        const uint minimizeOrMaximize = 0x18; // functions; decorations 0x30 below
        QCOMPARE(motif[1].toUInt(nullptr, 16) & minimizeOrMaximize, 0u);
        QCOMPARE(motif[2].toUInt(nullptr, 16) & 0x60u, 0u);
        QEXPECT_FAIL("", "openbox 3.6 cannot be told to drop minimize from a window on the task bar", Continue);
        QVERIFY2(!allowed.contains("_NET_WM_ACTION_MINIMIZE"), qPrintable(allowed));
    }

    // Headless, a copy tells of serving port 113 only once it serves: the
    // first says so; a second, which cannot listen, says why it runs
    // headless and then only why it cannot listen.
    void headlessCopyTellsOfServingOnlyOnceItServes()
    {
        TolvaneProcess first(Mode::Headless, UserName);
        QVERIFY(first.waitUntilListening());
        TolvaneProcess second(Mode::Headless, UserName);
        QVERIFY(second.waitForExit());
        QCOMPARE(second.exitCode(), 1);
        const QString told = second.standardError();
        QVERIFY2(told.contains("running headless on the offscreen platform"), qPrintable(told));
        const QStringList namingThePort = told.split('\n').filter("113");
        QVERIFY2(!namingThePort.isEmpty() && namingThePort.first().startsWith("tolvane: cannot listen on TCP port 113"),
                 qPrintable(told));

        ::kill(pid_t(first.pid()), SIGTERM);
        QVERIFY(first.waitForExit());
        const QString firstTold = first.standardError();
        QVERIFY2(firstTold.contains("tolvane: answering ident queries on TCP port 113, with no window."),
                 qPrintable(firstTold));
    }

    // A second copy with a display shows why it cannot listen, and only the
    // remedy that fits: another server holds the port. The session ending
    // while the message is shown ends the copy at once, with status 1 as
    // when OK is pressed.
    void secondCopysMessageEndsAtShutdownSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }
    void secondCopysMessageEndsAtShutdownSignal()
    {
        QFETCH(int, signal);
        TolvaneProcess first(Mode::Headless, UserName);
        QVERIFY(first.waitUntilListening());
        TolvaneProcess second(Mode::Windowed, UserName);
        QVERIFY(!waitForVisibleWindow("^Tolvane cannot start$").isEmpty());

        ::kill(pid_t(second.pid()), signal);
        QVERIFY2(second.waitForExit(1000), "the message ends within a second of the signal");
        QVERIFY(second.exitedNormally());
        QCOMPARE(second.exitCode(), 1);
        const QString told = second.standardError();
        QVERIFY2(told.contains("Another server holds the port") && told.contains("    sudo ss -ltnp 'sport = :113'"),
                 qPrintable(told));
        QVERIFY2(!told.contains("setcap"), qPrintable(told));

        ::kill(pid_t(first.pid()), SIGTERM);
        QVERIFY(first.waitForExit());
    }

    // A display variable that names no display: the program runs headless,
    // says why, and serves port 113; Qt would otherwise abort.
    void headlessWhenTheDisplayIsNotThere_data()
    {
        QTest::addColumn<QStringList>("variables");
        QTest::newRow("X display without a server") << QStringList{"DISPLAY=:4242"};
        QTest::newRow("Wayland socket that does not exist") << QStringList{"WAYLAND_DISPLAY=nonexistent"};
        QTest::newRow("both") << QStringList{"WAYLAND_DISPLAY=nonexistent", "DISPLAY=:4242"};
    }
    void headlessWhenTheDisplayIsNotThere()
    {
        QFETCH(QStringList, variables);
        QVERIFY2(!QFileInfo::exists("/tmp/.X11-unix/X4242"), "no X server on display :4242");
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        QStringList wrapper{"env", "XDG_RUNTIME_DIR=" + runtime.path()};
        TolvaneProcess tolvane(Mode::Headless, UserName, wrapper + variables);
        QVERIFY(tolvane.waitUntilListening());
        QCOMPARE(Query("6191, 23\r\n"), QByteArray("6191, 23 : USERID : WIN95 : wm-user\r\n"));
        ::kill(pid_t(tolvane.pid()), SIGTERM);
        QVERIFY(tolvane.waitForExit());
        QCOMPARE(tolvane.exitCode(), 0);
        const QString message = tolvane.standardError();
        QCOMPARE(message.count("offscreen"), 1);
        for (const QString &variable : variables)
            QVERIFY2(message.contains(variable), qPrintable(message)); // names what it tried
    }
};

TOLVANE_TEST_CLASS(WindowManagerTest)

} // namespace tolvane::test
#include "test_window_manager.moc"
