#pragma once
// The store behind the registry: a tree of keys under each predefined root,
// each key holding named values of a type code and raw bytes.
//
// Key paths are levels separated by a backslash ("Network\Logon"); the empty
// path is the root itself. As in the registry this stands in for, a key
// lies at most MaxKeyDepth levels below its root and a level's name is at
// most MaxKeyNameLength characters; no key is created past either. Key and value names compare case-insensitively
// (ASCII and Latin-1 letters), keep the spelling they were created with, and
// are bytes like the rest of the registry's text. Values are kept exactly as
// given: a REG_SZ stored without a NUL has none, and no type is checked
// against its size. The empty value name is the key's default value.

#include "platform/registry_types.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct StoredValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

class RegistryStore {
    struct Node;

public:
    static constexpr std::size_t MaxKeyDepth = 512;
    static constexpr std::size_t MaxKeyNameLength = 255;

    enum class PathProblem { None, EmptyLevel, TooDeep, NameTooLong };

    RegistryStore();

    static bool isPredefinedKey(HKEY root);
    // The levels of a key path, or nullopt when a level is empty (a leading,
    // trailing or doubled backslash).
    static std::optional<std::vector<std::string>> splitPath(std::string_view path);
    // What keeps a key from being created at `path`, if anything: the first
    // problem along it. Only the levels up to that problem are read (with
    // at most MaxKeyNameLength + 1 characters of each), so that a path
    // however long is judged in bounded time, and nothing is allocated.
    static PathProblem checkPath(std::string_view path);

    // A key held for a run of changes to its values: each then costs the
    // value's name and data, never the key's path again. Valid until the
    // key, or one above it, is deleted.
    class OpenKey {
    public:
        bool hasValue(std::string_view name) const;
        void setValue(std::string_view name, DWORD type, std::vector<BYTE> data);
        bool deleteValue(std::string_view name);

    private:
        friend class RegistryStore;
        explicit OpenKey(Node &node) : m_node(&node) {}
        Node *m_node;
    };

    // Creates the key and any missing keys above it. False for an unknown
    // root or a path with a problem.
    bool createKey(HKEY root, std::string_view path);
    // The same, and opens the key, as long as no more than `mostAdded` keys
    // are missing; `added` is set to the number made. None (and nothing
    // made) for an unknown root, a path with a problem, or more missing:
    // the missing levels are counted as the path is read, which ends as
    // soon as they are too many.
    std::optional<OpenKey> createKey(HKEY root, std::string_view path, std::size_t mostAdded, std::size_t &added);
    // Deletes the key with everything under it. A root cannot be deleted.
    bool deleteKey(HKEY root, std::string_view path);
    bool hasKey(HKEY root, std::string_view path) const;

    // Creates the key as needed and sets (or replaces) the value.
    bool setValue(HKEY root, std::string_view path, std::string_view name, DWORD type,
                  std::vector<BYTE> data);
    bool setValue(HKEY root, std::string_view path, std::string_view name, DWORD type,
                  std::string_view bytes);
    bool deleteValue(HKEY root, std::string_view path, std::string_view name);
    const StoredValue *findValue(HKEY root, std::string_view path, std::string_view name) const;

    // Limits what an open of the key may ask for: an open whose access mask
    // has a bit outside `allowed` is refused. Every key allows all at first.
    bool setKeyAccess(HKEY root, std::string_view path, REGSAM allowed);
    std::optional<REGSAM> keyAccess(HKEY root, std::string_view path) const;

private:
    struct Node {
        Node() = default;
        Node(Node &&) = default;
        Node &operator=(Node &&) = default;
        // Frees the keys below without recursion, however deep they lie.
        ~Node();

        REGSAM allowed = ~REGSAM{0};
        std::map<std::string, std::unique_ptr<Node>> children; // by folded name
        std::map<std::string, StoredValue> values;             // by folded name
    };

    Node *find(HKEY root, std::string_view path);
    const Node *find(HKEY root, std::string_view path) const;

    std::map<HKEY, Node> m_roots;
};

} // namespace platform
