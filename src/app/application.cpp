#include "app/application.h"

#include "logon/user_name.h"
#include "platform/registry.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

namespace app {

namespace {

int shutdownSignalPipe[2] = {-1, -1};

extern "C" void onShutdownSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(shutdownSignalPipe[1], &byte, 1);
}

} // namespace

Application::Application(bool headless, QObject *parent) : QObject(parent), m_headless(headless)
{
    connect(&m_form1, &Form1::leaveClicked, &m_service, &ident::IdentService::ShutDownService);
    connect(&m_form1, &Form1::unloaded, &m_service, &ident::IdentService::ShutDownService);
    connect(&m_service, &ident::IdentService::ended, qApp, &QCoreApplication::quit);
}

Application::~Application()
{
    for (int &fd : shutdownSignalPipe)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

bool Application::start()
{
    platform::Registry registry = platform::LoadStartupRegistry(std::cerr);
    m_form1.setCaption(ident::DisplayField::UserName,
                       logon::ShowUserName(registry, QStringLiteral("Network\\Logon"), QStringLiteral("username"),
                                           std::cerr));
    m_service.ShowLocalAddress();
    m_service.ConfigureAuxSocket();
    m_service.StartListener();
    if (!m_service.isListening()) {
        reportListenFailure();
        return false;
    }
    watchShutdownSignals();
    m_form1.show();
    return true;
}

void Application::reportListenFailure()
{
    const QString binary = QCoreApplication::applicationFilePath();
    const QString message =
        QStringLiteral("Tolvane cannot listen on TCP port %1: %2.\n\n"
                       "If another ident server is running, stop it and start Tolvane again.\n"
                       "If permission was denied, let Tolvane bind the port without running as root:\n"
                       "    sudo setcap cap_net_bind_service=+ep %3")
            .arg(ident::IdentPort)
            .arg(m_service.listenError(), binary);
    std::cerr << message.toStdString() << std::endl;
    if (!m_headless)
        QMessageBox::critical(nullptr, QStringLiteral("Tolvane"), message);
}

void Application::watchShutdownSignals()
{
    // The handler only writes a byte; the shutdown itself runs from the
    // event loop, like every other handler.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, shutdownSignalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(shutdownSignalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char drained[16];
        while (::read(shutdownSignalPipe[0], drained, sizeof drained) > 0) {
        }
        m_form1.close(); // the session ending unloads the main window
    });
    struct sigaction action {};
    action.sa_handler = onShutdownSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

} // namespace app
