#pragma once
// The registry stand-in: open, query and close over a store, with the
// statuses and out-parameter rules of the Windows calls of the same names.
//
//   RegOpenKeyExA(root, subKey, options, access, &key)
//     root is a predefined key or an open handle; a null or empty subKey
//     opens the root itself. 0 and a new handle in *result; otherwise
//     *result is left as it was: 6 for an unknown root, 161 for a path with
//     an empty level, 2 for a missing key, 5 when the key refuses a bit of
//     `access` (see RegistryStore::setKeyAccess), 87 for a null result.
//     `options` is ignored.
//   RegQueryValueExA(key, name, reserved, &type, data, &size)
//     a null or empty name reads the default value. 6 for handle 0 or a
//     closed or unknown handle; 5 when the key was opened without
//     KEY_QUERY_VALUE; 87 for a non-null reserved or for data without size;
//     1018 when the key was deleted while open; 2 for a missing value. For
//     a value: *type is set (when type is given) and, with data null, the
//     size needed goes to *size (when size is given) and 0 is returned; with
//     a buffer of *size bytes too small, *size becomes the size needed and
//     234 is returned, the buffer untouched; else the bytes are copied, *size
//     is set to their count and 0 is returned. Nothing is written beyond
//     *size bytes, and nothing is added: a REG_SZ stored without a NUL is
//     read without one.
//   RegCloseKey(key)
//     0 and the handle is gone; 6 for 0 or an unknown or closed handle; 0
//     and nothing done for a predefined key.
//
// The three calls are virtual so that tests can watch or disturb them.

#include "platform/registry_store.h"
#include "platform/registry_types.h"

#include <cstddef>
#include <map>
#include <string>

namespace platform {

class Registry {
public:
    Registry() = default;
    explicit Registry(RegistryStore store);
    virtual ~Registry() = default;
    Registry(Registry &&) = default;
    Registry &operator=(Registry &&) = default;
    Registry(const Registry &) = delete;
    Registry &operator=(const Registry &) = delete;

    virtual LONG RegOpenKeyExA(HKEY root, const char *subKey, DWORD options, REGSAM access, HKEY *result);
    virtual LONG RegQueryValueExA(HKEY key, const char *valueName, DWORD *reserved, DWORD *type, BYTE *data,
                                  DWORD *size);
    virtual LONG RegCloseKey(HKEY key);

    RegistryStore &store() { return m_store; }
    const RegistryStore &store() const { return m_store; }
    // Handles opened and not yet closed (predefined keys not counted).
    std::size_t openHandleCount() const { return m_handles.size(); }

private:
    struct OpenKey {
        HKEY root = 0;
        std::string path;
        REGSAM access = 0;
    };
    // The key a handle stands for; null for 0 or an unknown handle.
    const OpenKey *resolve(HKEY key, OpenKey &predefined) const;

    RegistryStore m_store;
    std::map<HKEY, OpenKey> m_handles;
    HKEY m_nextHandle = 0x100; // handles are never reused, so a closed one stays invalid
};

} // namespace platform
