#include "logon/user_name.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

namespace logon {

using namespace platform;

namespace {

// The registry's 8-bit text is one character per byte.
QByteArray toRegistryText(const QString &text)
{
    return text.toLatin1();
}

// Closes the key however ShowUserName is left; a close of handle 0 after a
// failed open fails, which does not matter.
class KeyCloser {
public:
    KeyCloser(Registry &registry, const HKEY &key) : m_registry(registry), m_key(key) {}
    ~KeyCloser() { m_registry.RegCloseKey(m_key); }
    KeyCloser(const KeyCloser &) = delete;
    KeyCloser &operator=(const KeyCloser &) = delete;

private:
    Registry &m_registry;
    const HKEY &m_key;
};

std::string whyNoName(LONG openStatus, LONG queryStatus)
{
    if (openStatus != ERROR_SUCCESS)
        return "the key cannot be opened (error " + std::to_string(openStatus) + ")";
    switch (queryStatus) {
    case ERROR_SUCCESS:
        return "the value holds no text";
    case ERROR_FILE_NOT_FOUND:
        return "the value does not exist";
    case -1:
        return "the value is neither REG_SZ nor REG_DWORD";
    default:
        return "the value cannot be read (error " + std::to_string(queryStatus) + ")";
    }
}

// Cuts the name to what RFC 1413 allows as a user id: one line of at most
// MaxUserIdOctets octets (the text is one character per byte) with no NUL.
// Returns how it was cut, or nothing when it was not.
std::string cutToUserId(QString &name)
{
    std::string how;
    const auto tell = [&how](const std::string &cut) { how += (how.empty() ? "" : " and ") + cut; };
    if (const qsizetype nul = name.indexOf(QChar(u'\0')); nul >= 0) {
        // The NULs that end a stored text are no part of the name.
        const bool onlyNulsFollow = std::all_of(name.cbegin() + nul, name.cend(), [](QChar c) { return c == u'\0'; });
        name.truncate(nul);
        if (!onlyNulsFollow)
            tell("at its first NUL");
    }
    const auto lineBreak = std::find_if(name.cbegin(), name.cend(), [](QChar c) { return c == u'\r' || c == u'\n'; });
    if (lineBreak != name.cend()) {
        name.truncate(lineBreak - name.cbegin());
        tell("at its first line break");
    }
    if (name.size() > MaxUserIdOctets) {
        const QByteArray bytes = name.toLatin1();
        qsizetype kept = MaxUserIdOctets;
        // In UTF-8 the first octet left out may continue a character that
        // began before the limit: that character goes whole.
        if (bytes.isValidUtf8())
            while ((static_cast<uchar>(bytes[kept]) & 0xC0) == 0x80)
                --kept;
        name.truncate(kept);
        std::string cut = "to " + std::to_string(kept) + " octets";
        if (kept < MaxUserIdOctets)
            cut += " (whole UTF-8 characters within " + std::to_string(MaxUserIdOctets) + ")";
        tell(cut);
    }
    return how;
}

} // namespace

QString textForm(const RegistryValue &value)
{
    if (const auto *text = std::get_if<QString>(&value))
        return *text;
    if (const auto *number = std::get_if<qint32>(&value))
        return QString::number(*number);
    return QString();
}

LONG QueryValueEx(Registry &registry, HKEY lhKey, const QString &szValueName, RegistryValue &vValue)
{
    LONG status = 0;
    DWORD type = 0;
    DWORD size = 0;
    // Any failure from here on returns the status as it stands, vValue as it is.
    try {
        const QByteArray name = toRegistryText(szValueName);
        status = registry.RegQueryValueExA(lhKey, name.constData(), nullptr, &type, nullptr, &size);
        if (status != ERROR_SUCCESS)
            return status;

        switch (type) {
        case REG_SZ: {
            QByteArray buffer(static_cast<qsizetype>(size), '\0');
            status = registry.RegQueryValueExA(lhKey, name.constData(), nullptr, &type,
                                               reinterpret_cast<BYTE *>(buffer.data()), &size);
            if (status == ERROR_SUCCESS)
                vValue = QString::fromLatin1(buffer.constData(), qMin(static_cast<qsizetype>(size), buffer.size()));
            else
                vValue = std::monostate{};
            return status;
        }
        case REG_DWORD: {
            // Room for the 32-bit number and no more: a larger value is
            // refused by the registry instead of overrunning it.
            BYTE number[sizeof(quint32)] = {};
            DWORD room = qMin<DWORD>(size, sizeof number);
            status = registry.RegQueryValueExA(lhKey, name.constData(), nullptr, &type, number, &room);
            if (status == ERROR_SUCCESS) {
                quint32 bits = 0;
                std::memcpy(&bits, number, sizeof bits); // the machine's byte order
                vValue = static_cast<qint32>(bits);
            }
            return status;
        }
        default:
            return -1;
        }
    } catch (...) {
        return status;
    }
}

QString ShowUserName(Registry &registry, const QString &sKeyName, const QString &sValueName, std::ostream &diagnostics)
{
    HKEY key = 0;
    LONG openStatus = 0;
    LONG queryStatus = 0;
    QString caption;
    {
        KeyCloser closer(registry, key);
        const QByteArray path = toRegistryText(sKeyName);
        openStatus = registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.constData(), 0, KEY_READ, &key);
        RegistryValue value;
        queryStatus = QueryValueEx(registry, key, sValueName, value);
        caption = textForm(value);
    }
    if (const std::string cut = cutToUserId(caption); !cut.empty())
        diagnostics << "the user name in value \"" << sValueName.toStdString() << "\" of key HKEY_LOCAL_MACHINE\\"
                    << sKeyName.toStdString() << " was cut " << cut << ", as an ident reply's user id must be"
                    << std::endl;
    if (caption.isEmpty())
        diagnostics << "no user name in value \"" << sValueName.toStdString() << "\" of key HKEY_LOCAL_MACHINE\\"
                    << sKeyName.toStdString() << ": " << whyNoName(openStatus, queryStatus)
                    << "; ident replies will carry an empty user id" << std::endl;
    return caption;
}

QString readableUserId(const QString &userId)
{
    const QByteArray bytes = userId.toLatin1();
    return bytes.isValidUtf8() ? QString::fromUtf8(bytes) : userId;
}

} // namespace logon
