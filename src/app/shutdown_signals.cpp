#include "app/shutdown_signals.h"

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace app {

namespace {

// The handler writes a byte to one end; the event loop watches the other.
int signalSockets[2] = {-1, -1};
volatile std::sig_atomic_t signalCame = 0;

constexpr int ShutdownSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void onShutdownSignal(int)
{
    // The code it interrupted may be about to read errno.
    const int interrupted = errno;
    signalCame = 1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signalSockets[1], &byte, 1);
    errno = interrupted;
}

} // namespace

void catchShutdownSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalSockets) != 0)
        return; // the default action then ends the program
    struct sigaction action {};
    action.sa_handler = onShutdownSignal;
    sigemptyset(&action.sa_mask);
    sigset_t shutdown;
    sigemptyset(&shutdown);
    for (int signal : ShutdownSignals) {
        ::sigaction(signal, &action, nullptr);
        sigaddset(&shutdown, signal);
    }
    ::sigprocmask(SIG_UNBLOCK, &shutdown, nullptr);
}

int shutdownSignalDescriptor()
{
    return signalSockets[0];
}

void drainShutdownSignals()
{
    char drained[16];
    while (::read(signalSockets[0], drained, sizeof drained) > 0) {
    }
}

bool shutdownSignalCame()
{
    return signalCame != 0;
}

} // namespace app
