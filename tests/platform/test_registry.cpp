// The registry's calls over stores built byte for byte and from REGEDIT4
// text: statuses, types, sizes and bytes, the failures included.

#include "bytes.h"
#include "platform/regedit_file.h"
#include "platform/registry.h"
#include "platform/startup_registry.h"
#include "test_main.h"

#include <QByteArray>
#include <QTest>

#include <functional>
#include <sstream>

using namespace platform;
using tolvane::test::bytesOf;

namespace {

// Calls the registry functions and the store beneath them and compares status, type, size and
// bytes with fixed expectations. The table in query_data() carries most cases: a Fixture fills a
// store, query() moves it into a Registry, opens a key, queries one value and checks the outputs.
// The remaining tests cover failed opens, null pointers, the life of handles, and the store on its
// own. Outputs start with marker values such as this one, so an output that a failing call must
// leave alone can be told from one it wrote.
constexpr DWORD Untouched = 0xDEADBEEF;
// Fills the query buffer beforehand. A byte that no longer has this value was written by the call.
constexpr BYTE Guard = 0xAA;
// Extra room behind the size told to the call. An overrun of up to this many bytes changes a guard
// byte and fails the row, and does not damage other memory.
constexpr int GuardBytes = 8;
constexpr int Probe = -1; // buffer size meaning: no buffer (data == nullptr)

// Builds a store; returns the number of problems its REGEDIT4 text had.
struct Fixture {
    // Only stored when the rows are made and run later by query(), so each row fills a store of
    // its own. A result other than 0 fails the row.
    std::function<int(RegistryStore &)> build;
};

// The lambda copies the bytes but only the pointer to the name. The name must therefore outlive
// the row, as the string literals passed here do.
Fixture Value(DWORD type, const QByteArray &bytes, const char *name = "v")
{
    return {[=](RegistryStore &store) {
        // The view is built with a length because the bytes may hold a NUL anywhere, or none at
        // all.
        store.setValue(HKEY_LOCAL_MACHINE, LogonKeyPath, name, type,
                       std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
        return 0;
    }};
}

// The messages are dropped and only the count is passed on. query() wants 0, so a slip in a row's
// text fails there and does not pass for an odd result.
Fixture regFile(const QByteArray &text)
{
    return {[=](RegistryStore &store) {
        std::ostringstream diagnostics;
        return applyRegeditText(text.toStdString(), "fixture.reg", store, diagnostics);
    }};
}

// Returns the sum of both counts, so a problem in the text of either fixture fails the row.
Fixture Then(Fixture first, Fixture second)
{
    return {[=](RegistryStore &store) { return first.build(store) + second.build(store); }};
}

// Creates the key with "v" and then limits which access rights an open may ask for. The store
// itself is filled directly, without a handle.
Fixture limitAccess(REGSAM allowed)
{
    return {[=](RegistryStore &store) {
        store.createKey(HKEY_LOCAL_MACHINE, LogonKeyPath);
        // A length of 6 takes in the NUL that ends the literal, so the value equals GuestNul.
        store.setValue(HKEY_LOCAL_MACHINE, LogonKeyPath, "v", REG_SZ, std::string_view("guest", 6));
        store.setKeyAccess(HKEY_LOCAL_MACHINE, LogonKeyPath, allowed);
        return 0;
    }};
}

const QByteArray GuestNul("guest\0", 6);

// Chooses which handle the query gets, apart from whether the open worked. This lets one table
// cover good, zero, closed and predefined handles.
enum class Handle {
    Opened,     // the handle the open gave (0 if it failed)
    Zero,       // handle 0
    Closed,     // the handle the open gave, closed again
    Predefined, // HKEY_LOCAL_MACHINE itself
};

} // namespace

// Qt Test keeps row data by metatype, so both types have to be declared before addColumn() uses
// them. The macro belongs outside any namespace.
Q_DECLARE_METATYPE(Fixture)
Q_DECLARE_METATYPE(Handle)

namespace tolvane::test {

// query() is driven by the largest table; the tests after it need several calls in a row, or the
// store alone, and do not fit its columns.
class RegistryTest : public QObject {
    Q_OBJECT

private slots:
    void query_data();
    void query();
    void openFailureLeavesResultUntouched_data();
    void openFailureLeavesResultUntouched();
    void nullPointersWhereAllowed();
    void handlesAreCountedAndNeverReused();
    void openUnderAnOpenKey();
    void keyDeletedWhileOpen();
    void storeCreatesParentsAndDeletesSubtrees();
    void storePathLevels();
};

// The values of a row must follow the order and the exact types of these columns. That is why type
// and size are written as uint: a plain int would not match.
void RegistryTest::query_data()
{
    QTest::addColumn<Fixture>("fixture");
    QTest::addColumn<QByteArray>("key"); // opened under HKEY_LOCAL_MACHINE
    QTest::addColumn<uint>("access");
    QTest::addColumn<int>("openStatus");
    QTest::addColumn<Handle>("handle");
    QTest::addColumn<QByteArray>("name"); // a null QByteArray passes nullptr
    QTest::addColumn<int>("bufferSize");  // Probe: no buffer
    QTest::addColumn<int>("status");
    QTest::addColumn<uint>("type"); // Untouched: left as it was
    QTest::addColumn<uint>("size");
    QTest::addColumn<QByteArray>("bytes"); // the buffer's first `size` bytes

    const QByteArray k(LogonKeyPath);
    const QByteArray v("v");
    const uint read = KEY_READ;
    // Most rows read value "v" of the key, opened for reading: they state
    // only the fixture, the buffer and what the query gives.
    const auto readV = [&](const char *row, const Fixture &fixture, int bufferSize, int status, uint type, uint size,
                           const QByteArray &bytes) {
        // Supplies the columns that most rows share: key, read access, an open status of 0, the
        // opened handle and the name "v".
        QTest::newRow(row) << fixture << k << read << 0 << Handle::Opened << v << bufferSize << status << type << size
                           << bytes;
    };

    // Text, stored byte for byte.
    readV("sz with NUL: probe", Value(REG_SZ, GuestNul), Probe, 0, uint(REG_SZ), 6u, QByteArray());
    // The size counts the NUL, so 6 bytes are just enough for "guest" stored with it.
    readV("sz with NUL: exact buffer", Value(REG_SZ, GuestNul), 6, 0, uint(REG_SZ), 6u, GuestNul);
    readV("sz with NUL: larger buffer", Value(REG_SZ, GuestNul), 16, 0, uint(REG_SZ), 6u, GuestNul);
    // One byte short gives 234, Win32's ERROR_MORE_DATA. The type and the full size are still
    // reported, so a caller can come back with a larger buffer, and nothing is copied.
    readV("sz with NUL: buffer too small", Value(REG_SZ, GuestNul), 5, 234, uint(REG_SZ), 6u, QByteArray());
    readV("sz without NUL: probe", Value(REG_SZ, "guest"), Probe, 0, uint(REG_SZ), 5u, QByteArray());
    // The stored bytes are given back as they are. No NUL is added to a text stored without one,
    // so a reader cannot count on finding it.
    readV("sz without NUL: read has no NUL", Value(REG_SZ, "guest"), 5, 0, uint(REG_SZ), 5u, QByteArray("guest"));
    readV("sz only the NUL", Value(REG_SZ, QByteArray(1, '\0')), 1, 0, uint(REG_SZ), 1u, QByteArray(1, '\0'));
    readV("sz no data: probe", Value(REG_SZ, QByteArray()), Probe, 0, uint(REG_SZ), 0u, QByteArray());
    // The buffer pointer is not null but the size is 0. With no data to copy this succeeds, where
    // any longer value would give 234.
    readV("sz no data: read", Value(REG_SZ, QByteArray()), 0, 0, uint(REG_SZ), 0u, QByteArray());
    readV("sz Latin-1 bytes", Value(REG_SZ, QByteArray("J\xF6rg\0", 5)), 5, 0, uint(REG_SZ), 5u,
          QByteArray("J\xF6rg\0", 5));

    // Every type, stored byte for byte.
    readV("dword 345", Value(REG_DWORD, bytesOf({0x59, 0x01, 0, 0})), 4, 0, uint(REG_DWORD), 4u,
          bytesOf({0x59, 0x01, 0, 0}));
    readV("dword all bits", Value(REG_DWORD, bytesOf({0xFF, 0xFF, 0xFF, 0xFF})), 4, 0, uint(REG_DWORD), 4u,
          bytesOf({0xFF, 0xFF, 0xFF, 0xFF}));
    readV("dword of 8 bytes: probe", Value(REG_DWORD, QByteArray(8, '\x01')), Probe, 0, uint(REG_DWORD), 8u,
          QByteArray());
    // The size is that of the stored bytes and not the four a dword usually has, so room for four
    // is too little.
    readV("dword of 8 bytes: room for 4", Value(REG_DWORD, QByteArray(8, '\x01')), 4, 234, uint(REG_DWORD), 8u,
          QByteArray());
    readV("dword: room for 2", Value(REG_DWORD, bytesOf({7, 0, 0, 0})), 2, 234, uint(REG_DWORD), 4u, QByteArray());
    readV("none", Value(REG_NONE, bytesOf({1})), 1, 0, uint(REG_NONE), 1u, bytesOf({1}));
    readV("expand sz", Value(REG_EXPAND_SZ, QByteArray("%HOME%\0", 7)), 7, 0, uint(REG_EXPAND_SZ), 7u,
          QByteArray("%HOME%\0", 7));
    readV("binary", Value(REG_BINARY, bytesOf({0xDE, 0xAD, 0x00, 0xBE})), 4, 0, uint(REG_BINARY), 4u,
          bytesOf({0xDE, 0xAD, 0x00, 0xBE}));
    // The bytes of 0x159 with the highest first. They come back in the stored order and are not
    // swapped.
    readV("dword big endian", Value(REG_DWORD_BIG_ENDIAN, bytesOf({0, 0, 1, 0x59})), 4, 0, uint(REG_DWORD_BIG_ENDIAN),
          4u, bytesOf({0, 0, 1, 0x59}));
    readV("link", Value(REG_LINK, bytesOf({'a', 0})), 2, 0, uint(REG_LINK), 2u, bytesOf({'a', 0}));
    readV("multi sz", Value(REG_MULTI_SZ, QByteArray("a\0b\0\0", 5)), 5, 0, uint(REG_MULTI_SZ), 5u,
          QByteArray("a\0b\0\0", 5));
    // A type without a name in these tests is stored and returned unchanged.
    readV("unknown type 11", Value(11, QByteArray(8, '\0')), 8, 0, 11u, 8u, QByteArray(8, '\0'));

    // Names.
    QTest::newRow("key and value names in another case")
        << Value(REG_SZ, GuestNul, "UserName") << QByteArray("NETWORK\\logon") << read << 0 << Handle::Opened
        << QByteArray("USERNAME") << 6 << 0 << uint(REG_SZ) << 6u << GuestNul;
    // In Latin-1 0xE9 and 0xC9 are the small and the capital form of one letter. Folding only A to
    // Z would not find the value.
    QTest::newRow("Latin-1 letters fold too") << Value(REG_SZ, GuestNul, "caf\xE9") << k << read << 0 << Handle::Opened
                                              << QByteArray("CAF\xC9") << 6 << 0 << uint(REG_SZ) << 6u << GuestNul;
    // A null QByteArray makes query() pass a null pointer as the name, which means the default
    // value, stored under the empty name.
    QTest::newRow("default value by null name") << Value(REG_SZ, GuestNul, "") << k << read << 0 << Handle::Opened
                                                << QByteArray() << 6 << 0 << uint(REG_SZ) << 6u << GuestNul;
    // This QByteArray is empty but not null, so a pointer to an empty string is passed. It must
    // find the same value as the null name.
    QTest::newRow("default value by empty name") << Value(REG_SZ, GuestNul, "") << k << read << 0 << Handle::Opened
                                                 << QByteArray("") << 6 << 0 << uint(REG_SZ) << 6u << GuestNul;
    // Only the root has a value, so opening the Logon key fails with 2. The query then uses
    // HKEY_LOCAL_MACHINE itself, which needs no open.
    QTest::newRow("query the predefined root") << Fixture{[](RegistryStore &s) {
        s.setValue(HKEY_LOCAL_MACHINE, "", "top", REG_SZ, std::string_view("x", 2));
        return 0;
    }} << k << read << 2 << Handle::Predefined << QByteArray("top")
                                               << 2 << 0 << uint(REG_SZ) << 2u << QByteArray("x", 2);

    // Failures.
    QTest::newRow("missing key: open 2, then handle 0")
        << Value(REG_SZ, GuestNul) << QByteArray("Network\\Other") << read << 2 << Handle::Opened << v << 6 << 6
        << Untouched << 6u << QByteArray();
    // The doubled backslash leaves an empty level. This gives 161 and not the 2 of a missing key,
    // although a similar valid path exists.
    QTest::newRow("path with an empty level")
        << Value(REG_SZ, GuestNul) << QByteArray("Network\\\\Logon") << read << 161 << Handle::Opened << v << 6 << 6
        << Untouched << 6u << QByteArray();
    // The type keeps its marker and the size still holds the 6 that was passed in: a missing value
    // changes neither.
    QTest::newRow("missing value") << Value(REG_SZ, GuestNul) << k << read << 0 << Handle::Opened << QByteArray("w")
                                   << 6 << 2 << Untouched << 6u << QByteArray();
    QTest::newRow("missing value: probe") << Value(REG_SZ, GuestNul) << k << read << 0 << Handle::Opened
                                          << QByteArray("w") << Probe << 2 << Untouched << 0u << QByteArray();
    // The size is 0 here because a probe passes in 0, not because the call wrote it.
    QTest::newRow("handle 0") << Value(REG_SZ, GuestNul) << k << read << 0 << Handle::Zero << v << Probe << 6
                              << Untouched << 0u << QByteArray();
    // The handle was valid and has been closed, so the query must refuse it with the same 6 as a
    // handle of 0.
    QTest::newRow("closed handle") << Value(REG_SZ, GuestNul) << k << read << 0 << Handle::Closed << v << 6 << 6
                                   << Untouched << 6u << QByteArray();
    // The open succeeds because the key allows this access. The refusal, 5, comes from the query,
    // which checks the rights the handle was opened with.
    QTest::newRow("opened without query access") << Value(REG_SZ, GuestNul) << k << uint(KEY_ENUMERATE_SUB_KEYS) << 0
                                                 << Handle::Opened << v << 6 << 5 << Untouched << 6u << QByteArray();
    // 0x3F contains rights that KEY_READ does not. The open gives 5 and no handle, so the query
    // that follows sees 0 and gives 6.
    QTest::newRow("key refuses 0x3F, open with it")
        << limitAccess(KEY_READ) << k << 0x3Fu << 5 << Handle::Opened << v << 6 << 6 << Untouched << 6u << QByteArray();
    // The same key opened for reading only. It works, so the refusal in the row above depends on
    // the rights asked for.
    readV("key refuses 0x3F, open for reading", limitAccess(KEY_READ), 6, 0, uint(REG_SZ), 6u, GuestNul);

    // REGEDIT4 fixtures.
    readV("reg: text gets its NUL", regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"v\"=\"guest\"\n"), 16, 0,
          uint(REG_SZ), 6u, GuestNul);
    // In the file the text is a\\b\"c. Each escape gives one character, which makes a\b"c, five
    // characters and a NUL.
    readV("reg: escapes", regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"v\"=\"a\\\\b\\\"c\"\n"), 16, 0,
          uint(REG_SZ), 6u, QByteArray("a\\b\"c\0", 6));
    QTest::newRow("reg: escaped value name")
        << regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"a\\\"b\"=\"x\"\n") << k << read << 0
        << Handle::Opened << QByteArray("a\"b") << 16 << 0 << uint(REG_SZ) << 2u << QByteArray("x\0", 2);
    // An empty text still gets its NUL, so its size is 1. A value of no bytes at all, as in the
    // "sz no data" rows, has size 0.
    readV("reg: empty text", regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"v\"=\"\"\n"), 16, 0,
          uint(REG_SZ), 1u, QByteArray(1, '\0'));
    QTest::newRow("reg: default value") << regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n@=\"d\"\n") << k
                                        << read << 0 << Handle::Opened << QByteArray() << 16 << 0 << uint(REG_SZ) << 2u
                                        << QByteArray("d\0", 2);
    // 0x2A goes into the lowest byte, which is stored first.
    readV("reg: dword little-endian", regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"v\"=dword:0000002a\n"),
          4, 0, uint(REG_DWORD), 4u, bytesOf({0x2A, 0, 0, 0}));
    readV("reg: dword all bits, upper case",
          regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"v\"=dword:FFFFFFFF\n"), 4, 0, uint(REG_DWORD), 4u,
          bytesOf({0xFF, 0xFF, 0xFF, 0xFF}));
    readV("reg: hex is binary", regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"v\"=hex:de,ad,00,be\n"), 4,
          0, uint(REG_BINARY), 4u, bytesOf({0xDE, 0xAD, 0x00, 0xBE}));
    // The five bytes spell "guest". Only quoted text has a NUL added; hex data is taken as
    // written, even with the type of a text.
    readV("reg: hex(1) is text without an added NUL",
          regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"v\"=hex(1):67,75,65,73,74\n"), 8, 0, uint(REG_SZ),
          5u, QByteArray("guest"));
    // The type in brackets does not limit the number of bytes, so a dword may be stored with
    // eight.
    readV("reg: hex(4) of 8 bytes",
          regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n"
                  "\"v\"=hex(4):01,02,03,04,05,06,07,08\n"),
          Probe, 0, uint(REG_DWORD), 8u, QByteArray());
    // One continued line ends in LF and the next in CRLF. The pieces join to 61 00 62 00 00, that
    // is "a", "b" and the closing NUL.
    readV("reg: hex(7) continued over lines",
          regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n"
                  "\"v\"=hex(7):61,00,\\\n  62,00,\\\r\n  00\r\n"),
          8, 0, uint(REG_MULTI_SZ), 5u, QByteArray("a\0b\0\0", 5));
    readV("reg: hex(2)", regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"v\"=hex(2):25,00\n"), 2, 0,
          uint(REG_EXPAND_SZ), 2u, QByteArray("%\0", 2));
    readV("reg: hex(5)", regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"v\"=hex(5):00,00,01,59\n"), 4, 0,
          uint(REG_DWORD_BIG_ENDIAN), 4u, bytesOf({0, 0, 1, 0x59}));
    readV("reg: hex(6)", regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"v\"=hex(6):61\n"), 1, 0,
          uint(REG_LINK), 1u, QByteArray("a"));
    // Empty data after hex(N): is a valid value of size 0, unlike an empty dword:, which is
    // malformed.
    readV("reg: hex(0) empty", regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"v\"=hex(0):\n"), Probe, 0,
          uint(REG_NONE), 0u, QByteArray());
    // The second section writes the key and the value name in another case. It must reach the same
    // value and replace its type as well as its bytes, not add a second one.
    readV("reg: later line replaces earlier",
          regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"v\"=\"a\"\n"
                  "[hkey_local_machine\\network\\logon]\n\"V\"=dword:00000001\n"),
          4, 0, uint(REG_DWORD), 4u, bytesOf({1, 0, 0, 0}));
    readV("reg: value deleted",
          Then(Value(REG_SZ, GuestNul), regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"v\"=-\n")), 6, 2,
          Untouched, 6u, QByteArray());
    QTest::newRow("reg: key deleted") << Then(Value(REG_SZ, GuestNul),
                                              regFile("REGEDIT4\n[-HKEY_LOCAL_MACHINE\\Network]\n"))
                                      << k << read << 2 << Handle::Opened << v << 6 << 6 << Untouched << 6u
                                      << QByteArray();
    // The open gives 0, so the key exists, and the query gives 2, because it holds no values.
    readV("reg: empty key section creates the key", regFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n"), 6, 2,
          Untouched, 6u, QByteArray());
}

// Plays one row: build, open, pick the handle, query, then check the outputs, the buffer and the
// number of handles left open.
void RegistryTest::query()
{
    QFETCH(Fixture, fixture);
    QFETCH(QByteArray, key);
    QFETCH(uint, access);
    QFETCH(int, openStatus);
    QFETCH(Handle, handle);
    QFETCH(QByteArray, name);
    QFETCH(int, bufferSize);
    QFETCH(int, status);
    QFETCH(uint, type);
    QFETCH(uint, size);
    QFETCH(QByteArray, bytes);

    RegistryStore store;
    QCOMPARE(fixture.build(store), 0);
    // The store is moved from here on; the registry owns what the fixture built.
    Registry registry(std::move(store));

    HKEY hKey = 0;
    QCOMPARE(registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.constData(), 0, access, &hKey), openStatus);
    // hKey starts at 0 and a failed open leaves it so. It must be nonzero exactly when the open
    // succeeded.
    QCOMPARE(hKey != 0, openStatus == 0);
    switch (handle) {
    case Handle::Opened:
        break;
    case Handle::Zero:
        // Closes the real handle before forgetting it, or the count of open handles at the end
        // would not be 0.
        registry.RegCloseKey(hKey);
        hKey = 0;
        break;
    case Handle::Closed:
        QCOMPARE(registry.RegCloseKey(hKey), 0);
        break;
    case Handle::Predefined:
        // Replaces the handle without closing it. This suits a row whose open fails; after a
        // successful open the handle would stay open and the last check would fail.
        hKey = HKEY_LOCAL_MACHINE;
        break;
    }

    // For a size of 6 the buffer has 14 bytes, of which the call is told about 6. A probe has only
    // guard bytes, and the call gets no pointer to them.
    QByteArray buffer(bufferSize < 0 ? GuardBytes : bufferSize + GuardBytes, static_cast<char>(Guard));
    BYTE *data = bufferSize < 0 ? nullptr : reinterpret_cast<BYTE *>(buffer.data());
    DWORD gotType = Untouched;
    // Goes in as the room in the buffer and comes out as the size of the data; after the failures
    // listed as 2, 5 and 6 it keeps what went in.
    DWORD gotSize = bufferSize < 0 ? 0 : static_cast<DWORD>(bufferSize);
    const LONG got =
        registry.RegQueryValueExA(hKey, name.isNull() ? nullptr : name.constData(), nullptr, &gotType, data, &gotSize);
    QCOMPARE(got, status);
    QCOMPARE(gotType, DWORD(type));
    QCOMPARE(gotSize, DWORD(size));

    // What was copied, and nothing written past it.
    const int copied = (got == 0 && data) ? static_cast<int>(gotSize) : 0;
    QCOMPARE(buffer.left(copied), bytes.left(copied));
    // After a failure nothing counts as copied, so the whole buffer must still hold the guard
    // value. With room for 5 that is all 13 bytes.
    QCOMPARE(buffer.mid(copied), QByteArray(buffer.size() - copied, static_cast<char>(Guard)));
    // The comparison above cuts the expected bytes to the copied length. This one uses them whole,
    // so a result that is too short fails as well.
    if (got == 0 && data)
        QCOMPARE(buffer.left(copied), bytes);

    // The status is not checked because hKey may be 0 or closed already, which gives an error.
    // What matters is that no handle remains open.
    registry.RegCloseKey(hKey);
    QCOMPARE(registry.openHandleCount(), size_t(0));
}

// Lists the ways an open can fail: 2 for a key or level that is missing, 161 for an empty level in
// the path, 6 for an invalid root and 5 for access the key refuses.
void RegistryTest::openFailureLeavesResultUntouched_data()
{
    QTest::addColumn<uint>("root");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<uint>("access");
    QTest::addColumn<int>("status");

    QTest::newRow("missing key") << uint(HKEY_LOCAL_MACHINE) << QByteArray("Nowhere") << uint(KEY_READ) << 2;
    QTest::newRow("missing level") << uint(HKEY_LOCAL_MACHINE) << QByteArray("Network\\Nowhere") << uint(KEY_READ) << 2;
    // A backslash at the start or the end leaves an empty level there, so the path is malformed
    // even though "Network" exists.
    QTest::newRow("leading backslash") << uint(HKEY_LOCAL_MACHINE) << QByteArray("\\Network") << uint(KEY_READ) << 161;
    QTest::newRow("trailing backslash") << uint(HKEY_LOCAL_MACHINE) << QByteArray("Network\\") << uint(KEY_READ) << 161;
    QTest::newRow("root 0") << 0u << QByteArray("Network") << uint(KEY_READ) << 6;
    QTest::newRow("unknown root") << 0x1234u << QByteArray("Network") << uint(KEY_READ) << 6;
    QTest::newRow("access refused") << uint(HKEY_LOCAL_MACHINE) << QByteArray("Network\\Logon") << 0x3Fu << 5;
}

void RegistryTest::openFailureLeavesResultUntouched()
{
    QFETCH(uint, root);
    QFETCH(QByteArray, key);
    QFETCH(uint, access);
    QFETCH(int, status);

    Registry registry;
    registry.store().setValue(HKEY_LOCAL_MACHINE, LogonKeyPath, "v", REG_SZ, "x");
    // Limits the Logon key to reading, which only the "access refused" row runs into.
    registry.store().setKeyAccess(HKEY_LOCAL_MACHINE, LogonKeyPath, KEY_READ);
    // Neither 0 nor a handle from an open, so a call that writes 0 on failure is noticed too.
    // Because the result is left alone, a caller has to set it to 0 beforehand if it wants to test
    // it.
    HKEY result = 0x12345678;
    QCOMPARE(registry.RegOpenKeyExA(root, key.constData(), 0, access, &result), status);
    QCOMPARE(result, HKEY(0x12345678));
    // A failed open must not leave a handle that nobody knows of and nobody can close.
    QCOMPARE(registry.openHandleCount(), size_t(0));
}

void RegistryTest::nullPointersWhereAllowed()
{
    Registry registry;
    registry.store().setValue(HKEY_LOCAL_MACHINE, LogonKeyPath, "v", REG_SZ, std::string_view("ab", 3));
    HKEY key = 0;
    // Without a place for the handle the open is refused, since the caller could not close what it
    // opened.
    QCOMPARE(registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, LogonKeyPath, 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    QCOMPARE(registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, LogonKeyPath, 0, KEY_READ, &key), 0);

    // Neither type nor size: an existence check.
    QCOMPARE(registry.RegQueryValueExA(key, "v", nullptr, nullptr, nullptr, nullptr), 0);
    // The existence check tells a missing value by its status alone: 2, where "v" gives 0.
    QCOMPARE(registry.RegQueryValueExA(key, "w", nullptr, nullptr, nullptr, nullptr), 2);

    // Size without type.
    DWORD size = 0;
    // With no buffer the call only writes the size, here 3 for "ab" and its NUL. The next call
    // passes that size back in as the room available.
    QCOMPARE(registry.RegQueryValueExA(key, "v", nullptr, nullptr, nullptr, &size), 0);
    QCOMPARE(size, DWORD(3));
    BYTE buffer[3] = {};
    QCOMPARE(registry.RegQueryValueExA(key, "v", nullptr, nullptr, buffer, &size), 0);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buffer), 3), QByteArray("ab", 3));

    // Type without size.
    DWORD type = 0;
    QCOMPARE(registry.RegQueryValueExA(key, "v", nullptr, &type, nullptr, nullptr), 0);
    QCOMPARE(type, DWORD(REG_SZ));

    // A buffer needs a size; reserved must be null.
    type = Untouched;
    // Without a size the call cannot know how much fits in the buffer, so it refuses and does not
    // guess.
    QCOMPARE(registry.RegQueryValueExA(key, "v", nullptr, &type, buffer, nullptr), ERROR_INVALID_PARAMETER);
    DWORD reserved = 0;
    QCOMPARE(registry.RegQueryValueExA(key, "v", &reserved, &type, nullptr, &size), ERROR_INVALID_PARAMETER);
    // Both refused calls were given the address of type. That it still holds the marker shows the
    // arguments are checked before any output is written.
    QCOMPARE(type, Untouched);
    QCOMPARE(registry.RegCloseKey(key), 0);
}

// Opens the same key three times and follows the count of open handles through valid and invalid
// closes.
void RegistryTest::handlesAreCountedAndNeverReused()
{
    Registry registry;
    registry.store().createKey(HKEY_LOCAL_MACHINE, LogonKeyPath);
    HKEY first = 0, second = 0, third = 0;
    QCOMPARE(registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, LogonKeyPath, 0, KEY_READ, &first), 0);
    QCOMPARE(registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, LogonKeyPath, 0, KEY_READ, &second), 0);
    // Two opens of one key give two handles, each to be closed on its own.
    QVERIFY(first != 0 && second != 0 && first != second);
    // An ordinary handle must not have the value of a predefined root, or it would be taken for
    // that root.
    QVERIFY(!RegistryStore::isPredefinedKey(first));
    QCOMPARE(registry.openHandleCount(), size_t(2));

    QCOMPARE(registry.RegCloseKey(first), 0);
    QCOMPARE(registry.openHandleCount(), size_t(1));
    // The second close of a handle fails and must not lower the count again. The same goes for 0
    // and for a number that was not given out.
    QCOMPARE(registry.RegCloseKey(first), ERROR_INVALID_HANDLE);
    QCOMPARE(registry.RegCloseKey(0), ERROR_INVALID_HANDLE);
    QCOMPARE(registry.RegCloseKey(0x4321), ERROR_INVALID_HANDLE);
    // Closing a predefined root succeeds but does nothing: the count stays at 1.
    QCOMPARE(registry.RegCloseKey(HKEY_LOCAL_MACHINE), 0);
    QCOMPARE(registry.openHandleCount(), size_t(1));

    QCOMPARE(registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, LogonKeyPath, 0, KEY_READ, &third), 0);
    // The third handle differs even from the first, which is already closed. A stale handle kept
    // somewhere therefore cannot reach a key opened later.
    QVERIFY(third != first && third != second);
    QCOMPARE(registry.RegCloseKey(second), 0);
    QCOMPARE(registry.RegCloseKey(third), 0);
    QCOMPARE(registry.openHandleCount(), size_t(0));
}

void RegistryTest::openUnderAnOpenKey()
{
    Registry registry;
    registry.store().setValue(HKEY_LOCAL_MACHINE, LogonKeyPath, "v", REG_SZ, std::string_view("x", 2));
    HKEY network = 0, logon = 0, same = 0;
    QCOMPARE(registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, "network", 0, KEY_READ, &network), 0);
    // The path is taken from the key behind the handle and not from the root, so "LOGON" is looked
    // up below Network.
    QCOMPARE(registry.RegOpenKeyExA(network, "LOGON", 0, KEY_READ, &logon), 0);
    // A null path opens the key of the handle itself. The result is a separate handle with its own
    // rights.
    QCOMPARE(registry.RegOpenKeyExA(logon, nullptr, 0, KEY_QUERY_VALUE, &same), 0);
    QVERIFY(same != logon);
    DWORD size = 0;
    QCOMPARE(registry.RegQueryValueExA(logon, "v", nullptr, nullptr, nullptr, &size), 0);
    QCOMPARE(size, DWORD(2));
    QCOMPARE(registry.RegQueryValueExA(same, "v", nullptr, nullptr, nullptr, &size), 0);
    // Network has a subkey with the value "v" but no such value itself. A query does not search
    // below its key.
    QCOMPARE(registry.RegQueryValueExA(network, "v", nullptr, nullptr, nullptr, &size), 2);
    for (HKEY key : {network, logon, same})
        QCOMPARE(registry.RegCloseKey(key), 0);
}

void RegistryTest::keyDeletedWhileOpen()
{
    Registry registry;
    registry.store().setValue(HKEY_LOCAL_MACHINE, LogonKeyPath, "v", REG_SZ, "x");
    HKEY key = 0;
    QCOMPARE(registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, LogonKeyPath, 0, KEY_READ, &key), 0);
    // Deletes the parent, so the open key disappears as part of a subtree and not by its own name.
    QVERIFY(registry.store().deleteKey(HKEY_LOCAL_MACHINE, "Network"));
    // The handle is still known but its key is gone, which has its own status, apart from an
    // invalid handle and from a missing value.
    QCOMPARE(registry.RegQueryValueExA(key, "v", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    // A handle to a deleted key still has to be closed, and closing it succeeds.
    QCOMPARE(registry.RegCloseKey(key), 0);
}

void RegistryTest::storeCreatesParentsAndDeletesSubtrees()
{
    RegistryStore store;
    // Creates A, A\B and A\B\C in one call. The checks that follow find the first two although
    // neither was named alone, and in another case.
    QVERIFY(store.createKey(HKEY_LOCAL_MACHINE, "A\\B\\C"));
    QVERIFY(store.hasKey(HKEY_LOCAL_MACHINE, "a"));
    QVERIFY(store.hasKey(HKEY_LOCAL_MACHINE, "A\\b"));
    // The empty path is the root itself, which exists from the start.
    QVERIFY(store.hasKey(HKEY_LOCAL_MACHINE, ""));
    // Each root has a tree of its own, so a key made under one is not seen under the other.
    QVERIFY(!store.hasKey(HKEY_CURRENT_USER, "A"));
    QVERIFY(!store.createKey(0x1234, "A"));
    // A path with an empty level is refused as a whole, and so is an unknown root in the call
    // before.
    QVERIFY(!store.setValue(HKEY_LOCAL_MACHINE, "A\\\\B", "v", REG_SZ, "x"));

    QVERIFY(store.setValue(HKEY_LOCAL_MACHINE, "A\\B\\C", "v", REG_SZ, "x"));
    // Deleting B takes C and its value along, while the parent A stays.
    QVERIFY(store.deleteKey(HKEY_LOCAL_MACHINE, "a\\B"));
    QVERIFY(store.hasKey(HKEY_LOCAL_MACHINE, "A"));
    QVERIFY(!store.hasKey(HKEY_LOCAL_MACHINE, "A\\B"));
    QVERIFY(!store.hasKey(HKEY_LOCAL_MACHINE, "A\\B\\C"));
    QVERIFY(!store.findValue(HKEY_LOCAL_MACHINE, "A\\B\\C", "v"));
    // There is nothing left to delete, so the second call returns false. A root cannot be deleted
    // at all, which the next call checks.
    QVERIFY(!store.deleteKey(HKEY_LOCAL_MACHINE, "A\\B"));
    QVERIFY(!store.deleteKey(HKEY_LOCAL_MACHINE, ""));

    // A dword of two bytes is accepted: the store does not compare the length of the data with the
    // type.
    QVERIFY(store.setValue(HKEY_LOCAL_MACHINE, "A", "v", REG_DWORD, std::vector<BYTE>{1, 2}));
    QVERIFY(store.deleteValue(HKEY_LOCAL_MACHINE, "A", "V"));
    // The first deletion found the value under "V" although it was stored as "v"; now that it is
    // gone the result is false.
    QVERIFY(!store.deleteValue(HKEY_LOCAL_MACHINE, "A", "V"));
}

void RegistryTest::storePathLevels()
{
    using Levels = std::vector<std::string>;
    // An empty path splits into no levels and is valid, since it names the root. That differs from
    // the calls below, where an empty level yields no list at all.
    QVERIFY(RegistryStore::splitPath("") == Levels{});
    QVERIFY(RegistryStore::splitPath("Network\\Logon") == (Levels{"Network", "Logon"}));
    QVERIFY(!RegistryStore::splitPath("\\A"));
    QVERIFY(!RegistryStore::splitPath("A\\"));
    QVERIFY(!RegistryStore::splitPath("A\\\\B"));
}

TOLVANE_TEST_CLASS(RegistryTest)

} // namespace tolvane::test
#include "test_registry.moc"
