// Tolvane: a desktop ident server (RFC 1413).

#include "app/application.h"
#include "app/command_line.h"
#include "app/diagnostics.h"
#include "app/display_platform.h"
#include "app/privileges.h"
#include "app/shutdown_signals.h"
#include "app/version.h"
#include "ident/ident_service.h"
#include "net/bound_port.h"
#include "net/descriptor_limit.h"

#include <QApplication>

#include <iostream>

namespace {
// Descriptors beside the service's: the display, the router's sockets, the
// files read at start-up.
constexpr std::uint64_t OtherDescriptors = 256;
} // namespace

int main(int argc, char **argv)
{
    app::catchShutdownSignals();
    app::Diagnostics diagnostics(std::cerr);
    const app::CommandLine commandLine = app::readCommandLine(argc, argv, std::cout, diagnostics);
    if (commandLine.exitStatus)
        return *commandLine.exitStatus;

    // The one privileged step, before any code that the environment can
    // choose is loaded; then no privilege is kept.
    net::raiseDescriptorLimit(ident::MostDescriptorsHeld + OtherDescriptors);
    net::BoundPort identPort = net::BoundPort::bind(ident::IdentPort);
    if (!app::dropPrivileges(diagnostics))
        return 1;

    const bool headless = app::chooseDisplayPlatform(diagnostics);
    int qtArgc = 1;
    char *qtArgv[] = {argv[0], nullptr}; // Qt reads none of the program's arguments
    QApplication qtApp(qtArgc, qtArgv);
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setApplicationVersion(QString::fromLatin1(app::Version));
    QApplication::setOrganizationName(QStringLiteral("The Tolvane developers"));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tolvane.Tolvane"));
    // The program ends through its one shutdown path, which waits for the
    // router to delete the mapping: closing the last window must not end
    // the event loop before that.
    QApplication::setQuitOnLastWindowClosed(false);

    app::Application tolvane(headless, commandLine.options, std::move(identPort), diagnostics);
    if (!tolvane.start())
        return 1;
    return QApplication::exec();
}
