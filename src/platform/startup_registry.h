#pragma once
// The pieces of LoadStartupRegistry (declared in registry.h), apart so that
// tests can reach each.

#include "platform/registry_store.h"

#include <string>

namespace platform {

// Where the logon user name lives, as the program reads it.
inline constexpr const char *kLogonKeyPath = "Network\\Logon";
inline constexpr const char *kLogonUserValue = "username";

// The login name of the real user id from the password database, else
// $USER, else $LOGNAME; empty when none is known.
std::string LogonUserName();

// Creates HKEY_LOCAL_MACHINE\Network\Logon and, when a name is known, its
// value "username": REG_SZ, the name and its NUL.
void SeedLogonStore(RegistryStore &store);

// $XDG_CONFIG_HOME/tolvane/registry.reg when that variable holds an
// absolute path, else $HOME/.config/tolvane/registry.reg (the home folder
// from the password database when HOME is unset or empty); empty when no
// home is known.
std::string StartupRegistryFilePath();

} // namespace platform
