#include "app/application.h"

#include "app/listen_failure.h"
#include "app/shutdown_signals.h"
#include "logon/user_name.h"
#include "platform/startup_registry.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <ostream>

namespace app {

// The name goes from the logon lookup to the reply unchanged: the lookup's
// cut is the one the reply's length allows for.
static_assert(logon::MaxUserIdOctets == ident::MaxUserIdLength, "the user id's limit is RFC 1413's 512 octets");

Application::Application(bool headless, const Options &options, net::BoundPort identPort,
                         std::ostream &diagnostics, QObject *parent)
    : QObject(parent), m_headless(headless), m_options(options), m_bindError(identPort.error()),
      m_diagnostics(diagnostics)
{
    m_service.adoptIdentPort(std::move(identPort));
    connect(&m_form1, &Form1::leaveClicked, &m_service, &ident::IdentService::ShutDownService);
    connect(&m_form1, &Form1::unloaded, &m_service, &ident::IdentService::ShutDownService);
    connect(&m_service, &ident::IdentService::ended, this, &Application::onServiceEnded);
    connect(&m_service, &ident::IdentService::answeringScopeChanged, this, &Application::showStatus);
    if (m_options.mapPort || m_options.peersOnly)
        m_form1.showRouterRow();
    if (m_options.peersOnly)
        m_service.answerPeersOnly(m_diagnostics);
}

void Application::showStatus()
{
    // The window is gone once the exit began; the router's last words go
    // to `diagnostics` alone.
    if (m_ending)
        return;
    RowState state;
    state.scope = m_service.answeringScope();
    QString fullText;
    if (m_portMapper) {
        state.reachability = m_portMapper->reachability();
        fullText = m_portMapper->status();
    }
    // The row's full text: the router's own words, else whom it answers.
    if (fullText.isEmpty())
        fullText = verdictFor(RowState{std::nullopt, state.scope}).sentences;
    // One change of the router comes as two signals; the row is drawn again
    // only for the first, as the second changes nothing it shows.
    m_form1.setStatus(fullText, state);
}

void Application::startPortMapping()
{
    m_portMapper = std::make_unique<router::PortMapper>(m_reactor, router::PortMapper::Setup::ofThisMachine());
    connect(m_portMapper.get(), &router::PortMapper::statusChanged, this, [this](const QString &status) {
        m_diagnostics << "router: " << status.toStdString() << std::endl;
        showStatus();
    });
    connect(m_portMapper.get(), &router::PortMapper::reachabilityChanged, this, &Application::showStatus);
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
    m_ending = true;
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
    // The session ending unloads the main window.
    onShutdownSignal(this, [this] { m_form1.close(); });
    if (m_options.mapPort)
        startPortMapping();
    m_form1.show();
    return true;
}

void Application::reportListenFailure()
{
    const ListenFailure failure = describeListenFailure(ident::IdentPort, m_bindError, m_service.listenError(),
                                                        QCoreApplication::applicationFilePath());
    m_diagnostics << failure.text().toStdString() << std::endl;
    if (m_headless)
        return;
    ListenFailureDialog dialog(failure);
    // The session ending while the message is shown ends it as OK does.
    onShutdownSignal(&dialog, [&dialog] { dialog.reject(); });
    dialog.exec();
}

template <typename Then>
void Application::onShutdownSignal(QObject *context, Then then)
{
    const int descriptor = shutdownSignalDescriptor();
    if (descriptor < 0)
        return;
    auto *notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, context);
    connect(notifier, &QSocketNotifier::activated, context, [then] {
        drainShutdownSignals();
        then();
    });
}

} // namespace app
