#pragma once
// Giving up every privilege once the ident port is bound.
//
// The binary may carry cap_net_bind_service so that any user can bind port
// 113. Nothing after the bind needs it, and Qt then loads plugins that the
// environment chooses, so the capability must be gone before Qt starts:
// every capability set is emptied (the bounding set where the process may
// change it), no_new_privs keeps anything the process runs from regaining
// one, and the process is made dumpable again, as a file capability had
// made it not.

#include <iosfwd>

namespace app {

// False, after one line on `diagnostics`, when a capability could not be
// given up; the program must not go on then.
bool dropPrivileges(std::ostream &diagnostics);

} // namespace app
