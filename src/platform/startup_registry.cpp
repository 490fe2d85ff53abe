#include "platform/startup_registry.h"

#include "platform/regedit_file.h"
#include "platform/registry.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

std::string Environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

} // namespace

std::string LogonUserName()
{
    if (const passwd *entry = getpwuid(getuid()); entry && entry->pw_name && *entry->pw_name)
        return entry->pw_name;
    for (const char *variable : {"USER", "LOGNAME"})
        if (std::string name = Environment(variable); !name.empty())
            return name;
    return {};
}

void SeedLogonStore(RegistryStore &store)
{
    store.CreateKey(HKEY_LOCAL_MACHINE, LogonKeyPath);
    const std::string name = LogonUserName();
    if (!name.empty())
        store.SetValue(HKEY_LOCAL_MACHINE, LogonKeyPath, LogonUserValue, REG_SZ,
                       std::string_view(name.c_str(), name.size() + 1));
}

std::string StartupRegistryFilePath()
{
    constexpr const char *Relative = "tolvane/registry.reg";
    // A relative XDG_CONFIG_HOME is to be ignored, as the base directory rules say.
    if (std::string config = Environment("XDG_CONFIG_HOME"); !config.empty() && config[0] == '/')
        return config + '/' + Relative;
    std::string home = Environment("HOME");
    if (home.empty())
        if (const passwd *entry = getpwuid(getuid()); entry && entry->pw_dir)
            home = entry->pw_dir;
    if (home.empty())
        return {};
    return home + "/.config/" + Relative;
}

Registry LoadStartupRegistry(std::ostream &diagnostics)
{
    RegistryStore store;
    SeedLogonStore(store);
    if (const std::string path = StartupRegistryFilePath(); !path.empty())
        ApplyRegeditFile(path, store, diagnostics);
    return Registry(std::move(store));
}

} // namespace platform
