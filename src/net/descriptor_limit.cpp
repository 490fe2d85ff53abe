/*
 * Reads the process's descriptor limit, raises the soft part if it is below the request, then
 * reads it again so that a refused raise returns the old value.
 */
#include "net/descriptor_limit.h"

#include <algorithm>
#include <sys/resource.h>

namespace net {

std::uint64_t raiseDescriptorLimit(std::uint64_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        // With a soft limit of 1024 and a hard limit of 4096, a request for 65536 gives 4096.
        const rlim_t target = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
        if (target > limit.rlim_cur) {
            limit.rlim_cur = target;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

} // namespace net
