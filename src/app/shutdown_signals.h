#pragma once
// SIGTERM, SIGINT and SIGHUP: the system or the user ending the program.
//
// They are caught from the very start of main, so that one arriving during
// start-up is not lost and does not kill the program outright: the handler
// only writes a byte to a pipe, and the event loop, once it runs, reads it
// and runs the same shutdown as closing the main window.

namespace app {

// Installs the handlers (and unblocks the signals, should the parent have
// blocked them). Call once, first thing in main.
void catchShutdownSignals();

// The descriptor that becomes readable once a shutdown signal came; -1 when
// it could not be made.
int shutdownSignalDescriptor();

// Reads what the signals wrote, so that the descriptor is quiet again.
void drainShutdownSignals();

// Whether a shutdown signal came, drained or not: start-up asks it between
// steps that may take long (the registry file), so as to cut them short.
bool shutdownSignalCame();

} // namespace app
