#include "platform/registry.h"

#include <cstring>
#include <utility>

namespace platform {

Registry::Registry(RegistryStore store) : m_store(std::move(store))
{
}

const Registry::OpenKey *Registry::resolve(HKEY key, OpenKey &predefined) const
{
    if (RegistryStore::isPredefinedKey(key)) {
        // A predefined key has no map entry, so one is built in the caller's variable, which must
        // outlive the returned pointer. All access bits are set, so the query check passes.
        predefined = OpenKey{key, std::string(), ~REGSAM{0}};
        return &predefined;
    }
    const auto open = m_handles.find(key);
    return open == m_handles.end() ? nullptr : &open->second;
}

LONG Registry::RegOpenKeyExA(HKEY root, const char *subKey, DWORD /*options*/, REGSAM access, HKEY *result)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    OpenKey predefined;
    const OpenKey *parent = resolve(root, predefined);
    if (!parent)
        return ERROR_INVALID_HANDLE;

    OpenKey opened{parent->root, parent->path, access};
    if (subKey && *subKey) {
        if (!RegistryStore::splitPath(subKey))
            return ERROR_BAD_PATHNAME;
        if (!opened.path.empty())
            opened.path += '\\';
        opened.path += subKey;
    }
    const auto allowed = m_store.keyAccess(opened.root, opened.path);
    if (!allowed)
        return ERROR_FILE_NOT_FOUND;
    if ((access & ~*allowed) != 0)
        return ERROR_ACCESS_DENIED;

    const HKEY handle = m_nextHandle;
    m_nextHandle += 4;
    m_handles.emplace(handle, std::move(opened));
    *result = handle;
    return ERROR_SUCCESS;
}

LONG Registry::RegQueryValueExA(HKEY key, const char *valueName, DWORD *reserved, DWORD *type, BYTE *data, DWORD *size)
{
    OpenKey predefined;
    const OpenKey *open = resolve(key, predefined);
    if (!open)
        return ERROR_INVALID_HANDLE;
    if ((open->access & KEY_QUERY_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    if (reserved || (data && !size))
        return ERROR_INVALID_PARAMETER;
    if (!m_store.hasKey(open->root, open->path))
        return ERROR_KEY_DELETED;
    const StoredValue *value = m_store.findValue(open->root, open->path, valueName ? valueName : "");
    if (!value)
        return ERROR_FILE_NOT_FOUND;

    const auto needed = static_cast<DWORD>(value->data.size());
    if (type)
        *type = value->type;
    if (!data) {
        if (size)
            *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (needed > 0)
        std::memcpy(data, value->data.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

LONG Registry::RegCloseKey(HKEY key)
{
    if (RegistryStore::isPredefinedKey(key))
        return ERROR_SUCCESS;
    return m_handles.erase(key) > 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

} // namespace platform
