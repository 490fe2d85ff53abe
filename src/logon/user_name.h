#pragma once
// The logged-on user's name, read once from the registry at start-up.
//
// The main window shows what ShowUserName returns in its user-name field,
// and every accepted ident reply sends that field as the user id.

#include "platform/registry.h"

#include <QString>
#include <QtGlobal>

#include <iosfwd>
#include <variant>

namespace logon {

// What a value read from the registry gives: nothing, a text or a 32-bit
// signed integer.
using RegistryValue = std::variant<std::monostate, QString, qint32>;

// Its text form: a text is itself, an integer its decimal digits (with a
// leading minus when negative), nothing the empty text.
QString textForm(const RegistryValue &value);

// Reads the value `szValueName` of the open key `lhKey` into `vValue`.
// Returns 0 on success, -1 for a type other than REG_SZ and REG_DWORD, else
// the registry's own status, and never throws.
//   REG_SZ: vValue becomes the bytes as Latin-1 text, all of them, a NUL
//     included; when the second read fails it becomes empty.
//   REG_DWORD: vValue becomes the 32 bits as a signed integer; when the read
//     fails it keeps what it held. A value larger than 4 bytes is asked for
//     with room for 4 only, so the registry refuses it (234) and vValue is
//     kept; one shorter than 4 fills the low bytes.
//   otherwise, and when the value or key is missing: vValue is untouched.
platform::LONG QueryValueEx(platform::Registry &registry, platform::HKEY lhKey, const QString &szValueName,
                            RegistryValue &vValue);

// RFC 1413 allows a user id of at most 512 octets, with no CR or LF.
inline constexpr int MaxUserIdOctets = 512;

// Opens HKEY_LOCAL_MACHINE\`sKeyName` for reading, reads `sValueName`,
// closes the key on every path and returns the caption for the user-name
// field: the value's text form up to its first NUL, then up to its first CR
// or LF, then at most MaxUserIdOctets characters (one per byte), so that
// every reply carries a user id that RFC 1413 clients can take. A name that
// is valid UTF-8 is cut before the character that would cross the limit,
// never inside it. A cut writes one line on `diagnostics` that says how it
// was cut; NULs that only end the text are no cut. When the caption is
// empty, one line names the key, the value and the reason and says that
// replies will carry an empty user id; start-up goes on.
QString ShowUserName(platform::Registry &registry, const QString &sKeyName, const QString &sValueName,
                     std::ostream &diagnostics);

// The user id as a person reads it, for the window: its bytes (one
// character each, as ShowUserName gives them and the replies send them)
// decoded as UTF-8 when they are valid UTF-8, else as they stand (Latin-1).
QString readableUserId(const QString &userId);

} // namespace logon
