// QueryValueEx: when vValue is written, kept or emptied; the reads it
// makes; its trap; and a REG_DWORD larger than 4 bytes.

#include "logon/user_name.h"
#include "recording_registry.h"
#include "bytes.h"
#include "test_main.h"

#include <QTest>
#include <new>

using namespace platform;
using logon::RegistryValue;
using logon::test::RecordingRegistry;
using tolvane::test::Bytes;

namespace {

constexpr char KeyPath[] = "Network\\Logon";
constexpr char ValueName[] = "username";

enum class Change {
    None,
    Grow,   // before the second read the value gets 4 bytes longer
    Delete, // before the second read the value is deleted
    Throw,  // the second read throws
};


} // namespace

Q_DECLARE_METATYPE(Change)

class TestQueryValueEx : public QObject {
    Q_OBJECT

private slots:
    void keptOrEmptied_data();
    void keptOrEmptied();
    void dwordLargerThanFourBytes();
    void valueNameCrossesAsLatin1();
    void predefinedKeyCanBeRead();
};

void TestQueryValueEx::keptOrEmptied_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<uint>("type");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Change>("change");
    QTest::addColumn<RegistryValue>("before");
    QTest::addColumn<int>("status");
    QTest::addColumn<RegistryValue>("after");
    QTest::addColumn<int>("reads"); // registry queries made

    const RegistryValue oldText(QStringLiteral("previous"));
    const RegistryValue oldNumber(qint32(99));
    const QByteArray guest("guest\0", 6);
    const QByteArray seven = Bytes({7, 0, 0, 0});

    QTest::newRow("missing value keeps text") << false << 1u << guest << Change::None << oldText
                                              << 2 << oldText << 1;
    QTest::newRow("missing value keeps number") << false << 1u << guest << Change::None
                                                << oldNumber << 2 << oldNumber << 1;
    QTest::newRow("other type keeps text") << true << 3u << guest << Change::None << oldText << -1
                                           << oldText << 1;
    QTest::newRow("other type keeps number") << true << 7u << guest << Change::None << oldNumber
                                             << -1 << oldNumber << 1;
    QTest::newRow("text replaces a number") << true << 1u << guest << Change::None << oldNumber
                                            << 0 << RegistryValue(QString::fromLatin1("guest\0", 6))
                                            << 2;
    QTest::newRow("number replaces a text") << true << 4u << seven << Change::None << oldText << 0
                                            << RegistryValue(qint32(7)) << 2;
    QTest::newRow("text grew: emptied") << true << 1u << guest << Change::Grow << oldText << 234
                                        << RegistryValue() << 2;
    QTest::newRow("text deleted: emptied") << true << 1u << guest << Change::Delete << oldNumber
                                           << 2 << RegistryValue() << 2;
    QTest::newRow("number grew: kept") << true << 4u << seven << Change::Grow << oldText << 234
                                       << oldText << 2;
    QTest::newRow("number deleted: kept") << true << 4u << seven << Change::Delete << oldNumber
                                          << 2 << oldNumber << 2;
    // A failure that is no registry status: the status as it stood (0 after
    // the probe) and vValue as it stood.
    QTest::newRow("text read throws") << true << 1u << guest << Change::Throw << oldText << 0
                                      << oldText << 1;
    QTest::newRow("number read throws") << true << 4u << seven << Change::Throw << oldNumber << 0
                                        << oldNumber << 1;
}

void TestQueryValueEx::keptOrEmptied()
{
    QFETCH(bool, present);
    QFETCH(uint, type);
    QFETCH(QByteArray, bytes);
    QFETCH(Change, change);
    QFETCH(RegistryValue, before);
    QFETCH(int, status);
    QFETCH(RegistryValue, after);
    QFETCH(int, reads);

    RegistryStore store;
    store.SetValue(HKEY_LOCAL_MACHINE, KeyPath, present ? ValueName : "other", type,
                   std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    RecordingRegistry registry(std::move(store));
    registry.beforeQuery = [&](RecordingRegistry &r, int index) {
        if (index != 1)
            return;
        switch (change) {
        case Change::None:
            break;
        case Change::Grow: {
            QByteArray longer = bytes + QByteArray(4, 'x');
            r.store().SetValue(HKEY_LOCAL_MACHINE, KeyPath, ValueName, type,
                               std::string_view(longer.constData(),
                                                static_cast<size_t>(longer.size())));
            break;
        }
        case Change::Delete:
            r.store().DeleteValue(HKEY_LOCAL_MACHINE, KeyPath, ValueName);
            break;
        case Change::Throw:
            throw std::bad_alloc();
        }
    };

    HKEY key = 0;
    QCOMPARE(registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyPath, 0, KEY_READ, &key), 0);
    RegistryValue value = before;
    QCOMPARE(logon::QueryValueEx(registry, key, ValueName, value), status);
    COMPARE_VALUE(value, after);
    QCOMPARE(static_cast<int>(registry.queries.size()), reads); // recorded when they return
    QCOMPARE(registry.RegCloseKey(key), 0);
}

void TestQueryValueEx::dwordLargerThanFourBytes()
{
    // The integer read never offers more room than the 32-bit number: the
    // registry refuses the 8 bytes with 234 and vValue keeps what it held.
    RegistryStore store;
    store.SetValue(HKEY_LOCAL_MACHINE, KeyPath, ValueName, REG_DWORD,
                   std::vector<BYTE>{1, 2, 3, 4, 5, 6, 7, 8});
    RecordingRegistry registry(std::move(store));
    HKEY key = 0;
    QCOMPARE(registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyPath, 0, KEY_READ, &key), 0);
    RegistryValue value = qint32(42);
    QCOMPARE(logon::QueryValueEx(registry, key, ValueName, value), ERROR_MORE_DATA);
    COMPARE_VALUE(value, RegistryValue(qint32(42)));
    QCOMPARE(registry.queries.size(), size_t(2));
    QVERIFY(registry.queries[0].probe);
    QVERIFY(!registry.queries[1].probe);
    QCOMPARE(registry.queries[1].sizeIn, DWORD(4));
    registry.RegCloseKey(key);
}

void TestQueryValueEx::valueNameCrossesAsLatin1()
{
    RegistryStore store;
    store.SetValue(HKEY_LOCAL_MACHINE, KeyPath, "caf\xE9", REG_SZ, std::string_view("\xE9t\xE9\0", 4));
    Registry registry(std::move(store));
    HKEY key = 0;
    QCOMPARE(registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyPath, 0, KEY_READ, &key), 0);
    RegistryValue value;
    QCOMPARE(logon::QueryValueEx(registry, key, QString::fromUtf8("caf\u00E9"), value), 0);
    COMPARE_VALUE(value, RegistryValue(QString::fromUtf8("\u00E9t\u00E9") + QChar(u'\0')));
    registry.RegCloseKey(key);
}

void TestQueryValueEx::predefinedKeyCanBeRead()
{
    Registry registry;
    registry.store().SetValue(HKEY_LOCAL_MACHINE, "", "top", REG_DWORD, std::vector<BYTE>{5, 0, 0, 0});
    RegistryValue value;
    QCOMPARE(logon::QueryValueEx(registry, HKEY_LOCAL_MACHINE, "top", value), 0);
    COMPARE_VALUE(value, RegistryValue(qint32(5)));
    QCOMPARE(logon::QueryValueEx(registry, 0, "top", value), ERROR_INVALID_HANDLE);
    COMPARE_VALUE(value, RegistryValue(qint32(5)));
}

TOLVANE_TEST_CLASS(TestQueryValueEx)
#include "test_query_value.moc"
