// ShowUserName over stores built byte for byte: the caption it gives, the
// one diagnostic line on an empty caption, the cut to a user id, and the key
// closed on every path. What QueryValueEx leaves in vValue is
// test_query_value.cpp's.

#include "bytes.h"
#include "logon/user_name.h"
#include "recording_registry.h"
#include "test_main.h"

#include <QTest>

#include <algorithm>
#include <sstream>

using namespace platform;
using logon::test::makeStore;
using logon::test::RecordingRegistry;
using logon::test::Stored;
using tolvane::test::bytesOf;

namespace {

int lineCount(const std::string &text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

namespace tolvane::test {

// The tests look at ShowUserName from outside: its returned caption, what it writes to the
// diagnostics stream and the calls it makes. edgeCases only counts the diagnostic lines, while
// emptyCaptionLine and cutToAUserId compare their full wording.
class UserNameTest : public QObject {
    Q_OBJECT

private slots:
    void edgeCases_data();
    void edgeCases();
    void opensForReadingOnly();
    void emptyCaptionLine_data();
    void emptyCaptionLine();
    void cutToAUserId_data();
    void cutToAUserId();
};

// These are the stored bytes that readsIntoValue_data also uses, with the caption in place of the
// status and value. Keep the two tables in step when adding a type or a length.
void UserNameTest::edgeCases_data()
{
    QTest::addColumn<Stored>("stored");
    QTest::addColumn<uint>("type");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("caption");

    const QByteArray none;
    // With or without its NUL the name gives the same caption, although QueryValueEx returns six
    // characters here and five for the next row.
    QTest::newRow("guest with NUL") << Stored::Value << 1u << QByteArray("guest\0", 6) << "guest";
    QTest::newRow("guest without NUL") << Stored::Value << 1u << QByteArray("guest") << "guest";
    QTest::newRow("only the NUL") << Stored::Value << 1u << QByteArray(1, '\0') << "";
    QTest::newRow("no data") << Stored::Value << 1u << QByteArray() << "";
    QTest::newRow("345") << Stored::Value << 4u << bytesOf({0x59, 0x01, 0, 0}) << "345";
    QTest::newRow("7") << Stored::Value << 4u << bytesOf({7, 0, 0, 0}) << "7";
    // Numbers are shown in signed decimal, so all bits set appears as -1.
    QTest::newRow("all 32 bits set") << Stored::Value << 4u << bytesOf({0xFF, 0xFF, 0xFF, 0xFF}) << "-1";
    QTest::newRow("raw bytes") << Stored::Value << 3u << bytesOf({1, 2}) << "";
    QTest::newRow("no such value") << Stored::NoValue << 1u << QByteArray("guest\0", 6) << "";
    QTest::newRow("no such key") << Stored::NoKey << 1u << QByteArray("guest\0", 6) << "";
    QTest::newRow("2^31 is negative") << Stored::Value << 4u << bytesOf({0, 0, 0, 0x80}) << "-2147483648";
    QTest::newRow("dword of 2 bytes fills the low bytes") << Stored::Value << 4u << bytesOf({0x59, 0x01}) << "345";
    // The number 0 is a caption of one character, not an empty one, so no diagnostic line is due.
    QTest::newRow("dword of no bytes") << Stored::Value << 4u << none << "0";
    QTest::newRow("dword of 8 bytes is refused") << Stored::Value << 4u << QByteArray(8, '\x01') << "";
    // The name goes on after the NUL, so this counts as a cut and brings one diagnostic line
    // although the caption is not empty.
    QTest::newRow("text cut at an inner NUL") << Stored::Value << 1u << QByteArray("ab\0cd\0", 6) << "ab";
    QTest::newRow("Latin-1 text") << Stored::Value << 1u << QByteArray("J\xF6rg\0", 5)
                                  << QString::fromUtf8("J\u00F6rg");
    // 300 characters stay below the limit of 512 octets and are shown whole, without a diagnostic.
    QTest::newRow("text of 300 bytes") << Stored::Value << 1u << QByteArray(300, 'x') + QByteArray(1, '\0')
                                       << QString(300, u'x');
    QTest::newRow("none type") << Stored::Value << 0u << bytesOf({1}) << "";
    QTest::newRow("expand sz") << Stored::Value << 2u << QByteArray("%U%\0", 4) << "";
    QTest::newRow("big-endian dword") << Stored::Value << 5u << bytesOf({0, 0, 0, 7}) << "";
    QTest::newRow("link") << Stored::Value << 6u << bytesOf({'a'}) << "";
    QTest::newRow("multi sz") << Stored::Value << 7u << QByteArray("a\0\0", 3) << "";
}

void UserNameTest::edgeCases()
{
    QFETCH(Stored, stored);
    QFETCH(uint, type);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, caption);

    RecordingRegistry registry(makeStore(stored, type, bytes));
    std::ostringstream diagnostics;
    const QString shown = logon::ShowUserName(registry, LogonKeyPath, LogonUserValue, diagnostics);
    QCOMPARE(shown, caption);
    // The empty-caption line and nothing else but a line that tells of a
    // cut (cutToAUserId checks those).
    const std::string said = diagnostics.str();
    // Recognises the cut message by a part of its wording; if that message is reworded, this
    // search has to change with it.
    const bool cutTold = said.find(" was cut ") != std::string::npos;
    // For example, a missing key gives 1 + 0 lines, the text with an inner NUL gives 0 + 1, and
    // plain guest gives none.
    QCOMPARE(lineCount(said), (caption.isEmpty() ? 1 : 0) + (cutTold ? 1 : 0));

    // Opened once, closed once with what the open gave (0 when it failed).
    QCOMPARE(registry.opens.size(), size_t(1));
    const HKEY opened = registry.opens[0].status == 0 ? registry.opens[0].result : 0;
    QCOMPARE(registry.opens[0].status == 0, stored != Stored::NoKey);
    // Exactly one close is expected even after a failed open, and then it carries handle 0. A
    // second close, or one with another handle, fails here.
    QCOMPARE(registry.closes, std::vector<HKEY>{opened});
    // The registry's own count confirms that no handle is left open, whatever the outcome of the
    // lookup.
    QCOMPARE(registry.openHandleCount(), size_t(0));
}

void UserNameTest::opensForReadingOnly()
{
    // A key that refuses writing: an open asking for 0x3F would fail.
    RegistryStore store;
    store.setValue(HKEY_LOCAL_MACHINE, LogonKeyPath, LogonUserValue, REG_SZ, std::string_view("guest", 6));
    store.setKeyAccess(HKEY_LOCAL_MACHINE, LogonKeyPath, KEY_READ);
    RecordingRegistry registry(std::move(store));
    std::ostringstream diagnostics;
    QCOMPARE(logon::ShowUserName(registry, "network\\logon", "USERNAME", diagnostics), QStringLiteral("guest"));
    QCOMPARE(diagnostics.str(), std::string());
    QCOMPARE(registry.opens.size(), size_t(1));
    QCOMPARE(registry.opens[0].root, HKEY_LOCAL_MACHINE);
    QCOMPARE(registry.opens[0].subKey, std::string("network\\logon"));
    QCOMPARE(registry.opens[0].options, DWORD(0));
    QCOMPARE(registry.opens[0].access, REGSAM(0x20019));
    QCOMPARE(registry.opens[0].status, 0);
    // The probe, then the text read with the probe's size.
    QCOMPARE(registry.queries.size(), size_t(2));
    QVERIFY(registry.queries[0].probe);
    QCOMPARE(registry.queries[0].sizeIn, DWORD(0));
    QCOMPARE(registry.queries[0].name, std::string("USERNAME"));
    QVERIFY(!registry.queries[1].probe);
    QCOMPARE(registry.queries[1].sizeIn, DWORD(6));
    QCOMPARE(registry.closes, std::vector<HKEY>{registry.opens[0].result});
}

void UserNameTest::emptyCaptionLine_data()
{
    QTest::addColumn<Stored>("stored");
    QTest::addColumn<uint>("type");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    QTest::newRow("no such key") << Stored::NoKey << 1u << QByteArray("guest\0", 6)
                                 << "the key cannot be opened (error 2)";
    QTest::newRow("no such value") << Stored::NoValue << 1u << QByteArray("guest\0", 6) << "the value does not exist";
    QTest::newRow("other type") << Stored::Value << 3u << bytesOf({1}) << "the value is neither REG_SZ nor REG_DWORD";
    QTest::newRow("only the NUL") << Stored::Value << 1u << QByteArray(1, '\0') << "the value holds no text";
    QTest::newRow("dword too long") << Stored::Value << 4u << QByteArray(8, '\0')
                                    << "the value cannot be read (error 234)";
}

void UserNameTest::emptyCaptionLine()
{
    QFETCH(Stored, stored);
    QFETCH(uint, type);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);

    Registry registry(makeStore(stored, type, bytes));
    std::ostringstream diagnostics;
    // An empty and a null QString compare equal, so this asks only for a caption without
    // characters.
    QCOMPARE(logon::ShowUserName(registry, LogonKeyPath, LogonUserValue, diagnostics), QString());
    // The whole stream is compared, with the newline at its end, so a second line or a missing
    // line end fails too.
    QCOMPARE(QString::fromStdString(diagnostics.str()),
             "no user name in value \"username\" of key "
             "HKEY_LOCAL_MACHINE\\Network\\Logon: " +
                 reason + "; ident replies will carry an empty user id\n");
}

// RFC 1413's user id is one line of at most 512 octets: a longer name, or one
// with a line break, is cut before it reaches the field, and the cut is told.
void UserNameTest::cutToAUserId_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("how"); // empty: not cut, nothing said

    const QByteArray x512(512, 'x');
    QTest::newRow("CR LF inside") << QByteArray("guest\r\nINJECTED LINE\0", 21) << "guest"
                                  << "at its first line break";
    QTest::newRow("LF alone inside") << QByteArray("guest\nx\0", 9) << "guest"
                                     << "at its first line break";
    QTest::newRow("600 octets") << QByteArray(600, 'x').append('\0') << QString(512, u'x') << "to 512 octets";
    QTest::newRow("exactly 512 octets") << QByteArray(x512).append('\0') << QString(x512) << "";
    QTest::newRow("600 octets after a line break")
        << QByteArray("ab\n").append(QByteArray(600, 'x')).append('\0') << "ab"
        << "at its first line break";
    QTest::newRow("a line of 600 octets before a CR")
        << QByteArray(600, 'x').append("\rz\0", 3) << QString(512, u'x') << "at its first line break and to 512 octets";

    // NULs: the one that ends a stored text, and more of them, are no cut;
    // one with the name going on after it is.
    QTest::newRow("the terminating NUL") << QByteArray("guest\0", 6) << "guest"
                                         << "";
    QTest::newRow("NULs after the end") << QByteArray("guest\0\0\0", 8) << "guest"
                                        << "";
    QTest::newRow("an embedded NUL") << QByteArray("ab\0cd\0", 6) << "ab"
                                     << "at its first NUL";
    QTest::newRow("an embedded NUL, then a line break") << QByteArray("a\nb\0c\0", 7) << "a"
                                                        << "at its first NUL and at its first line break";

    // A name in UTF-8 is cut before the character that would cross octet
    // 512; one that is not UTF-8 is cut at octet 512, whatever it holds.
    const QByteArray x511(511, 'x');
    const QString wholeCharacters = " (whole UTF-8 characters within 512)";
    QTest::newRow("UTF-8: a 2-octet character on octets 512 and 513")
        << QByteArray(x511).append("\xC3\xA9\0", 3) << QString(x511) << "to 511 octets" + wholeCharacters;
    QTest::newRow("UTF-8: a 4-octet character on octets 511 to 514")
        << QByteArray(510, 'x').append("\xF0\x9F\x98\x80\0", 5) << QString(510, u'x')
        << "to 510 octets" + wholeCharacters;
    QTest::newRow("UTF-8: a 2-octet character ending on octet 512")
        << QByteArray(510, 'x').append("\xC3\xA9y\0", 4) << QString::fromLatin1(QByteArray(510, 'x') + "\xC3\xA9")
        << "to 512 octets";
    QTest::newRow("not UTF-8: cut on octet 512") << QByteArray(x511).append("\xC3\xE9\0", 3)
                                                 << QString::fromLatin1(QByteArray(x511) + "\xC3") << "to 512 octets";
}

void UserNameTest::cutToAUserId()
{
    QFETCH(QByteArray, stored);
    QFETCH(QString, caption);
    QFETCH(QString, how);

    Registry registry(makeStore(Stored::Value, REG_SZ, stored));
    std::ostringstream diagnostics;
    QCOMPARE(logon::ShowUserName(registry, LogonKeyPath, LogonUserValue, diagnostics), caption);
    // An empty how means that the stream must stay empty; otherwise the one line is built around
    // the words of the row.
    const QString expected = how.isEmpty() ? QString()
                                           : "the user name in value \"username\" of key "
                                             "HKEY_LOCAL_MACHINE\\Network\\Logon was cut " +
                                                 how + ", as an ident reply's user id must be\n";
    QCOMPARE(QString::fromStdString(diagnostics.str()), expected);
}

TOLVANE_TEST_CLASS(UserNameTest)

} // namespace tolvane::test
#include "test_user_name.moc"
