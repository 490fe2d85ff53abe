// The start-up registry: the logon seed and the user's file found through
// XDG_CONFIG_HOME (or ~/.config).

#include "platform/registry.h"
#include "platform/startup_registry.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

using namespace platform;

namespace {

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is read in the initialisers, before the body overwrites it, and nullopt
    // records that the variable was not set at all. The name is kept as a bare pointer, so it must
    // outlive the object; the tests pass string literals.
    ScopedEnv(const char *name, std::optional<QByteArray> value)
        : m_name(name),
          m_saved(qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt)
    {
        set(value);
    }
    ~ScopedEnv() { set(m_saved); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    // Unset and empty are different states here: nullopt removes the variable, while an empty
    // QByteArray leaves it present with no text. The filePath rows rely on both.
    void set(const std::optional<QByteArray> &value)
    {
        if (value)
            qputenv(m_name, *value);
        else
            qunsetenv(m_name);
    }
    const char *m_name;
    std::optional<QByteArray> m_saved;
};

// Looks the name up by the real user id, never through the environment. An id without an entry
// gives an empty string, which the caller turns into a skip.
std::string passwdName()
{
    const passwd *entry = getpwuid(getuid());
    return entry ? entry->pw_name : "";
}

// The value "username" as stored: type and bytes, or nullopt.
std::optional<std::pair<DWORD, QByteArray>> userValue(Registry &registry)
{
    HKEY key = 0;
    if (registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Network\\Logon", 0, KEY_READ, &key) != 0)
        return std::nullopt;
    DWORD type = 0, size = 0;
    std::optional<std::pair<DWORD, QByteArray>> result;
    // The first query passes no buffer and only learns the size; the second fetches the bytes into
    // a buffer of that size. The stored terminating NUL stays in the result, so callers compare it
    // too.
    if (registry.RegQueryValueExA(key, "username", nullptr, &type, nullptr, &size) == 0) {
        QByteArray data(static_cast<qsizetype>(size), '\0');
        if (registry.RegQueryValueExA(key, "username", nullptr, &type, reinterpret_cast<BYTE *>(data.data()), &size) ==
            0)
            result = std::make_pair(type, data.left(size));
    }
    registry.RegCloseKey(key);
    return result;
}

// Creates the missing parent directories first, because a fresh temporary directory has no tolvane
// folder. The QFile destructor flushes and closes, so the text is on disk before the caller loads
// it. A failing QVERIFY returns only from this helper; the calling test is marked failed but runs
// on.
void writeFile(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

} // namespace

namespace tolvane::test {

// Qt Test runs each private slot as a test, except filePath_data, which supplies the rows for
// filePath. The environment belongs to the whole process, so the tests change it only through
// ScopedEnv, which puts it back even when a check returns early.
class StartupRegistryTest : public QObject {
    Q_OBJECT

private slots:
    void userNameFromPasswordDatabase();
    void seedIsTheNameWithItsNul();
    void filePath_data();
    void filePath();
    void noFileIsSilent();
    void fileOverridesTheSeed();
    void malformedFileIsReportedAndStartupGoesOn();
    void fileFoundUnderHome();
};

void StartupRegistryTest::userNameFromPasswordDatabase()
{
    const std::string expected = passwdName();
    if (expected.empty())
        QSKIP("the password database has no entry for this user id");
    // USER is given a different name, so an implementation that trusted the variable would fail
    // the comparison.
    ScopedEnv user("USER", QByteArray("someone-else"));
    QCOMPARE(logonUserName(), expected);
}

void StartupRegistryTest::seedIsTheNameWithItsNul()
{
    RegistryStore store;
    seedLogonStore(store);
    const std::string name = logonUserName();
    QVERIFY(!name.empty());
    const StoredValue *value = store.findValue(HKEY_LOCAL_MACHINE, "Network\\Logon", "username");
    QVERIFY(value);
    QCOMPARE(value->type, DWORD(REG_SZ));
    // REG_SZ data includes its terminator: a name of three letters must be stored as four bytes,
    // the last one 0.
    std::vector<BYTE> expected(name.begin(), name.end());
    expected.push_back(0);
    QCOMPARE(value->data, expected);
}

void StartupRegistryTest::filePath_data()
{
    // In the first two columns nullopt means the variable is unset, which differs from an empty
    // value.
    QTest::addColumn<std::optional<QByteArray>>("xdg");
    QTest::addColumn<std::optional<QByteArray>>("home");
    QTest::addColumn<QString>("path");

    using V = std::optional<QByteArray>;
    QTest::newRow("XDG_CONFIG_HOME set") << V("/cfg") << V("/home/u") << "/cfg/tolvane/registry.reg";
    QTest::newRow("XDG_CONFIG_HOME unset") << V() << V("/home/u") << "/home/u/.config/tolvane/registry.reg";
    // An empty or relative XDG_CONFIG_HOME counts as unset, so this row and the next expect the
    // path under HOME.
    QTest::newRow("XDG_CONFIG_HOME empty") << V("") << V("/home/u") << "/home/u/.config/tolvane/registry.reg";
    QTest::newRow("XDG_CONFIG_HOME relative") << V("cfg") << V("/home/u") << "/home/u/.config/tolvane/registry.reg";
}

void StartupRegistryTest::filePath()
{
    using V = std::optional<QByteArray>;
    QFETCH(V, xdg);
    QFETCH(V, home);
    QFETCH(QString, path);
    ScopedEnv xdgEnv("XDG_CONFIG_HOME", xdg);
    ScopedEnv homeEnv("HOME", home);
    QCOMPARE(QString::fromStdString(startupRegistryFilePath()), path);
}

void StartupRegistryTest::noFileIsSilent()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Pointing at a new, empty directory keeps a registry file of the person running the tests
    // from changing the result.
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().toUtf8());
    std::ostringstream diagnostics;
    Registry registry = loadStartupRegistry(diagnostics);
    QCOMPARE(diagnostics.str(), std::string());
    const std::string name = logonUserName();
    const auto value = userValue(registry);
    QVERIFY(value);
    QCOMPARE(value->first, DWORD(REG_SZ));
    // The length is one more than the name, so the NUL that c_str() guarantees becomes part of the
    // expected bytes.
    QCOMPARE(value->second, QByteArray(name.c_str(), static_cast<qsizetype>(name.size() + 1)));
}

void StartupRegistryTest::fileOverridesTheSeed()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().toUtf8());
    // The file names the key the seed already made: username must replace the seeded value, and
    // extra must be added beside it.
    writeFile(dir.filePath("tolvane/registry.reg"),
              "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"username\"=\"guest\"\n"
              "\"extra\"=dword:00000001\n");
    std::ostringstream diagnostics;
    Registry registry = loadStartupRegistry(diagnostics);
    QCOMPARE(diagnostics.str(), std::string());
    const auto value = userValue(registry);
    QVERIFY(value);
    QCOMPARE(value->first, DWORD(REG_SZ));
    // The explicit length of 6 covers the five letters and the NUL; without it the constructor
    // would stop at the NUL and compare five bytes.
    QCOMPARE(value->second, QByteArray("guest\0", 6));
    QVERIFY(registry.store().findValue(HKEY_LOCAL_MACHINE, "Network\\Logon", "extra"));
}

void StartupRegistryTest::malformedFileIsReportedAndStartupGoesOn()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().toUtf8());
    const QString path = dir.filePath("tolvane/registry.reg");
    writeFile(path, "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"username\"=dword:nope\n");
    std::ostringstream diagnostics;
    Registry registry = loadStartupRegistry(diagnostics);
    QCOMPARE(QString::fromStdString(diagnostics.str()), path + ":3: dword: wants 1 to 8 hex digits; line skipped\n");
    const std::string name = logonUserName();
    const auto value = userValue(registry);
    QVERIFY(value); // the seed stands
    QCOMPARE(value->second, QByteArray(name.c_str(), static_cast<qsizetype>(name.size() + 1)));
}

void StartupRegistryTest::fileFoundUnderHome()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // XDG_CONFIG_HOME must be absent, or it would win over the HOME set next.
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", dir.path().toUtf8());
    // A bare minus after the equals sign deletes the value, so the file can remove what the seed
    // put there.
    writeFile(dir.filePath(".config/tolvane/registry.reg"),
              "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Network\\Logon]\n\"username\"=-\n");
    std::ostringstream diagnostics;
    Registry registry = loadStartupRegistry(diagnostics);
    QCOMPARE(diagnostics.str(), std::string());
    QVERIFY(!userValue(registry)); // deleted by the file
    // Only the value goes; the key that held it has to remain.
    QVERIFY(registry.store().hasKey(HKEY_LOCAL_MACHINE, "Network\\Logon"));
}

TOLVANE_TEST_CLASS(StartupRegistryTest)

} // namespace tolvane::test
#include "test_startup_registry.moc"
