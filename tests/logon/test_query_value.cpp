// QueryValueEx over stores built byte for byte: the status it returns, when
// vValue is written, kept or emptied, the reads it makes, its trap, and a
// REG_DWORD larger than 4 bytes.

#include "bytes.h"
#include "logon/user_name.h"
#include "recording_registry.h"
#include "test_main.h"

#include <QTest>

#include <new>

using namespace platform;
using logon::RegistryValue;
using logon::test::makeStore;
using logon::test::RecordingRegistry;
using logon::test::Stored;
using tolvane::test::bytesOf;

namespace {

// Picks what the beforeQuery hook in readsIntoValue does between the probe, which learns type and
// size, and the read that fetches the data.
enum class Change {
    None,
    Grow,   // before the second read the value gets 4 bytes longer
    Delete, // before the second read the value is deleted
    Throw,  // the second read throws
};

RegistryValue Text(const char *bytes, qsizetype size)
{
    return QString::fromLatin1(bytes, size);
}

} // namespace

Q_DECLARE_METATYPE(Change)

namespace tolvane::test {

// Qt Test runs the private slots by name and feeds readsIntoValue once per row of
// readsIntoValue_data. The remaining slots stand alone because they check things the table has no
// column for: buffer sizes, the encoding of the value name and a key that was not opened.
class QueryValueExTest : public QObject {
    Q_OBJECT

private slots:
    void readsIntoValue_data();
    void readsIntoValue();
    void dwordLargerThanFourBytes();
    void valueNameCrossesAsLatin1();
    void predefinedKeyCanBeRead();
};

void QueryValueExTest::readsIntoValue_data()
{
    QTest::addColumn<Stored>("stored");
    QTest::addColumn<uint>("type");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Change>("change");
    QTest::addColumn<RegistryValue>("before");
    QTest::addColumn<int>("status");
    QTest::addColumn<RegistryValue>("after");
    QTest::addColumn<int>("reads"); // registry queries made

    const RegistryValue empty;
    const RegistryValue oldText(QStringLiteral("previous"));
    const RegistryValue oldNumber(qint32(99));
    const QByteArray none;
    const QByteArray guest("guest\0", 6);
    const QByteArray seven = bytesOf({7, 0, 0, 0});

    // Into an empty vValue, with nothing changing between the reads.
    QTest::newRow("guest with NUL") << Stored::Value << 1u << guest << Change::None << empty << 0 << Text("guest\0", 6)
                                    << 2;
    QTest::newRow("guest without NUL") << Stored::Value << 1u << QByteArray("guest") << Change::None << empty << 0
                                       << Text("guest", 5) << 2;
    QTest::newRow("only the NUL") << Stored::Value << 1u << QByteArray(1, '\0') << Change::None << empty << 0
                                  << Text("\0", 1) << 2;
    QTest::newRow("no data") << Stored::Value << 1u << none << Change::None << empty << 0 << Text("", 0) << 2;
    QTest::newRow("345") << Stored::Value << 4u << bytesOf({0x59, 0x01, 0, 0}) << Change::None << empty << 0
                         << RegistryValue(qint32(345)) << 2;
    QTest::newRow("7") << Stored::Value << 4u << seven << Change::None << empty << 0 << RegistryValue(qint32(7)) << 2;
    QTest::newRow("all 32 bits set") << Stored::Value << 4u << bytesOf({0xFF, 0xFF, 0xFF, 0xFF}) << Change::None
                                     << empty << 0 << RegistryValue(qint32(-1)) << 2;
    QTest::newRow("raw bytes") << Stored::Value << 3u << bytesOf({1, 2}) << Change::None << empty << -1 << empty << 1;
    QTest::newRow("no such value") << Stored::NoValue << 1u << guest << Change::None << empty << 2 << empty << 1;
    QTest::newRow("no such key") << Stored::NoKey << 1u << guest << Change::None << empty << 6 << empty << 1;
    QTest::newRow("2^31 is negative") << Stored::Value << 4u << bytesOf({0, 0, 0, 0x80}) << Change::None << empty << 0
                                      << RegistryValue(qint32(-2147483647 - 1)) << 2;
    QTest::newRow("dword of 2 bytes fills the low bytes")
        << Stored::Value << 4u << bytesOf({0x59, 0x01}) << Change::None << empty << 0 << RegistryValue(qint32(345))
        << 2;
    QTest::newRow("dword of no bytes") << Stored::Value << 4u << none << Change::None << empty << 0
                                       << RegistryValue(qint32(0)) << 2;
    QTest::newRow("dword of 8 bytes is refused")
        << Stored::Value << 4u << QByteArray(8, '\x01') << Change::None << empty << 234 << empty << 2;
    QTest::newRow("text with an inner NUL")
        << Stored::Value << 1u << QByteArray("ab\0cd\0", 6) << Change::None << empty << 0 << Text("ab\0cd\0", 6) << 2;
    QTest::newRow("Latin-1 text") << Stored::Value << 1u << QByteArray("J\xF6rg\0", 5) << Change::None << empty << 0
                                  << RegistryValue(QString::fromUtf8("J\u00F6rg") + QChar(u'\0')) << 2;
    QTest::newRow("text of 300 bytes") << Stored::Value << 1u << QByteArray(300, 'x') + QByteArray(1, '\0')
                                       << Change::None << empty << 0
                                       << Text(QByteArray(300, 'x').append('\0').constData(), 301) << 2;
    QTest::newRow("none type") << Stored::Value << 0u << bytesOf({1}) << Change::None << empty << -1 << empty << 1;
    QTest::newRow("expand sz") << Stored::Value << 2u << QByteArray("%U%\0", 4) << Change::None << empty << -1 << empty
                               << 1;
    QTest::newRow("big-endian dword") << Stored::Value << 5u << bytesOf({0, 0, 0, 7}) << Change::None << empty << -1
                                      << empty << 1;
    QTest::newRow("link") << Stored::Value << 6u << bytesOf({'a'}) << Change::None << empty << -1 << empty << 1;
    QTest::newRow("multi sz") << Stored::Value << 7u << QByteArray("a\0\0", 3) << Change::None << empty << -1 << empty
                              << 1;

    // Over a vValue that holds something, and with the value changing or
    // the read failing between the probe and the read.
    QTest::newRow("missing value keeps text")
        << Stored::NoValue << 1u << guest << Change::None << oldText << 2 << oldText << 1;
    QTest::newRow("missing value keeps number")
        << Stored::NoValue << 1u << guest << Change::None << oldNumber << 2 << oldNumber << 1;
    QTest::newRow("other type keeps text")
        << Stored::Value << 3u << guest << Change::None << oldText << -1 << oldText << 1;
    QTest::newRow("other type keeps number")
        << Stored::Value << 7u << guest << Change::None << oldNumber << -1 << oldNumber << 1;
    QTest::newRow("text replaces a number") << Stored::Value << 1u << guest << Change::None << oldNumber << 0
                                            << RegistryValue(QString::fromLatin1("guest\0", 6)) << 2;
    QTest::newRow("number replaces a text")
        << Stored::Value << 4u << seven << Change::None << oldText << 0 << RegistryValue(qint32(7)) << 2;
    QTest::newRow("text grew: emptied") << Stored::Value << 1u << guest << Change::Grow << oldText << 234 << empty << 2;
    QTest::newRow("text deleted: emptied")
        << Stored::Value << 1u << guest << Change::Delete << oldNumber << 2 << empty << 2;
    QTest::newRow("number grew: kept") << Stored::Value << 4u << seven << Change::Grow << oldText << 234 << oldText
                                       << 2;
    QTest::newRow("number deleted: kept")
        << Stored::Value << 4u << seven << Change::Delete << oldNumber << 2 << oldNumber << 2;
    // A failure that is no registry status: the status as it stood (0 after
    // the probe) and vValue as it stood.
    QTest::newRow("text read throws") << Stored::Value << 1u << guest << Change::Throw << oldText << 0 << oldText << 1;
    QTest::newRow("number read throws") << Stored::Value << 4u << seven << Change::Throw << oldNumber << 0 << oldNumber
                                        << 1;
}

void QueryValueExTest::readsIntoValue()
{
    QFETCH(Stored, stored);
    QFETCH(uint, type);
    QFETCH(QByteArray, bytes);
    QFETCH(Change, change);
    QFETCH(RegistryValue, before);
    QFETCH(int, status);
    QFETCH(RegistryValue, after);
    QFETCH(int, reads);

    RecordingRegistry registry(makeStore(stored, type, bytes));
    registry.beforeQuery = [&](RecordingRegistry &r, int index) {
        if (index != 1)
            return;
        switch (change) {
        case Change::None:
            break;
        case Change::Grow: {
            QByteArray longer = bytes + QByteArray(4, 'x');
            r.store().setValue(HKEY_LOCAL_MACHINE, LogonKeyPath, LogonUserValue, type,
                               std::string_view(longer.constData(), static_cast<size_t>(longer.size())));
            break;
        }
        case Change::Delete:
            r.store().deleteValue(HKEY_LOCAL_MACHINE, LogonKeyPath, LogonUserValue);
            break;
        case Change::Throw:
            throw std::bad_alloc();
        }
    };

    // The key as ShowUserName opens it; without one, the handle stays 0.
    HKEY key = 0;
    QCOMPARE(registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, LogonKeyPath, 0, KEY_READ, &key),
             stored == Stored::NoKey ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
    RegistryValue value = before;
    QCOMPARE(logon::QueryValueEx(registry, key, LogonUserValue, value), status);
    COMPARE_VALUE(value, after);
    QCOMPARE(static_cast<int>(registry.queries.size()), reads); // recorded when they return
    QCOMPARE(registry.RegCloseKey(key), stored == Stored::NoKey ? ERROR_INVALID_HANDLE : ERROR_SUCCESS);
}

void QueryValueExTest::dwordLargerThanFourBytes()
{
    // The integer read never offers more room than the 32-bit number: the
    // registry refuses the 8 bytes with 234 and vValue keeps what it held.
    RegistryStore store;
    store.setValue(HKEY_LOCAL_MACHINE, LogonKeyPath, LogonUserValue, REG_DWORD,
                   std::vector<BYTE>{1, 2, 3, 4, 5, 6, 7, 8});
    RecordingRegistry registry(std::move(store));
    HKEY key = 0;
    QCOMPARE(registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, LogonKeyPath, 0, KEY_READ, &key), 0);
    // A number that the stored bytes could not produce: had the first four been copied, the value
    // would be 0x04030201, which is 67305985, and not 42.
    RegistryValue value = qint32(42);
    QCOMPARE(logon::QueryValueEx(registry, key, LogonUserValue, value), ERROR_MORE_DATA);
    COMPARE_VALUE(value, RegistryValue(qint32(42)));
    QCOMPARE(registry.queries.size(), size_t(2));
    QVERIFY(registry.queries[0].probe);
    QVERIFY(!registry.queries[1].probe);
    // The size offered is that of the number, 4, and not the 8 that the value holds.
    QCOMPARE(registry.queries[1].sizeIn, DWORD(4));
    registry.RegCloseKey(key);
}

void QueryValueExTest::valueNameCrossesAsLatin1()
{
    RegistryStore store;
    // The name is stored as four Latin-1 bytes, ending in 0xE9. Sent as UTF-8 it would end in 0xC3
    // 0xA9, match nothing and give status 2. The text has the same encoding: three letters and a
    // NUL in four bytes.
    store.setValue(HKEY_LOCAL_MACHINE, LogonKeyPath, "caf\xE9", REG_SZ, std::string_view("\xE9t\xE9\0", 4));
    Registry registry(std::move(store));
    HKEY key = 0;
    QCOMPARE(registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, LogonKeyPath, 0, KEY_READ, &key), 0);
    RegistryValue value;
    QCOMPARE(logon::QueryValueEx(registry, key, QString::fromUtf8("caf\u00E9"), value), 0);
    COMPARE_VALUE(value, RegistryValue(QString::fromUtf8("\u00E9t\u00E9") + QChar(u'\0')));
    registry.RegCloseKey(key);
}

void QueryValueExTest::predefinedKeyCanBeRead()
{
    Registry registry;
    registry.store().setValue(HKEY_LOCAL_MACHINE, "", "top", REG_DWORD, std::vector<BYTE>{5, 0, 0, 0});
    RegistryValue value;
    // The predefined handle goes straight into the query, with no open before it and no close
    // after it.
    QCOMPARE(logon::QueryValueEx(registry, HKEY_LOCAL_MACHINE, "top", value), 0);
    COMPARE_VALUE(value, RegistryValue(qint32(5)));
    // Handle 0 fails at once, and the 5 from the call before must still be in value.
    QCOMPARE(logon::QueryValueEx(registry, 0, "top", value), ERROR_INVALID_HANDLE);
    COMPARE_VALUE(value, RegistryValue(qint32(5)));
}

TOLVANE_TEST_CLASS(QueryValueExTest)

} // namespace tolvane::test
#include "test_query_value.moc"
