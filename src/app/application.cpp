#include "app/application.h"

#include "app/shutdown_signals.h"
#include "logon/user_name.h"
#include "platform/startup_registry.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <ostream>

namespace app {

// The name goes from the logon lookup to the reply unchanged: the lookup's
// cut is the one the reply's length allows for.
static_assert(logon::MaxUserIdOctets == ident::MaxUserIdLength, "the user id's limit is RFC 1413's 512 octets");

Application::Application(bool headless, const Options &options, net::BoundPort identPort,
                         std::ostream &diagnostics, QObject *parent)
    : QObject(parent), m_headless(headless), m_options(options), m_diagnostics(diagnostics)
{
    m_service.Socket2()[0].setBoundPort(std::move(identPort));
    if (m_options.peersOnly)
        m_service.answerPeersOnly(m_diagnostics);
    connect(&m_form1, &Form1::leaveClicked, &m_service, &ident::IdentService::ShutDownService);
    connect(&m_form1, &Form1::unloaded, &m_service, &ident::IdentService::ShutDownService);
    connect(&m_service, &ident::IdentService::ended, this, &Application::onServiceEnded);
    if (m_options.mapPort)
        m_form1.showRouterRow();
}

void Application::startPortMapping()
{
    m_portMapper = std::make_unique<router::PortMapper>(m_reactor, router::PortMapper::Setup::ofThisMachine());
    connect(m_portMapper.get(), &router::PortMapper::statusChanged, this, [this](const QString &status) {
        m_diagnostics << "router: " << status.toStdString() << std::endl;
        m_form1.setRouterStatus(status);
    });
    connect(m_portMapper.get(), &router::PortMapper::released, qApp, &QCoreApplication::quit);
    connect(&m_service, &ident::IdentService::queryAnswered, m_portMapper.get(), &router::PortMapper::noteQuery);
    m_portMapper->start();
}

void Application::onServiceEnded()
{
    if (!m_portMapper) {
        QCoreApplication::quit();
        return;
    }
    // The router is given a moment to delete the mapping; the window is
    // gone meanwhile, as the user asked.
    m_form1.hide();
    m_portMapper->release();
}

bool Application::start()
{
    // A stop asked for meanwhile cuts the file short; the event loop then
    // runs the shutdown at once.
    platform::Registry registry = platform::loadStartupRegistry(m_diagnostics, shutdownSignalCame);
    m_form1.setCaption(ident::DisplayField::UserName,
                       logon::ShowUserName(registry, QString::fromLatin1(platform::LogonKeyPath),
                                           QString::fromLatin1(platform::LogonUserValue), m_diagnostics));
    m_service.ShowLocalAddress();
    m_service.ConfigureAuxSocket();
    m_service.StartListener();
    if (!m_service.isListening()) {
        reportListenFailure();
        return false;
    }
    if (m_headless) // no window shows that it runs
        m_diagnostics << "answering ident queries on TCP port " << ident::IdentPort << ", with no window." << std::endl;
    watchShutdownSignals();
    if (m_options.mapPort)
        startPortMapping();
    m_form1.show();
    return true;
}

void Application::reportListenFailure()
{
    const QString binary = QCoreApplication::applicationFilePath();
    // The program's name leads the dialog's text; on stderr the prefix names it.
    const QString problem =
        QStringLiteral("cannot listen on TCP port %1: %2.\n\n"
                       "If another ident server is running, stop it and start Tolvane again.\n"
                       "If permission was denied, let Tolvane bind the port without running as root:\n"
                       "    sudo setcap cap_net_bind_service=+ep %3")
            .arg(ident::IdentPort)
            .arg(m_service.listenError(), binary);
    m_diagnostics << problem.toStdString() << std::endl;
    if (!m_headless)
        QMessageBox::critical(nullptr, QStringLiteral("Tolvane"), QStringLiteral("Tolvane ") + problem);
}

void Application::watchShutdownSignals()
{
    const int descriptor = shutdownSignalDescriptor();
    if (descriptor < 0)
        return;
    auto *notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        drainShutdownSignals();
        m_form1.close(); // the session ending unloads the main window
    });
}

} // namespace app
