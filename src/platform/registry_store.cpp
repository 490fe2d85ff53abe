/*
 * Keeps registry keys as a tree under each predefined root, a node owning its child keys, its
 * values and the access bits it allows. A path is split at backslashes, and each level is folded
 * to upper case and looked up one node deeper; value names are folded the same way. Lookups go
 * through find and add nothing, while setValue and the short createKey add keys through the
 * createKey that takes a limit.
 */
#include "platform/registry_store.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace platform {

namespace {

// Upper-cases ASCII and Latin-1 letters: key and value names compare
// case-insensitively, as on the system whose registry this stands in for.
std::string fold(std::string_view name)
{
    std::string folded(name);
    for (char &ch : folded) {
        const auto c = static_cast<unsigned char>(ch);
        // 0xF7 is the division sign, not a letter, and 0xFF has no capital in Latin-1, so both
        // stay as they are; 0xE9 becomes 0xC9.
        if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
            ch = static_cast<char>(c - 0x20);
    }
    return folded;
}

} // namespace

RegistryStore::RegistryStore()
{
    for (const PredefinedKey &root : PredefinedKeys)
        m_roots.emplace(root.key, Node{});
}

bool RegistryStore::isPredefinedKey(HKEY root)
{
    return std::any_of(std::begin(PredefinedKeys), std::end(PredefinedKeys),
                       [root](const PredefinedKey &predefined) { return predefined.key == root; });
}

RegistryStore::Node::~Node()
{
    // Letting each node destroy its own children would recurse once per level. Descendants are
    // moved to this flat list instead, so stack use does not grow with the depth.
    std::vector<std::unique_ptr<Node>> below;
    const auto detachChildren = [&below](Node &node) {
        for (auto &child : node.children)
            below.push_back(std::move(child.second));
        node.children.clear();
    };
    detachChildren(*this);
    while (!below.empty()) {
        // Childless once detached, so its own destructor frees nothing more.
        std::unique_ptr<Node> node = std::move(below.back());
        // Popped before the node's children are pushed; popping afterwards would drop the last
        // child pushed and leave the emptied pointer in the list.
        below.pop_back();
        detachChildren(*node);
    }
}

RegistryStore::PathProblem RegistryStore::problemOf(const std::optional<std::vector<std::string>> &levels)
{
    if (!levels)
        return PathProblem::EmptyLevel;
    if (levels->size() > MaxKeyDepth)
        return PathProblem::TooDeep;
    const bool tooLong = std::any_of(levels->begin(), levels->end(),
                                     [](const std::string &level) { return level.size() > MaxKeyNameLength; });
    return tooLong ? PathProblem::NameTooLong : PathProblem::None;
}

RegistryStore::PathProblem RegistryStore::checkPath(std::string_view path)
{
    return problemOf(splitPath(path));
}

std::optional<std::vector<std::string>> RegistryStore::splitPath(std::string_view path)
{
    std::vector<std::string> levels;
    if (path.empty())
        return levels;
    for (;;) {
        const auto cut = path.find('\\');
        const std::string_view level = path.substr(0, cut);
        if (level.empty())
            return std::nullopt;
        levels.emplace_back(level);
        if (cut == std::string_view::npos)
            return levels;
        path.remove_prefix(cut + 1);
    }
}

const RegistryStore::Node *RegistryStore::find(HKEY root, std::string_view path) const
{
    const auto top = m_roots.find(root);
    const auto levels = splitPath(path);
    if (top == m_roots.end() || !levels)
        return nullptr;
    const Node *node = &top->second;
    for (const std::string &level : *levels) {
        const auto child = node->children.find(fold(level));
        if (child == node->children.end())
            return nullptr;
        node = child->second.get();
    }
    return node;
}

RegistryStore::Node *RegistryStore::find(HKEY root, std::string_view path)
{
    // as_const selects the const overload; without it this would call itself forever. Casting
    // const away is allowed since the object is not const here.
    return const_cast<Node *>(std::as_const(*this).find(root, path));
}

bool RegistryStore::createKey(HKEY root, std::string_view path)
{
    std::size_t added = 0;
    return createKey(root, path, SIZE_MAX, added).has_value();
}

std::optional<RegistryStore::OpenKey> RegistryStore::createKey(HKEY root, std::string_view path,
                                                               std::size_t mostAdded, std::size_t &added)
{
    added = 0;
    const auto top = m_roots.find(root);
    auto levels = splitPath(path);
    if (top == m_roots.end() || problemOf(levels) != PathProblem::None)
        return std::nullopt;
    for (std::string &name : *levels)
        name = fold(name);
    Node *node = &top->second;
    auto level = levels->begin();
    for (; level != levels->end(); ++level) {
        const auto child = node->children.find(*level);
        if (child == node->children.end())
            break;
        node = child->second.get();
    }
    // Checked before anything is added, so a refused path leaves the tree unchanged. With only A
    // present, A\B\C lacks two levels: a mostAdded of 1 refuses it and added stays 0.
    if (std::size_t(levels->end() - level) > mostAdded)
        return std::nullopt;
    for (; level != levels->end(); ++level, ++added)
        node = node->children.emplace(std::move(*level), std::make_unique<Node>()).first->second.get();
    // The result refers to the node directly, so it must not be used after that key or one above
    // it is deleted.
    return OpenKey(*node);
}

bool RegistryStore::OpenKey::hasValue(std::string_view name) const
{
    return m_node->values.count(fold(name)) > 0;
}

void RegistryStore::OpenKey::setValue(std::string_view name, DWORD type, std::vector<BYTE> data)
{
    m_node->values[fold(name)] = StoredValue{type, std::move(data)};
}

bool RegistryStore::OpenKey::deleteValue(std::string_view name)
{
    return m_node->values.erase(fold(name)) > 0;
}

bool RegistryStore::deleteKey(HKEY root, std::string_view path)
{
    const auto levels = splitPath(path);
    if (!levels || levels->empty())
        return false;
    const auto cut = path.rfind('\\');
    // For A\B\C the parent is A\B and only C is erased from it, taking its whole subtree along; a
    // single level has the root as parent.
    Node *parent = find(root, cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut));
    return parent && parent->children.erase(fold(levels->back())) > 0;
}

bool RegistryStore::hasKey(HKEY root, std::string_view path) const
{
    return find(root, path) != nullptr;
}

bool RegistryStore::setValue(HKEY root, std::string_view path, std::string_view name, DWORD type,
                             std::vector<BYTE> data)
{
    std::size_t added = 0;
    std::optional<OpenKey> key = createKey(root, path, SIZE_MAX, added);
    if (!key)
        return false;
    key->setValue(name, type, std::move(data));
    return true;
}

bool RegistryStore::setValue(HKEY root, std::string_view path, std::string_view name, DWORD type,
                             std::string_view bytes)
{
    return setValue(root, path, name, type, std::vector<BYTE>(bytes.begin(), bytes.end()));
}

bool RegistryStore::deleteValue(HKEY root, std::string_view path, std::string_view name)
{
    Node *node = find(root, path);
    return node && node->values.erase(fold(name)) > 0;
}

const StoredValue *RegistryStore::findValue(HKEY root, std::string_view path,
                                            std::string_view name) const
{
    const Node *node = find(root, path);
    if (!node)
        return nullptr;
    const auto value = node->values.find(fold(name));
    // Points into the tree: deleting the value or its key invalidates it, and setting the value
    // again changes what it shows.
    return value == node->values.end() ? nullptr : &value->second;
}

bool RegistryStore::setKeyAccess(HKEY root, std::string_view path, REGSAM allowed)
{
    Node *node = find(root, path);
    if (!node)
        return false;
    // Applies to this node alone; keys below keep their own bits, and handles already open keep
    // the access they were given.
    node->allowed = allowed;
    return true;
}

std::optional<REGSAM> RegistryStore::keyAccess(HKEY root, std::string_view path) const
{
    const Node *node = find(root, path);
    if (!node)
        return std::nullopt;
    return node->allowed;
}

} // namespace platform
