// Tolvane: a desktop ident server (RFC 1413).

#include "app/application.h"
#include "net/descriptor_limit.h"

#include <QApplication>

#include <iostream>

namespace {

// With no display and no platform chosen, run on the offscreen platform:
// the window then exists unseen and the ident service works the same.
bool ChooseHeadlessWhenNoDisplay()
{
    const bool chosen = qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    const bool display = qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
    if (chosen || display)
        return chosen && qgetenv("QT_QPA_PLATFORM") == "offscreen";
    qputenv("QT_QPA_PLATFORM", "offscreen");
    std::cerr << "Tolvane: no display found; running headless on the offscreen platform. "
                 "The ident service on port 113 works as usual."
              << std::endl;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const bool headless = ChooseHeadlessWhenNoDisplay();
    net::RaiseDescriptorLimit();

    QApplication qtApp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setApplicationVersion(QStringLiteral("1.00"));
    QApplication::setOrganizationName(QStringLiteral("The Tolvane developers"));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tolvane.Tolvane"));

    app::Application tolvane(headless);
    if (!tolvane.start())
        return 1;
    return QApplication::exec();
}
