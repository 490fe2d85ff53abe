#pragma once
// Start-up and shutdown of the program.
//
// Start-up runs in this order, before the main window is shown: the
// logged-on user's name from the registry into the user-name field, the
// machine's address, the auxiliary socket, and the listener on port 113.
// When the listener cannot listen, the user is told why and the one remedy
// that fits (listen_failure.h), and the program exits with status 1 once
// the message is closed or a shutdown signal comes while it is shown.
// Running headless, one line on `diagnostics` says that port 113 is served,
// once the listener listens.
// Every layer's messages go to that one stream (diagnostics.h).
//
// With --peers-only (or --map-port without --answer-everyone) only the
// servers this machine is connected to are told the user's name
// (ident_service.h); a refused kernel lookup is reported on `diagnostics`.
// The window then has its status row, which says whom Tolvane answers:
// only servers this machine is connected to, or no one while the system
// refuses to list its connections. With --map-port the row shows the
// router's status instead, except while no one is answered.
//
// The ident port is bound before the program is made (it needs a privilege
// that is given up at once, privileges.h); the listener takes it at its
// place in the start-up order, and a failed bind is reported then.
//
// Shutdown is one path, whatever starts it: the leave button, closing the
// main window, or SIGTERM, SIGINT or SIGHUP (the session ending,
// shutdown_signals.h). It closes every open socket and ends the event loop.
//
// With --map-port the router is asked to forward port 113 once the
// listener listens (router/port_mapper.h); the window shows the status in
// its Router row and each change goes to `diagnostics` as one line. Shutdown then
// deletes the mapping first, waiting at most router::ReleaseDeadline.

#include "app/command_line.h"
#include "app/form1.h"
#include "ident/ident_service.h"
#include "net/bound_port.h"
#include "net/reactor.h"
#include "router/port_mapper.h"

#include <QObject>

#include <iosfwd>
#include <memory>

namespace app {

class Application : public QObject {
    Q_OBJECT
public:
    Application(bool headless, const Options &options, net::BoundPort identPort, std::ostream &diagnostics,
                QObject *parent = nullptr);

    // The start-up sequence; then the window is shown. Returns false, after
    // telling the user, when the ident port could not be listened on.
    bool start();

private:
    void reportListenFailure();
    // Runs `then` whenever a shutdown signal has come, for as long as
    // `context` lives.
    template <typename Then>
    void onShutdownSignal(QObject *context, Then then);
    void startPortMapping();
    void onServiceEnded();
    void showStatus();

    bool m_headless;
    Options m_options;
    int m_bindError; // errno of binding the ident port; 0 when bound
    std::ostream &m_diagnostics;
    net::Reactor m_reactor{m_diagnostics};
    Form1 m_form1;
    ident::IdentService m_service{m_reactor, m_form1};
    std::unique_ptr<router::PortMapper> m_portMapper;
    bool m_ending = false; // the router is deleting the mapping; the window is gone
};

} // namespace app
