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

// Calls visit(level) for each level of `path` in turn, in place, until it
// returns false or a level has a problem. It looks no further than the
// level it is at, and one character past the longest name a level may
// have: a path far past the limits is refused having read a bounded part
// of it, and no level is copied.
template <typename Visit> RegistryStore::PathProblem forEachLevel(std::string_view path, Visit visit)
{
    if (path.empty())
        return RegistryStore::PathProblem::None;
    for (std::size_t depth = 1;; ++depth) {
        if (depth > RegistryStore::MaxKeyDepth)
            return RegistryStore::PathProblem::TooDeep;
        const auto cut = path.substr(0, RegistryStore::MaxKeyNameLength + 1).find('\\');
        const std::string_view level = path.substr(0, cut);
        if (level.empty())
            return RegistryStore::PathProblem::EmptyLevel;
        if (level.size() > RegistryStore::MaxKeyNameLength)
            return RegistryStore::PathProblem::NameTooLong;
        if (!visit(level) || cut == std::string_view::npos)
            return RegistryStore::PathProblem::None;
        path.remove_prefix(cut + 1);
    }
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

RegistryStore::PathProblem RegistryStore::checkPath(std::string_view path)
{
    return forEachLevel(path, [](std::string_view) { return true; });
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
    if (top == m_roots.end())
        return nullptr;
    const Node *node = &top->second;
    const PathProblem problem = forEachLevel(path, [&node](std::string_view level) {
        const auto child = node->children.find(fold(level));
        node = child == node->children.end() ? nullptr : child->second.get();
        return node != nullptr;
    });
    return problem == PathProblem::None ? node : nullptr;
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
    if (top == m_roots.end())
        return std::nullopt;
    // Down through the keys that exist; from the first missing one on, the
    // levels are only counted, and the walk ends once they are too many:
    // nothing is made or held for a path that is refused.
    Node *node = &top->second;
    std::string_view missing; // the path from its first missing level
    std::size_t toAdd = 0;
    const PathProblem problem = forEachLevel(path, [&](std::string_view level) {
        if (toAdd == 0) {
            const auto child = node->children.find(fold(level));
            if (child != node->children.end()) {
                node = child->second.get();
                return true;
            }
            missing = path.substr(std::size_t(level.data() - path.data()));
        }
        return ++toAdd <= mostAdded;
    });
    if (problem != PathProblem::None || toAdd > mostAdded)
        return std::nullopt;
    forEachLevel(missing, [&](std::string_view level) {
        node = node->children.emplace(fold(level), std::make_unique<Node>()).first->second.get();
        ++added;
        return true;
    });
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
    if (path.empty() || checkPath(path) != PathProblem::None)
        return false;
    const auto cut = path.rfind('\\');
    const bool top = cut == std::string_view::npos;
    Node *parent = find(root, top ? std::string_view{} : path.substr(0, cut));
    return parent && parent->children.erase(fold(top ? path : path.substr(cut + 1))) > 0;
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
