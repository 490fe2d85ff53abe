#pragma once
// The registry's vocabulary: handle, status, type and access names, our own
// definitions with the Windows numbers, which the lookup and registry files
// depend on.

#include <cstdint>
#include <string_view>

namespace platform {

using DWORD = std::uint32_t;  // 32-bit unsigned: sizes, types, options
using LONG = std::int32_t;    // 32-bit signed: the status of every call
using REGSAM = std::uint32_t; // access mask of an open
using BYTE = std::uint8_t;    // one byte of a value's data
using HKEY = std::uint32_t;   // a key handle; 0 means no key

// Predefined root keys. They are always open and may be queried and used
// as the parent of an open; closing one does nothing.
inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr HKEY HKEY_USERS = 0x80000003u;
inline constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005u;
inline constexpr HKEY HKEY_DYN_DATA = 0x80000006u;

// The predefined root keys, with their names as registry files spell them.
struct PredefinedKey {
    std::string_view name;
    HKEY key;
};
inline constexpr PredefinedKey PredefinedKeys[] = {
    {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},     {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},   {"HKEY_USERS", HKEY_USERS},
    {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG}, {"HKEY_DYN_DATA", HKEY_DYN_DATA},
};

// Status codes.
inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2; // no such key or value
inline constexpr LONG ERROR_ACCESS_DENIED = 5;  // access not granted
inline constexpr LONG ERROR_INVALID_HANDLE = 6; // 0, closed or unknown handle
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_BAD_PATHNAME = 161; // a key path with an empty level
inline constexpr LONG ERROR_MORE_DATA = 234;    // the buffer is too small
inline constexpr LONG ERROR_KEY_DELETED = 1018; // the open key was deleted

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;               // text, normally ending in a NUL
inline constexpr DWORD REG_EXPAND_SZ = 2;        // text with %references%
inline constexpr DWORD REG_BINARY = 3;           // raw bytes
inline constexpr DWORD REG_DWORD = 4;            // 32 bits, little-endian
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5; // 32 bits, big-endian
inline constexpr DWORD REG_LINK = 6;             // a symbolic link
inline constexpr DWORD REG_MULTI_SZ = 7;         // a list of texts

// Access bits of an open. 0x3F is all six key-specific bits together.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr REGSAM STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr REGSAM KEY_READ = STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
inline constexpr REGSAM KEY_WRITE = STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

static_assert(KEY_READ == 0x20019);
static_assert((KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY |
               KEY_CREATE_LINK) == 0x3F);

} // namespace platform
