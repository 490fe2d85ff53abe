// A shutdown signal's handler leaves errno as it found it: the code it
// interrupts may be about to read it, and a wrong value there reads as
// another failure (a lookup "refused" where it was only interrupted).

#include "app/shutdown_signals.h"
#include "test_main.h"

#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvane::test {

class ShutdownSignalsTest : public QObject {
    Q_OBJECT

private slots:
    // In a child of its own, since the handlers stay for the whole process.
    // The handler's write fails there (the reading end is closed), so that
    // it sets errno: what the interrupted code sees must still be its own.
    void handlerKeepsErrno()
    {
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            std::signal(SIGPIPE, SIG_IGN);
            app::catchShutdownSignals();
            ::close(app::shutdownSignalDescriptor());
            errno = EDOM;
            std::raise(SIGHUP);
            const int seen = errno;
            ::_exit(!app::shutdownSignalCame() ? 100 : seen == EDOM ? 0 : seen);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QVERIFY2(WEXITSTATUS(status) != 100, "the signal was not caught");
        QVERIFY2(WEXITSTATUS(status) == 0,
                 qPrintable(QStringLiteral("errno after the handler: %1").arg(std::strerror(WEXITSTATUS(status)))));
    }
};

TOLVANE_TEST_CLASS(ShutdownSignalsTest)

} // namespace tolvane::test

#include "test_shutdown_signals.moc"
