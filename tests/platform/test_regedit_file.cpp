// REGEDIT4 files: what is applied, and how malformed lines are reported
// (file name, line number, reason) and skipped without stopping the rest.

#include "platform/regedit_file.h"
#include "platform/startup_registry.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform;

namespace {

// Feeds REGEDIT4 text to the parser and checks the returned problem count, the diagnostics it
// wrote and the store it filled. In-memory cases mostly go through applyToFreshStore(), which
// starts from an empty store, while cases about the path itself make a file, folder, FIFO or link
// in a temporary folder and call applyRegeditFile(). A slot ending in _data supplies the rows for
// the slot it is named after. Good lines placed around a bad one show that parsing went on. The
// expected messages hold line numbers, so a line added to a test text shifts them.
constexpr char File[] = "fixture.reg";

// The result of one run. The count and the messages are kept apart because they can differ: one
// message may stand for many skipped lines.
struct Applied {
    RegistryStore store;
    int problems = 0;
    QStringList messages;
};

Applied applyToFreshStore(const QByteArray &text)
{
    Applied applied;
    std::ostringstream diagnostics;
    applied.problems = applyRegeditText(text.toStdString(), File, applied.store, diagnostics);
    // Skipping empty parts drops the piece after the last newline, so a run without problems gives
    // an empty list and not a list holding one empty string.
    applied.messages = QString::fromStdString(diagnostics.str()).split('\n', Qt::SkipEmptyParts);
    return applied;
}

// Gives the stored bytes with their NUL, if there is one. A missing value and a value of another
// type both come back empty, so a comparison with Yes also checks that the value exists and is
// REG_SZ.
QByteArray Text(const RegistryStore &store, const char *key, const char *name)
{
    const StoredValue *value = store.findValue(HKEY_LOCAL_MACHINE, key, name);
    if (!value || value->type != REG_SZ)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(value->data.data()),
                      static_cast<qsizetype>(value->data.size()));
}

// The length is given because a QByteArray made from the pointer alone would end before the NUL.
// Quoted text is stored with its NUL, so "yes" takes 4 bytes.
const QByteArray Yes("yes\0", 4);

// Does nothing, yet has to be a real function: an ignored SIGALRM would not interrupt a blocked
// call, and the default action would end the test program.
void interrupted(int) {}

// Interrupts a blocking system call of this thread once the time is up,
// rather than letting it hang the test.
class InterruptAfter {
public:
    // Installs the handler before starting the alarm, so that the signal cannot arrive while the
    // default action is still in place. The delay must be at least one second, since alarm(0)
    // cancels an alarm and sets none.
    explicit InterruptAfter(std::chrono::seconds delay)
    {
        // The empty braces zero sa_flags, which is what keeps SA_RESTART off.
        struct sigaction action {};
        action.sa_handler = interrupted; // no SA_RESTART: the call returns EINTR
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, &m_saved);
        ::alarm(static_cast<unsigned>(delay.count()));
    }
    // Cancels the alarm first and only then puts the old handler back. In the other order an alarm
    // going off in between would reach the old action, which by default ends the process.
    ~InterruptAfter()
    {
        ::alarm(0);
        ::sigaction(SIGALRM, &m_saved, nullptr);
    }
    // A copy would cancel the alarm and restore the handler a second time, when the first of the
    // two objects is destroyed. The alarm and the handler belong to the whole process, so one
    // object has to own them.
    InterruptAfter(const InterruptAfter &) = delete;
    InterruptAfter &operator=(const InterruptAfter &) = delete;

private:
    // The handler found at construction. The word struct is needed because the function
    // sigaction() hides the type of the same name.
    struct sigaction m_saved {};
};

} // namespace

namespace tolvane::test {

// Qt Test runs the private slots as tests. Where a slot has a partner ending in _data, it runs
// once for each row that the partner adds.
class RegeditFileTest : public QObject {
    Q_OBJECT

private slots:
    void malformedValueLine_data();
    void malformedValueLine();
    void malformedKeyLine_data();
    void malformedKeyLine();
    void keysAtTheLimitsAreKept_data();
    void keysAtTheLimitsAreKept();
    void headerRequired_data();
    void headerRequired();
    void linesThatChangeNothing_data();
    void linesThatChangeNothing();
    void lineNumbersCountContinuedLines();
    void keysPastTheLimitAreSkipped();
    void valuesPastTheLimitAreSkipped();
    void whatPassesTheMemoryBudgetIsSkipped();
    void aStopLeavesTheRest_data();
    void aStopLeavesTheRest();
    void everyProblemReportedTheRestApplied();
    void layoutIsTolerated();
    void fileAtThePath_data();
    void fileAtThePath();
};

// Each row holds one faulty line and a part of the message expected for it. Where the line names a
// value, the name is mostly "bad", which the test then looks for in the store.
void RegeditFileTest::malformedValueLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("reason");

    // The line is wrapped in QByteArray because Qt Test stores a plain literal as a QString, which
    // would not match the type of the "line" column. The reason column is a QString, so there the
    // bare literal fits.
    QTest::newRow("no =") << QByteArray("\"bad\" \"x\"") << "'=' expected after the value name";
    QTest::newRow("name unclosed") << QByteArray("\"bad=dword:1")
                                   << "value name: a quoted text has no closing quote";
    // In the file this reads "b\ad". A backslash in quotes may only stand before another backslash
    // or a quote, so one before a letter is refused, in a name as well as in a text.
    QTest::newRow("name bad escape") << QByteArray("\"b\\ad\"=\"x\"")
                                     << "value name: a backslash in quotes";
    QTest::newRow("text unclosed") << QByteArray("\"bad\"=\"x") << "no closing quote";
    QTest::newRow("text bad escape") << QByteArray("\"bad\"=\"a\\nb\"") << "a backslash in quotes";
    QTest::newRow("text then more") << QByteArray("\"bad\"=\"x\" y") << "text after the closing quote";
    // The digits are counted, not only the value: 000000001 is just 1, but has nine digits where
    // eight is the most a 32-bit number needs.
    QTest::newRow("dword 9 digits") << QByteArray("\"bad\"=dword:000000001") << "dword:";
    QTest::newRow("dword not hex") << QByteArray("\"bad\"=dword:xyz") << "dword:";
    QTest::newRow("dword empty") << QByteArray("\"bad\"=dword:") << "dword:";
    QTest::newRow("hex bad digit") << QByteArray("\"bad\"=hex:0g") << "hex data";
    QTest::newRow("hex 3 digits") << QByteArray("\"bad\"=hex:100") << "hex data";
    // A gap between two commas is an error, while a comma after the last byte is accepted, as
    // value "g" in everyProblemReportedTheRestApplied() shows.
    QTest::newRow("hex empty byte") << QByteArray("\"bad\"=hex:01,,02") << "hex data";
    QTest::newRow("hex(N) unclosed") << QByteArray("\"bad\"=hex(7:00") << "hex(N):";
    QTest::newRow("hex(N) no colon") << QByteArray("\"bad\"=hex(7)00") << "hex(N):";
    QTest::newRow("hex(N) no type") << QByteArray("\"bad\"=hex():00") << "hex(N):";
    QTest::newRow("hex(N) type not hex") << QByteArray("\"bad\"=hex(z):00") << "hex(N):";
    QTest::newRow("unknown data") << QByteArray("\"bad\"=str:x") << "unknown data";
    QTest::newRow("nothing after =") << QByteArray("\"bad\"=") << "unknown data";
    QTest::newRow("not a line kind") << QByteArray("bad=1") << "not a key line";
    QTest::newRow("stray bracket") << QByteArray("]") << "not a key line";
}

// Puts the faulty line fourth, after the header, the key line and "before", and follows it with
// "after". Both neighbours must be stored, so the fault costs its own line and the key stays open.
void RegeditFileTest::malformedValueLine()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, reason);

    const Applied applied = applyToFreshStore("REGEDIT4\n"
                                  "[HKEY_LOCAL_MACHINE\\Network\\Logon]\n"
                                  "\"before\"=\"yes\"\n" +
                                  line +
                                  "\n"
                                  "\"after\"=\"yes\"\n");
    // Count and messages are both checked, since one fault must not be reported twice, for
    // instance by the rest of a line being read as a line of its own.
    QCOMPARE(applied.problems, 1);
    QCOMPARE(applied.messages.size(), 1);
    const QString message = applied.messages.first();
    QVERIFY2(message.startsWith("fixture.reg:4: "), qPrintable(message));
    QVERIFY2(message.contains(reason), qPrintable(message));
    QVERIFY2(message.endsWith("; line skipped"), qPrintable(message));
    QCOMPARE(Text(applied.store, LogonKeyPath, "before"), Yes);
    QCOMPARE(Text(applied.store, LogonKeyPath, "after"), Yes);
    // A line that is refused must not leave a value behind, not even an empty or half-read one.
    QVERIFY(!applied.store.findValue(HKEY_LOCAL_MACHINE, LogonKeyPath, "bad"));
}

// Rows of key lines that must be refused as a whole. Apart from the unknown roots, most of them
// begin with a valid root and "Network", so that a path built only in part would show in the
// store.
void RegeditFileTest::malformedKeyLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("reason");

    QTest::newRow("no ]") << QByteArray("[HKEY_LOCAL_MACHINE\\Network") << "must end with ']'";
    QTest::newRow("unknown root") << QByteArray("[HKEY_NOWHERE\\Network]")
                                  << "unknown root key \"HKEY_NOWHERE\"";
    // The short root names are not accepted in a file. The HKLM and HKCU in
    // linesThatChangeNothing_data() are only the notation of that table.
    QTest::newRow("abbreviated root") << QByteArray("[HKLM\\Network]") << "unknown root key";
    // With nothing between the brackets the root name is empty, and this is reported as an unknown
    // root.
    QTest::newRow("empty") << QByteArray("[]") << "unknown root key";
    QTest::newRow("doubled backslash") << QByteArray("[HKEY_LOCAL_MACHINE\\\\Network]")
                                       << "empty level";
    QTest::newRow("trailing backslash") << QByteArray("[HKEY_LOCAL_MACHINE\\Network\\]")
                                        << "empty level";
    QTest::newRow("root and backslash") << QByteArray("[HKEY_LOCAL_MACHINE\\]") << "empty level";
    QTest::newRow("delete unknown root") << QByteArray("[-HKEY_NOWHERE\\A]") << "unknown root key";
    // "Network" is one level and the 512 repeats of "\a" add the rest, which makes 513. The root
    // is not counted.
    QTest::newRow("513 levels") << "[HKEY_LOCAL_MACHINE\\Network" + QByteArray("\\a").repeated(512) + "]"
                                << "the key path is more than 512 levels deep";
    QTest::newRow("delete 513 levels") << "[-HKEY_LOCAL_MACHINE\\Network" + QByteArray("\\a").repeated(512) + "]"
                                       << "the key path is more than 512 levels deep";
    // One character over the limit; keysAtTheLimitsAreKept_data() has the row with 255.
    QTest::newRow("a name of 256 characters") << "[HKEY_LOCAL_MACHINE\\Network\\" + QByteArray(256, 'n') + "]"
                                              << "a key name is longer than 255 characters";
    // Refused having read a bounded part of the line, its levels never built.
    QTest::newRow("8 MiB of one-character levels")
        << "[HKEY_LOCAL_MACHINE\\Network" + QByteArray("\\a").repeated(4 << 20) + "]"
        << "the key path is more than 512 levels deep";
    // 8 << 20 is 8,388,608 characters. The message is the same as for 256, so the length of the
    // name makes no difference to what is reported.
    QTest::newRow("an 8 MiB name") << "[HKEY_LOCAL_MACHINE\\Network\\" + QByteArray(8 << 20, 'n') + "]"
                                   << "a key name is longer than 255 characters";
}

// After a refused key line its values have no key to go to. They are dropped without messages of
// their own until the next key line, so that they cannot land in a key opened earlier.
void RegeditFileTest::malformedKeyLine()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, reason);

    // "skipped too" runs over two lines on purpose. If skipping ignored the continuation, "  02"
    // would be taken for a line of its own and reported as a second problem.
    const Applied applied = applyToFreshStore("REGEDIT4\n" + line +
                                  "\n"
                                  "\"skipped\"=\"yes\"\n"
                                  "\"skipped too\"=hex:01,\\\n"
                                  "  02\n"
                                  "[HKEY_LOCAL_MACHINE\\Next]\n"
                                  "\"after\"=\"yes\"\n");
    QCOMPARE(applied.problems, 1);
    QCOMPARE(applied.messages.size(), 1);
    const QString message = applied.messages.first();
    QVERIFY2(message.startsWith("fixture.reg:2: "), qPrintable(message));
    QVERIFY2(message.contains(reason), qPrintable(message));
    QVERIFY2(message.endsWith("; key line and its values skipped"), qPrintable(message));
    // Several rows start with a valid "Network" level. Finding that key here would mean levels
    // were created before the whole path had been checked.
    QVERIFY(!applied.store.hasKey(HKEY_LOCAL_MACHINE, "Network"));
    QCOMPARE(Text(applied.store, "Next", "after"), Yes);
}

// The largest sizes still accepted: "Network" and 511 repeats make 512 levels, and the name has
// 255 characters. With the rows one larger in malformedKeyLine_data() they pin both limits from
// either side.
void RegeditFileTest::keysAtTheLimitsAreKept_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("512 levels") << "Network" + QByteArray("\\a").repeated(511);
    QTest::newRow("a name of 255 characters") << "Network\\" + QByteArray(255, 'n');
}

void RegeditFileTest::keysAtTheLimitsAreKept()
{
    QFETCH(QByteArray, path);
    const Applied applied = applyToFreshStore("REGEDIT4\n[HKEY_LOCAL_MACHINE\\" + path + "]\n\"v\"=\"yes\"\n");
    QCOMPARE(applied.messages, QStringList());
    // Reading the value back by its full path shows that the deepest level was really made and
    // that lookups accept a path of this size too.
    QCOMPARE(Text(applied.store, path.constData(), "v"), Yes);
}

// Each header is put before an otherwise valid key and value. With the empty one the key line
// itself becomes the first line, which is then refused as a header.
void RegeditFileTest::headerRequired_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("blank first line") << QByteArray("\n");
    QTest::newRow("other version") << QByteArray("REGEDIT5\n");
    QTest::newRow("version 5 text") << QByteArray("Windows Registry Editor Version 5.00\n");
    // The header is compared with regard to case, unlike the root names, which layoutIsTolerated()
    // writes in lower case.
    QTest::newRow("lower case") << QByteArray("regedit4\n");
}

void RegeditFileTest::headerRequired()
{
    QFETCH(QByteArray, header);
    const Applied applied =
        applyToFreshStore(header + "[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"v\"=\"yes\"\n");
    // One problem for the whole file: the lines after a wrong header are not read and add nothing
    // to the count.
    QCOMPARE(applied.problems, 1);
    QCOMPARE(applied.messages,
             QStringList{"fixture.reg:1: the first line is not REGEDIT4; file ignored"});
    QVERIFY(!applied.store.hasKey(HKEY_LOCAL_MACHINE, "Network"));
}

// `present` and `absent` name keys as "ROOT\\path" and values as
// "ROOT\\path:name" (ROOT is HKLM or HKCU); a value present reads "yes".
// Each of `messages` starts the message of its line.
void RegeditFileTest::linesThatChangeNothing_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    // "HKLM:" stands for the default value of the root, which has an empty name. The deletion
    // between the two value lines opens no key, so the second value is still reported as coming
    // before any key line.
    QTest::newRow("a value outside a key")
        << QByteArray("REGEDIT4\n"
                      "\"v\"=\"x\"\n"
                      "[-HKEY_LOCAL_MACHINE\\Gone]\n"
                      "@=\"y\"\n")
        << QStringList{"fixture.reg:2: a value line before any key line",
                       "fixture.reg:4: a value line before any key line"}
        << QStringList() << QStringList{"HKLM:v", "HKLM:", "HKLM\\Gone"};
    // The refused deletion must leave the tree under the root alone, hence the check that "v"
    // still reads "yes".
    QTest::newRow("a root cannot be deleted")
        << QByteArray("REGEDIT4\n"
                      "[HKEY_LOCAL_MACHINE\\Network\\Logon]\n"
                      "\"v\"=\"yes\"\n"
                      "[-HKEY_LOCAL_MACHINE]\n")
        << QStringList{"fixture.reg:4: a root key cannot be deleted; line skipped"}
        << QStringList{"HKLM\\Network\\Logon:v"} << QStringList();
    QTest::newRow("a continuation to the end")
        << QByteArray("REGEDIT4\n"
                      "[HKEY_LOCAL_MACHINE\\Network\\Logon]\n"
                      "\"v\"=hex:01,\\\n"
                      "  02,\\\n")
        << QStringList{"fixture.reg:3: the file ends inside a continued hex value; line skipped"}
        << QStringList() << QStringList{"HKLM\\Network\\Logon:v"};
    // The key line creates Software, A and B. Deleting A takes B with it but leaves Software,
    // though only the path of B brought it into being.
    QTest::newRow("deletions of what is missing are silent")
        << QByteArray("REGEDIT4\n"
                      "[-HKEY_LOCAL_MACHINE\\Nowhere\\Deep]\n"
                      "[HKEY_CURRENT_USER\\Software\\A\\B]\n"
                      "\"gone\"=-\n"
                      "@=-\n"
                      "[-HKEY_CURRENT_USER\\Software\\A]\n")
        << QStringList() << QStringList{"HKCU\\Software"} << QStringList{"HKCU\\Software\\A"};
}

// Splits the notation of the table. "HKLM\Network\Logon:v" becomes the local machine root, the
// path "Network\Logon" and the name "v".
void RegeditFileTest::linesThatChangeNothing()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    const Applied applied = applyToFreshStore(text);
    QCOMPARE(applied.problems, messages.size());
    // Must stand before the loop: a failed QCOMPARE leaves the function, so the index below stays
    // within both lists.
    QCOMPARE(applied.messages.size(), messages.size());
    for (qsizetype i = 0; i < messages.size(); ++i)
        QVERIFY2(applied.messages[i].startsWith(messages[i]), qPrintable(applied.messages[i]));
    // Runs the same lookup over both lists; only the expected answer differs.
    for (const bool wanted : {true, false}) {
        for (const QString &entry : wanted ? present : absent) {
            const QString place = entry.section(':', 0, 0);
            const HKEY root = place.startsWith("HKCU") ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
            // Takes what follows the first backslash. An entry with the root alone gives an empty
            // path, which stands for the root key itself.
            const std::string path = place.section('\\', 1).toStdString();
            const bool found = entry.contains(':')
                                   ? applied.store.findValue(root, path, entry.section(':', 1).toStdString()) != nullptr
                                   : applied.store.hasKey(root, path);
            QVERIFY2(found == wanted, qPrintable(entry));
            // Only a value that must be present has a text to compare.
            if (wanted && entry.contains(':'))
                QCOMPARE(Text(applied.store, path.c_str(), qPrintable(entry.section(':', 1))), Yes);
        }
    }
}

// One file builds 100,000 keys at most: the key line past the limit, its
// values and every later line that would add a key are skipped, and told
// once; a key that exists is still opened.
void RegeditFileTest::keysPastTheLimitAreSkipped()
{
    QByteArray text = "REGEDIT4\n";
    for (int i = 0; i < 99999; ++i)
        text += "[HKEY_CURRENT_USER\\k" + QByteArray::number(i) + "]\n";
    text += "[HKEY_CURRENT_USER\\deep\\er]\n"  // line 100001: two keys, one is left
            "\"v\"=\"yes\"\n"
            "[HKEY_CURRENT_USER\\one]\n"          // would fit, but follows a skipped key
            "[HKEY_CURRENT_USER\\k5]\n"
            "\"v\"=\"yes\"\n";
    const Applied applied = applyToFreshStore(text);
    QCOMPARE(applied.problems, 1);
    QCOMPARE(applied.messages,
             QStringList{"fixture.reg:100001: more than 100000 keys; this key line, its values and every later line "
                         "that adds keys skipped"});
    QVERIFY(applied.store.hasKey(HKEY_CURRENT_USER, "k99998"));
    // One of the two levels would still have fitted. The key line is taken whole or not at all, so
    // "deep" must not exist without "er".
    QVERIFY(!applied.store.hasKey(HKEY_CURRENT_USER, "deep"));
    QVERIFY(!applied.store.hasKey(HKEY_CURRENT_USER, "one"));
    // Opening k5 adds no key, and it also ends the skipping of values that began with the refused
    // key line.
    QVERIFY(applied.store.findValue(HKEY_CURRENT_USER, "k5", "v"));
}

// And 100,000 values: a value that exists may still be set again.
void RegeditFileTest::valuesPastTheLimitAreSkipped()
{
    QByteArray text = "REGEDIT4\n[HKEY_CURRENT_USER\\Many]\n";
    for (int i = 0; i < 100000; ++i)
        text += "\"v" + QByteArray::number(i) + "\"=dword:1\n";
    text += "\"over\"=dword:1\n"  // line 100003
            "\"v7\"=dword:2\n"
            "[HKEY_CURRENT_USER\\Other]\n"
            "\"more\"=dword:1\n";
    const Applied applied = applyToFreshStore(text);
    QCOMPARE(applied.messages,
             QStringList{"fixture.reg:100003: more than 100000 values; this line and every later one that adds a "
                         "value skipped"});
    QCOMPARE(applied.problems, 1);
    QVERIFY(applied.store.findValue(HKEY_CURRENT_USER, "Many", "v99999"));
    QVERIFY(!applied.store.findValue(HKEY_CURRENT_USER, "Many", "over"));
    // The limit counts the values of the file and not those of one key, so a new key gives no
    // fresh room.
    QVERIFY(!applied.store.findValue(HKEY_CURRENT_USER, "Other", "more"));
    const StoredValue *again = applied.store.findValue(HKEY_CURRENT_USER, "Many", "v7");
    QVERIFY(again);
    // A dword is kept as four bytes with the lowest first, so 2 is stored as 2, 0, 0, 0. A 1 in
    // front would mean the second assignment was lost.
    QCOMPARE(again->data, (std::vector<BYTE>{2, 0, 0, 0}));
}

// A short text of deep keys, each level a name of one letter, cannot build
// a hundred times its size: past 1 MiB (for a short text) the line that
// would add more is skipped, and every later one that adds a key or value.
void RegeditFileTest::whatPassesTheMemoryBudgetIsSkipped()
{
    QByteArray text = "REGEDIT4\n";
    // Each path has its number as the first level and 511 more below it. No level is shared
    // between the lines, so each line asks for 512 new keys.
    for (int key = 1; key <= 20; ++key)  // lines 2 to 21, 512 keys each
        text += "[HKEY_CURRENT_USER\\" + QByteArray::number(key) + QByteArray("\\a").repeated(511) + "]\n";
    text += "[HKEY_CURRENT_USER\\1]\n"  // it exists: opened
            "\"v\"=dword:1\n";
    const Applied applied = applyToFreshStore(text);
    QCOMPARE(applied.problems, 1);
    QCOMPARE(applied.messages.size(), 1);
    QVERIFY2(applied.messages[0].startsWith("fixture.reg:12: the keys and values would take more than 1048576 bytes"),
             qPrintable(applied.messages[0]));
    QVERIFY(applied.store.hasKey(HKEY_CURRENT_USER, "10"));
    for (const char *skipped : {"11", "12", "20"})
        QVERIFY2(!applied.store.hasKey(HKEY_CURRENT_USER, skipped), skipped);
    // The key line for "1" is accepted, since that key exists, but its value would take new memory
    // and is skipped like the later keys.
    QVERIFY(!applied.store.findValue(HKEY_CURRENT_USER, "1", "v"));
}

// A stop asked for while the text is read leaves the rest unapplied, soon
// after it came, however the lines fall; one asked for before the file is
// read leaves all of it.
void RegeditFileTest::aStopLeavesTheRest_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("a line each") << QByteArray("=dword:1\n");
    QTest::newRow("continued over two lines each") << QByteArray("=hex:01,\\\n  02\n");
}

// Looks at a stop in the middle of the text first, then at one already asked for when a file is to
// be read.
void RegeditFileTest::aStopLeavesTheRest()
{
    QFETCH(QByteArray, value);
    QByteArray text = "REGEDIT4\n[HKEY_CURRENT_USER\\Many]\n";
    for (int i = 0; i < 100000; ++i)
        text += "\"v" + QByteArray::number(i) + "\"" + value;
    int asked = 0;
    // Answers false the first time and true the second. The counter is captured by reference so
    // that the test can read it afterwards.
    const StopRequested stopAfterTheFirstLook = [&asked] { return ++asked > 1; };
    RegistryStore store;
    std::ostringstream diagnostics;
    applyRegeditText(text.toStdString(), File, store, diagnostics, stopAfterTheFirstLook);
    QVERIFY(store.findValue(HKEY_CURRENT_USER, "Many", "v0"));
    // Bounds the delay: out of 100,000 values the second look must come before v20000 is stored.
    QVERIFY(!store.findValue(HKEY_CURRENT_USER, "Many", "v20000"));
    // Exactly two looks mean that the function was not asked again once it had said true.
    QCOMPARE(asked, 2);
    // A stop is not a problem of the file, so it is not reported.
    QCOMPARE(diagnostics.str(), std::string());

    QTemporaryDir dir;
    const QString path = dir.filePath("registry.reg");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    // Closing writes out what QFile still buffers, so the whole text is on disk before it is read
    // by path.
    file.close();
    RegistryStore untouched;
    QCOMPARE(applyRegeditFile(path.toStdString(), untouched, diagnostics, [] { return true; }), 0);
    QVERIFY(!untouched.hasKey(HKEY_CURRENT_USER, "Many"));
    QCOMPARE(diagnostics.str(), std::string());
}

void RegeditFileTest::lineNumbersCountContinuedLines()
{
    const Applied applied = applyToFreshStore("REGEDIT4\r\n"
                                  "[HKEY_LOCAL_MACHINE\\Network\\Logon]\r\n"
                                  "\"long\"=hex:01,02,\\\r\n"
                                  "  03,04,\\\r\n"
                                  "  05\r\n"
                                  "\"bad\"=dword:x\r\n");
    QCOMPARE(applied.messages.size(), 1);
    QVERIFY2(applied.messages.first().startsWith("fixture.reg:6: "),
             qPrintable(applied.messages.first()));
    const StoredValue *value = applied.store.findValue(HKEY_LOCAL_MACHINE, LogonKeyPath, "long");
    QVERIFY(value);
    QCOMPARE(value->type, DWORD(REG_BINARY));
    QCOMPARE(value->data, (std::vector<BYTE>{1, 2, 3, 4, 5}));
}

void RegeditFileTest::everyProblemReportedTheRestApplied()
{
    const Applied applied = applyToFreshStore("REGEDIT4\n"                              // 1
                                  "; a comment\n"                           // 2
                                  "[HKEY_LOCAL_MACHINE\\Network\\Logon]\n"   // 3
                                  "\"a\"=\"yes\"\n"                         // 4
                                  "\"b\"=dword:zz\n"                        // 5
                                  "\"c\"=\"yes\"\n"                         // 6
                                  "junk\n"                                  // 7
                                  "\n"                                      // 8
                                  "\"d\"=\"yes\"\n"                         // 9
                                  "[HKEY_BAD]\n"                            // 10
                                  "\"e\"=\"yes\"\n"                         // 11
                                  "[HKEY_LOCAL_MACHINE\\Network\\Logon]\n"   // 12
                                  "\"f\"=\"yes\"\n"                         // 13
                                  "\"g\"=hex:1,2,3,\n"                      // 14
                                  "\"h\"=hex:zz\n");                        // 15
    QCOMPARE(applied.problems, 4);
    QCOMPARE(applied.messages.size(), 4);
    QVERIFY(applied.messages[0].startsWith("fixture.reg:5: "));
    QVERIFY(applied.messages[1].startsWith("fixture.reg:7: "));
    QVERIFY(applied.messages[2].startsWith("fixture.reg:10: "));
    QVERIFY(applied.messages[3].startsWith("fixture.reg:15: "));
    for (const char *name : {"a", "c", "d", "f"})
        QCOMPARE(Text(applied.store, LogonKeyPath, name), Yes);
    for (const char *name : {"b", "e", "h"})
        QVERIFY(!applied.store.findValue(HKEY_LOCAL_MACHINE, LogonKeyPath, name));
    const StoredValue *g = applied.store.findValue(HKEY_LOCAL_MACHINE, LogonKeyPath, "g");
    QVERIFY(g);
    // The comma after the last byte adds no byte, and a byte may be written with one digit.
    QCOMPARE(g->data, (std::vector<BYTE>{1, 2, 3}));
}

// Gathers the variations that must pass without a message: a UTF-8 byte order mark, CRLF endings,
// blank lines, spaces around lines, signs and bytes, either case in keywords and the root name,
// and a last line without an ending.
void RegeditFileTest::layoutIsTolerated()
{
    const Applied applied = applyToFreshStore("\xEF\xBB\xBFREGEDIT4  \r\n"
                                  "\r\n"
                                  "   ; indented comment\r\n"
                                  "  [hkey_local_machine\\Network\\Logon]  \r\n"
                                  "\t\"v\" = \"yes\"  \r\n"
                                  "\"n\"=DWORD:2A\r\n"
                                  "\"b\"=HEX: 01 , 02 \r\n"
                                  "\"x\"=hex(B):01,02,03,04,05,06,07,08");  // no final newline
    QCOMPARE(applied.messages, QStringList());
    QCOMPARE(Text(applied.store, LogonKeyPath, "v"), Yes);
    // Stored as "n" and looked up as "N": value names are found whatever their case.
    const StoredValue *n = applied.store.findValue(HKEY_LOCAL_MACHINE, LogonKeyPath, "N");
    QVERIFY(n);
    QCOMPARE(n->type, DWORD(REG_DWORD));
    QCOMPARE(n->data, (std::vector<BYTE>{0x2A, 0, 0, 0}));
    const StoredValue *b = applied.store.findValue(HKEY_LOCAL_MACHINE, LogonKeyPath, "b");
    QVERIFY(b);
    QCOMPARE(b->data, (std::vector<BYTE>{1, 2}));
    const StoredValue *x = applied.store.findValue(HKEY_LOCAL_MACHINE, LogonKeyPath, "x");
    QVERIFY(x);
    // The type in brackets is hexadecimal, so B is 11. A type without a name of its own here is
    // kept as the number it is.
    QCOMPARE(x->type, DWORD(11));
    QCOMPARE(x->data.size(), size_t(8));
}

void RegeditFileTest::fileAtThePath_data()
{
    // What is made at the path, relative to a fresh folder: "file" with
    // `content`, "folder", "fifo" (no writer: opening it for reading blocks
    // unless it is opened non-blocking), "link" to `content`, or "nothing".
    // In `messages`, @ stands for the path.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("make");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("problems");
    QTest::addColumn<bool>("applied");

    const QByteArray valid("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"v\"=\"yes\"\n");
    // %1 takes the line number in each row. The @ is replaced only in the test, because the
    // temporary folder is not known yet.
    const QString junkMessage("@:%1: not a key line, a value line or a comment; line skipped");
    const QString notRegular("@: not a regular file; ignored");

    // A missing file is normal: no message, a count of 0 and an empty store.
    QTest::newRow("missing") << "registry.reg" << "nothing" << QByteArray() << QStringList() << 0 << false;
    QTest::newRow("in a missing folder")
        << "no/dir/registry.reg" << "nothing" << QByteArray() << QStringList() << 0 << false;
    QTest::newRow("a regular file") << "registry.reg" << "file" << valid + "bad\n"
                                    << QStringList{junkMessage.arg(4)} << 1 << true;
    QTest::newRow("a folder") << "registry.reg" << "folder" << QByteArray() << QStringList{notRegular} << 1
                              << false;
    QTest::newRow("a FIFO with no writer")
        << "registry.reg" << "fifo" << QByteArray() << QStringList{notRegular} << 1 << false;
    // Reading /dev/zero never reaches an end, so the refusal has to come from the kind of file,
    // before its content is read. The kind is that of the link's target.
    QTest::newRow("a device without end")
        << "registry.reg" << "link" << QByteArray("/dev/zero") << QStringList{notRegular} << 1 << false;
    // The link's target is its own name, so following it fails with ELOOP. Unlike a missing file
    // this is reported, with the system's text for the error.
    QTest::newRow("a link to itself")
        << "registry.reg" << "link" << QByteArray("registry.reg")
        << QStringList{QString("@: cannot be read (%1); file ignored").arg(std::strerror(ELOOP))} << 1 << false;

    // Junk after a valid header: the first 20 problems line by line, then
    // one line for the rest.
    QStringList twenty;
    for (int line = 4; line < 24; ++line)
        twenty << junkMessage.arg(line);
    QTest::newRow("20 junk lines, all reported")
        << "registry.reg" << "file" << valid + QByteArray("junk\n").repeated(20) << twenty << 20 << true;
    // Of 50,000 problems 20 are told singly, which leaves 49,980 for the last message. The
    // returned count still covers them all.
    QTest::newRow("50,000 junk lines, 20 reported and a count")
        << "registry.reg" << "file" << valid + QByteArray("junk\n").repeated(50000)
        << twenty + QStringList{"@: 49980 more problems not reported; their lines skipped"} << 50000 << true;
}

void RegeditFileTest::fileAtThePath()
{
    QFETCH(QString, name);
    QFETCH(QString, make);
    QFETCH(QByteArray, content);
    QFETCH(QStringList, messages);
    QFETCH(int, problems);
    QFETCH(bool, applied);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(name);
    if (make == "file") {
        // The file object ends with this block and so is closed, with its content written, before
        // the path is read below.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
    } else if (make == "folder") {
        QVERIFY(QDir().mkdir(path));
    } else if (make == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (make == "link") {
        // A relative target is resolved from the folder of the link, which is how "registry.reg"
        // comes to point at itself.
        QCOMPARE(::symlink(content.constData(), QFile::encodeName(path).constData()), 0);
    }

    RegistryStore store;
    std::ostringstream diagnostics;
    // Declared outside the block so that the watchdog is gone, with its alarm cancelled, before
    // the checks start.
    int found = 0;
    {
        // Should the open or a read block, the alarm interrupts it and the
        // row fails instead of hanging.
        const InterruptAfter watchdog(std::chrono::seconds(5));
        found = applyRegeditFile(path.toStdString(), store, diagnostics);
    }
    QStringList expected;
    // Works on a copy, since replace() changes the string it is called on and the row's messages
    // are const.
    for (const QString &message : messages)
        expected << QString(message).replace('@', path);
    QCOMPARE(QString::fromStdString(diagnostics.str()).split('\n', Qt::SkipEmptyParts), expected);
    QCOMPARE(found, problems);
    // Where nothing may be applied the expected text is empty, which is what Text() gives for a
    // missing value.
    QCOMPARE(Text(store, LogonKeyPath, "v"), applied ? Yes : QByteArray());
}

TOLVANE_TEST_CLASS(RegeditFileTest)

} // namespace tolvane::test
#include "test_regedit_file.moc"
