#pragma once
// A registry that records every call made to it and can be disturbed
// before a query, and the stores it is built over, for tests of the lookup.

#include "logon/user_name.h"
#include "platform/registry.h"
#include "platform/startup_registry.h"

#include <QByteArray>
#include <QTest>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace logon::test {

enum class Stored {
    Value,   // the value under HKEY_LOCAL_MACHINE\Network\Logon
    NoValue, // the key, with another value only
    NoKey,   // neither
};

// A store holding `bytes` of `type` where `stored` says.
inline platform::RegistryStore makeStore(Stored stored, platform::DWORD type, const QByteArray &bytes)
{
    using platform::HKEY_LOCAL_MACHINE;
    platform::RegistryStore store;
    const std::string_view data(bytes.constData(), static_cast<size_t>(bytes.size()));
    switch (stored) {
    case Stored::Value:
        store.setValue(HKEY_LOCAL_MACHINE, platform::LogonKeyPath, platform::LogonUserValue, type, data);
        break;
    case Stored::NoValue:
        // The data goes under another name, so the key opens but the query for the user value
        // finds nothing.
        store.setValue(HKEY_LOCAL_MACHINE, platform::LogonKeyPath, "other", type, data);
        break;
    case Stored::NoKey:
        // The store still holds the user value, but under a different key, so here it is the open
        // that fails.
        store.setValue(HKEY_LOCAL_MACHINE, "Network\\Elsewhere", platform::LogonUserValue, type, data);
        break;
    }
    return store;
}

struct OpenCall {
    platform::HKEY root;
    std::string subKey;
    platform::DWORD options;
    platform::REGSAM access;
    platform::LONG status;
    platform::HKEY result;
};

struct QueryCall {
    platform::HKEY key;
    std::string name;
    bool probe;             // no data buffer
    platform::DWORD sizeIn; // *size on entry
    platform::LONG status;
};

class RecordingRegistry : public platform::Registry {
public:
    using Registry::Registry;

    std::vector<OpenCall> opens;
    std::vector<QueryCall> queries;
    std::vector<platform::HKEY> closes;
    // Runs before query number `index` (0 = the first) reaches the store.
    std::function<void(RecordingRegistry &, int index)> beforeQuery;

    platform::LONG RegOpenKeyExA(platform::HKEY root, const char *subKey, platform::DWORD options,
                                 platform::REGSAM access, platform::HKEY *result) override
    {
        const platform::LONG status = Registry::RegOpenKeyExA(root, subKey, options, access, result);
        // Recorded after the base call, so status and result are what the caller got. A null
        // subKey is logged as an empty string because std::string cannot be built from a null
        // pointer.
        opens.push_back({root, subKey ? subKey : "", options, access, status, result ? *result : 0});
        return status;
    }

    platform::LONG RegQueryValueExA(platform::HKEY key, const char *valueName, platform::DWORD *reserved,
                                    platform::DWORD *type, platform::BYTE *data, platform::DWORD *size) override
    {
        if (beforeQuery)
            beforeQuery(*this, static_cast<int>(queries.size()));
        QueryCall call{key, valueName ? valueName : "", data == nullptr, size ? *size : 0, 0};
        call.status = Registry::RegQueryValueExA(key, valueName, reserved, type, data, size);
        queries.push_back(call);
        return call.status;
    }

    platform::LONG RegCloseKey(platform::HKEY key) override
    {
        closes.push_back(key);
        return Registry::RegCloseKey(key);
    }
};

// For messages: a value as kind and content.
inline QString describe(const RegistryValue &value)
{
    switch (value.index()) {
    case 0:
        return QStringLiteral("empty");
    case 1: {
        QString shown = std::get<QString>(value);
        shown.replace(QChar(u'\0'), QStringLiteral("<NUL>"));
        return QStringLiteral("text \"%1\" (%2 characters)").arg(shown).arg(std::get<QString>(value).size());
    }
    default:
        return QStringLiteral("integer %1").arg(std::get<qint32>(value));
    }
}

} // namespace logon::test

Q_DECLARE_METATYPE(logon::RegistryValue)
Q_DECLARE_METATYPE(logon::test::Stored)

#define COMPARE_VALUE(actual, expected)                                                                                \
    QVERIFY2(                                                                                                          \
        (actual) == (expected),                                                                                        \
        qPrintable(                                                                                                    \
            QStringLiteral("got %1, want %2").arg(logon::test::describe(actual), logon::test::describe(expected))))
