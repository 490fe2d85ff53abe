#pragma once
// The registry the program starts with, and its pieces, apart so that
// tests can reach each.

#include "platform/regedit_file.h"
#include "platform/registry.h"
#include "platform/registry_store.h"

#include <iosfwd>
#include <string>

namespace platform {

// Where the logon user name lives, as the program reads it.
inline constexpr const char *LogonKeyPath = "Network\\Logon";
inline constexpr const char *LogonUserValue = "username";

// The login name of the real user id from the password database, else
// $USER, else $LOGNAME; empty when none is known.
std::string logonUserName();

// Creates HKEY_LOCAL_MACHINE\Network\Logon and, when a name is known, its
// value "username": REG_SZ, the name and its NUL.
void seedLogonStore(RegistryStore &store);

// $XDG_CONFIG_HOME/tolvane/registry.reg when that variable holds an
// absolute path, else $HOME/.config/tolvane/registry.reg (the home folder
// from the password database when HOME is unset or empty); empty when no
// home is known.
std::string startupRegistryFilePath();

// The store seeded as at logon (seedLogonStore), then the user's REGEDIT4
// file at startupRegistryFilePath() applied over it. Problems with the file
// go to `diagnostics`, one line each; none of them stops start-up. Once
// `stopRequested` says so, the rest of the file is left (regedit_file.h).
Registry loadStartupRegistry(std::ostream &diagnostics, const StopRequested &stopRequested = {});

} // namespace platform
