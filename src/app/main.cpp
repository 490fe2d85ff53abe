// Tolvane: a desktop ident server (RFC 1413).

#include "app/application.h"
#include "app/display_platform.h"
#include "net/descriptor_limit.h"

#include <QApplication>

#include <iostream>

int main(int argc, char **argv)
{
    const bool headless = app::ChooseDisplayPlatform();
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
