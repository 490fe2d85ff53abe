#pragma once
// The real Tolvane binary run as a child process, and the X tools that
// drive its windows the way a user would.

#include "app/router_row.h"
#include "ident/display_fields.h"
#include "loopback_client.h"

#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace tolvane::test {

class TolvaneProcess {
public:
    enum class Mode { Windowed, Headless };
    // The user name comes from a registry file in a fresh config folder,
    // byte for byte (one character per byte).
    // `wrapper` is a command that runs the binary (its path is added last,
    // then `arguments`).
    TolvaneProcess(Mode mode, const QString &userName, const QStringList &wrapper = {},
                   const QStringList &arguments = {});
    ~TolvaneProcess();

    bool waitUntilListening(int timeoutMs = 10000);
    bool waitForExit(int timeoutMs = 10000);
    int exitCode() const { return m_process.exitCode(); }
    bool exitedNormally() const { return m_process.exitStatus() == QProcess::NormalExit; }
    QString standardError();
    QString standardOutput();
    qint64 pid() const { return m_process.processId(); }
    // User and system CPU time consumed so far, in seconds.
    double cpuSeconds() const;

private:
    QProcess m_process;
    QString m_configHome;
};

// A query to port 113 of this namespace: the reply, or empty on failure.
QByteArray Query(const QByteArray &line, int timeoutMs = 5000, Loopback address = Loopback::IPv4);
bool portIsFree(std::uint16_t port = 113);

// Where a control of the main window lies, from a window built in this
// process: the same code, fonts and resolution as the binary's.
QRect controlGeometry(const QString &name);
// The fields of the window that do not show, within timeoutMs, what a main
// window with these captions shows; empty when all of them do.
QStringList fieldsNotShown(const QString &windowId, const QMap<ident::DisplayField, QString> &captions,
                           int timeoutMs = 5000);
// Whether the window's status row (the one --map-port or --peers-only
// adds) shows the verdict for `scope`, with no router, within timeoutMs.
bool statusRowShown(const QString &windowId, app::AnsweringScope scope, int timeoutMs = 5000);

// X11 helpers: window ids as xdotool prints them.
QString waitForVisibleWindow(const QString &namePattern, int timeoutMs = 10000);
bool isVisible(const QString &windowId);
void clickAt(const QString &windowId, int x, int y);
QString windowProperty(const QString &windowId, const QString &property);
bool runTool(const QString &program, const QStringList &arguments, QByteArray *output = nullptr);

} // namespace tolvane::test
