// Memory kept for the next object of a type: it is handed out again, and
// under AddressSanitizer a kept block may not be used until it is.

#include "test_main.h"

#include "net/spare_blocks.h"

#include <QTest>

#include <cstddef>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif

using namespace net;

namespace {

// A type of the tests' own, so that no other object shares its blocks.
struct Probe : KeepsSpareBlocks<Probe> {
    int value = 7;
    char room[60] = {};
};

#ifdef ASAN_POISON_MEMORY_REGION
// Of the block's bytes, how many AddressSanitizer would report if used.
int poisonedBytes(const void *block, std::size_t size)
{
    int poisoned = 0;
    for (std::size_t i = 0; i < size; ++i)
        poisoned += __asan_address_is_poisoned(static_cast<const char *>(block) + i) ? 1 : 0;
    return poisoned;
}
#endif

} // namespace

namespace tolvane::test {

class SpareBlocksTest : public QObject {
    Q_OBJECT
private slots:
    // In every build, sanitizers included: an object's block is the next
    // one's. Without the pool, AddressSanitizer's quarantine would give
    // another.
    void freedBlockIsHandedOutAgain()
    {
        auto *first = new Probe;
        const void *block = first;
        delete first;
        auto next = std::make_unique<Probe>();
        QCOMPARE(static_cast<const void *>(next.get()), block);
        QCOMPARE(next->value, 7);
    }

    // While kept, every byte of the block is poisoned; handed out again,
    // none is.
    void keptBlockIsPoisonedUntilHandedOut()
    {
#ifdef ASAN_POISON_MEMORY_REGION
        auto *first = new Probe;
        const void *block = first;
        QCOMPARE(poisonedBytes(block, sizeof(Probe)), 0);
        delete first;
        QCOMPARE(poisonedBytes(block, sizeof(Probe)), int(sizeof(Probe)));
        auto next = std::make_unique<Probe>();
        QCOMPARE(static_cast<const void *>(next.get()), block);
        QCOMPARE(poisonedBytes(block, sizeof(Probe)), 0);
#else
        QSKIP("built without AddressSanitizer");
#endif
    }

    // A read of a kept object is reported, and ends the process, as a read
    // of freed memory would be. In a child process, which the report ends.
    void useOfAKeptBlockIsReported()
    {
#ifdef ASAN_POISON_MEMORY_REGION
        int report[2];
        QCOMPARE(::pipe(report), 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::dup2(report[1], STDERR_FILENO); // the sanitizer's report, then its exit status
            // Held where the compiler cannot see it freed.
            void *volatile kept = new Probe;
            delete static_cast<Probe *>(kept);
            static_cast<void>(*static_cast<volatile const char *>(kept));
            ::_exit(0); // reached only if the read was not reported
        }
        ::close(report[1]);
        QByteArray said;
        char buffer[4096];
        for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
            said.append(buffer, got);
        ::close(report[0]);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY2(!(WIFEXITED(status) && WEXITSTATUS(status) == 0), "the read went unreported");
        QVERIFY2(said.contains("use-after-poison"), said.constData());
#else
        QSKIP("built without AddressSanitizer");
#endif
    }
};

TOLVANE_TEST_CLASS(SpareBlocksTest)

} // namespace tolvane::test
#include "test_spare_blocks.moc"
