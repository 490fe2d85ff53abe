#pragma once
// Start-up and shutdown of the program.
//
// Start-up runs in this order, before the main window is shown: the
// logged-on user's name from the registry into the user-name field, the
// machine's address, the auxiliary socket, and the listener on port 113.
// When the listener cannot listen, the user is told why and what to do,
// and the program exits with status 1. Running headless, one line on
// `diagnostics` says that port 113 is served, once the listener listens.
// Every layer's messages go to that one stream (diagnostics.h).
//
// With --peers-only (or --map-port without --answer-everyone) only the
// machines this one holds a connection with are told the user's name
// (ident_service.h); a refused kernel lookup is reported on `diagnostics`.
//
// The ident port is bound before the program is made (it needs a privilege
// that is given up at once, privileges.h); the listener takes it at its
// place in the start-up order, and a failed bind is reported then.
//
// The service's captions reach the window at most once a frame
// (ident/coalesced_fields.h); the start-up's are shown with the window.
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
#include "ident/coalesced_fields.h"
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
    void watchShutdownSignals();
    void startPortMapping();
    void onServiceEnded();

    bool m_headless;
    Options m_options;
    std::ostream &m_diagnostics;
    net::Reactor m_reactor{m_diagnostics};
    Form1 m_form1;
    // Between the service and the window: replies may come faster than a
    // screen shows them.
    ident::CoalescedFields m_fields{m_reactor, m_form1};
    ident::IdentService m_service{m_reactor, m_fields};
    std::unique_ptr<router::PortMapper> m_portMapper;
};

} // namespace app
