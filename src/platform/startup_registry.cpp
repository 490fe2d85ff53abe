/*
 * Builds the registry for start-up: a store is seeded with the logon user name, the settings file
 * is applied to it, and the store is then moved into the returned Registry. Seeding comes first,
 * so that the file acts on the seeded values and not the other way round. Without a name the value
 * is left out, and without a path no file is applied; neither stops the load.
 */
#include "platform/startup_registry.h"

#include "platform/regedit_file.h"
#include "platform/registry.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

} // namespace

std::string logonUserName()
{
    // The entry lies in storage a later password lookup may overwrite, so the name is copied into
    // the returned string at once.
    if (const passwd *entry = getpwuid(getuid()); entry && entry->pw_name && *entry->pw_name)
        return entry->pw_name;
    for (const char *variable : {"USER", "LOGNAME"})
        if (std::string name = environment(variable); !name.empty())
            return name;
    return {};
}

void seedLogonStore(RegistryStore &store)
{
    store.createKey(HKEY_LOCAL_MACHINE, LogonKeyPath);
    const std::string name = logonUserName();
    // The size takes in the terminating NUL: "root" is stored as 5 bytes. With no name the key
    // still exists and only its value is missing.
    if (!name.empty())
        store.setValue(HKEY_LOCAL_MACHINE, LogonKeyPath, LogonUserValue, REG_SZ,
                       std::string_view(name.c_str(), name.size() + 1));
}

std::string startupRegistryFilePath()
{
    constexpr const char *Relative = "tolvane/registry.reg";
    // A relative XDG_CONFIG_HOME is to be ignored, as the base directory rules say.
    if (std::string config = environment("XDG_CONFIG_HOME"); !config.empty() && config[0] == '/')
        return config + '/' + Relative;
    std::string home = environment("HOME");
    if (home.empty())
        if (const passwd *entry = getpwuid(getuid()); entry && entry->pw_dir)
            home = entry->pw_dir;
    if (home.empty())
        return {};
    return home + "/.config/" + Relative;
}

Registry loadStartupRegistry(std::ostream &diagnostics, const StopRequested &stopRequested)
{
    RegistryStore store;
    seedLogonStore(store);
    if (const std::string path = startupRegistryFilePath(); !path.empty())
        applyRegeditFile(path, store, diagnostics, stopRequested);
    return Registry(std::move(store));
}

} // namespace platform
