/*
 * Strips the process of its capabilities in a fixed order, since each step may need a right that a
 * later one removes, then blocks regaining them through exec.
 */
#include "app/privileges.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <linux/capability.h>
#include <ostream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace app {

namespace {

int lastCapability()
{
    // The running kernel may know more capabilities than the header this was built with, so its
    // own figure comes first and CAP_LAST_CAP is the fallback.
    std::ifstream file("/proc/sys/kernel/cap_last_cap");
    int last = 0;
    if (file >> last)
        return last;
    return CAP_LAST_CAP;
}

bool clearCapabilitySets()
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    // Zeroed, this empties the effective, permitted and inheritable sets together; version 3
    // spreads each set over two 32-bit words.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return ::syscall(SYS_capset, &header, data) == 0;
}

} // namespace

bool dropPrivileges(std::ostream &diagnostics)
{
    // The bounding set first: dropping from it needs CAP_SETPCAP, which the
    // capset below takes away. Without that right it stays as it is.
    const int last = lastCapability();
    for (int capability = 0; capability <= last; ++capability)
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    if (!clearCapabilitySets()) {
        diagnostics << "cannot give up its capabilities (" << std::strerror(errno) << "); stopping" << std::endl;
        return false;
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        diagnostics << "cannot set no_new_privs (" << std::strerror(errno) << "); stopping" << std::endl;
        return false;
    }
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    return true;
}

} // namespace app
