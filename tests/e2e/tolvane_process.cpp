/*
 * Runs the binary named by TOLVANE_BINARY as a child with its own config folder, and lets a test
 * watch it from outside: over loopback TCP, through X command-line tools, and by its pixels on the
 * screen. The constructor writes the user name into the folder before it starts the child, and the
 * destructor ends the child before it deletes the folder. What takes time to appear is polled
 * through waitFor. The picture checks build a Form1 in the test process, so they need a running Qt
 * GUI application there.
 */
#include "tolvane_process.h"

#include "loopback_client.h"

#include "app/form1.h"

#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::test {

TolvaneProcess::TolvaneProcess(Mode mode, const QString &userName, const QStringList &wrapper,
                               const QStringList &arguments)
{
    QTemporaryDir config;
    // The QTemporaryDir is local to the constructor and would delete the folder at its end, while
    // the child still needs it; the destructor deletes it instead.
    config.setAutoRemove(false);
    m_configHome = config.path();
    // The name goes in as bytes on standard input, one a character, so no
    // argument encoding stands between it and the file.
    QProcess writer;
    writer.start(QStringLiteral(TOLVANE_WRITE_REGISTRY), {m_configHome});
    writer.write(userName.toLatin1());
    // Closing the channel gives the writer its end of input.
    writer.closeWriteChannel();
    if (!writer.waitForFinished(10000) || writer.exitStatus() != QProcess::NormalExit || writer.exitCode() != 0)
        qWarning("write-registry failed: %s", writer.readAllStandardError().constData());
    // Readable by anyone, for a binary run as another user.
    const auto readable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ReadOther | QFileDevice::ExeOther;
    // QTemporaryDir creates its folder for the owner alone, and another user needs the execute bit
    // on both folders to reach the file.
    for (const QString &folder : {m_configHome, m_configHome + "/tolvane"})
        QFile::setPermissions(folder, readable);
    QFile::setPermissions(m_configHome + "/tolvane/registry.reg", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", m_configHome);
    // A platform set for the test run must not reach the child, which is to choose its own.
    environment.remove("QT_QPA_PLATFORM");
    // A wrapper can still put a display back, since it runs after this: "env", "DISPLAY=:4242"
    // starts a headless child with that one variable set.
    if (mode == Mode::Headless) {
        environment.remove("DISPLAY");
        environment.remove("WAYLAND_DISPLAY");
    }
    m_process.setProcessEnvironment(environment);
    const QString binary = qEnvironmentVariable("TOLVANE_BINARY");
    if (wrapper.isEmpty())
        m_process.start(binary, arguments);
    else
        m_process.start(wrapper.first(), wrapper.mid(1) + QStringList{binary} + arguments);
    // A failed start is not reported here; it leaves the process in NotRunning, so
    // waitUntilListening then returns false.
    m_process.waitForStarted();
}

TolvaneProcess::~TolvaneProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    QDir(m_configHome).removeRecursively();
}

bool TolvaneProcess::waitUntilListening(int timeoutMs)
{
    // The poll also stops when the process has ended, to save the rest of the timeout, so the
    // state is tested again afterwards to tell the two outcomes apart. A listener of any process
    // counts, so the port must be free before the start.
    return waitFor(
        [&] {
            if (m_process.state() == QProcess::NotRunning)
                return true;
            return !portIsFree();
        },
        timeoutMs)
        && m_process.state() == QProcess::Running;
}

bool TolvaneProcess::waitForExit(int timeoutMs)
{
    return m_process.waitForFinished(timeoutMs);
}

QString TolvaneProcess::standardError()
{
    // Reading empties the buffer: a second call returns just what has arrived since, so keep the
    // result if it is checked more than once.
    return QString::fromLocal8Bit(m_process.readAllStandardError());
}

QString TolvaneProcess::standardOutput()
{
    return QString::fromLocal8Bit(m_process.readAllStandardOutput());
}

double TolvaneProcess::cpuSeconds() const
{
    // Works while the process runs; afterwards its id is 0, there is no such file, and the result
    // is -1.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(m_process.processId()));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // The list starts at the third field of the line, the state, so indexes 11 and 12 are fields
    // 14 and 15. With 100 ticks a second, 250 and 50 ticks give 3.0 seconds.
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble(); // utime, stime
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

QByteArray Query(const QByteArray &line, int timeoutMs, Loopback address)
{
    const int fd = connectLoopback(113, address);
    if (fd < 0)
        return {};
    sendAll(fd, line, timeoutMs);
    const ReadResult result = readUntilClosed(fd, timeoutMs);
    ::close(fd);
    return result.data;
}

bool portIsFree(std::uint16_t port)
{
    // Probes by connecting, not binding, so it needs no privilege for a low port. A server that is
    // listening sees a connection that closes without a query.
    const int fd = connectLoopback(port);
    if (fd < 0)
        return true;
    ::close(fd);
    return false;
}

QRect controlGeometry(const QString &name)
{
    app::Form1 reference;
    QWidget *control = reference.findChild<QWidget *>(name);
    return control ? control->geometry() : QRect();
}

namespace {

// Whether the window shows, within timeoutMs, what `area` of the reference
// picture shows.
bool areaShown(const QString &windowId, const QImage &reference, const QRect &area, int timeoutMs)
{
    // Both sides are brought to one pixel format, because images of different formats compare
    // unequal. The match is exact, to the pixel.
    const QImage want = reference.copy(area).convertToFormat(QImage::Format_RGB32);
    return waitFor(
        [&] {
            const QImage shown = QGuiApplication::primaryScreen()->grabWindow(WId(windowId.toULongLong())).toImage();
            return shown.copy(area).convertToFormat(QImage::Format_RGB32) == want;
        },
        timeoutMs);
}

} // namespace

QStringList fieldsNotShown(const QString &windowId, const QMap<ident::DisplayField, QString> &captions,
                           int timeoutMs)
{
    app::Form1 expected;
    for (auto caption = captions.begin(); caption != captions.end(); ++caption)
        expected.setCaption(caption.key(), caption.value());
    const auto label = [&](ident::DisplayField field) {
        return expected.findChild<QLabel *>(QStringLiteral("Text%1").arg(int(field)));
    };
    // A burst of captions reaches the labels after the refresh interval.
    waitFor([&] {
        for (auto caption = captions.begin(); caption != captions.end(); ++caption)
            if (label(caption.key())->text() != caption.value())
                return false;
        return true;
    });
    const QImage reference = expected.grab().toImage();
    QStringList differing;
    // Each field has its own timeout, so three wrong fields can take three times timeoutMs.
    for (auto caption = captions.begin(); caption != captions.end(); ++caption)
        if (!areaShown(windowId, reference, label(caption.key())->geometry(), timeoutMs))
            differing << QStringLiteral("Text%1 (\"%2\")").arg(int(caption.key())).arg(caption.value());
    return differing;
}

bool statusRowShown(const QString &windowId, app::AnsweringScope scope, int timeoutMs)
{
    app::Form1 expected;
    expected.showRouterRow();
    const app::RowState state{std::nullopt, scope};
    expected.setStatus(app::verdictFor(state).sentences, state);
    const QLabel *row = expected.findChild<QLabel *>(QStringLiteral("Text7"));
    return areaShown(windowId, expected.grab().toImage(), row->geometry(), timeoutMs);
}

bool runTool(const QString &program, const QStringList &arguments, QByteArray *output)
{
    QProcess tool;
    tool.start(program, arguments);
    if (!tool.waitForFinished(10000))
        return false;
    // Filled before the exit code is judged, so a caller gets the output of a tool that failed;
    // after a timeout it is left untouched.
    if (output)
        *output = tool.readAllStandardOutput();
    return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

QString waitForVisibleWindow(const QString &namePattern, int timeoutMs)
{
    QString found;
    waitFor(
        [&] {
            QByteArray output;
            if (!runTool("xdotool", {"search", "--onlyvisible", "--name", namePattern}, &output))
                return false;
            // With several matches the first id printed is taken: "123\n456\n" gives "123".
            found = QString::fromLatin1(output).split('\n', Qt::SkipEmptyParts).value(0);
            return !found.isEmpty();
        },
        timeoutMs);
    return found;
}

bool isVisible(const QString &windowId)
{
    QByteArray output;
    runTool("xwininfo", {"-id", windowId}, &output);
    // A window is viewable when it and all its ancestors are mapped, so an iconified one is not.
    // If the tool fails, the output stays empty and the answer is false.
    return output.contains("Map State: IsViewable");
}

void clickAt(const QString &windowId, int x, int y)
{
    // x and y count from the window's top left corner. The click lands on whatever window is on
    // top at that point, and its effect has to be waited for by the caller.
    runTool("xdotool", {"mousemove", "--window", windowId, QString::number(x), QString::number(y), "click", "1"});
}

QString windowProperty(const QString &windowId, const QString &property)
{
    QByteArray output;
    runTool("xprop", {"-id", windowId, property}, &output);
    // This is the whole xprop line, name and type included; for a property that is not set it is
    // xprop's "not found" message, which tests look for.
    return QString::fromLatin1(output).trimmed();
}

} // namespace tolvane::test
