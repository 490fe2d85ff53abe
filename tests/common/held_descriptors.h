#pragma once
// Descriptors a test holds, closed when it ends, however it ends.

#include <unistd.h>
#include <vector>

namespace tolvane::test {

class HeldDescriptors {
public:
    HeldDescriptors() = default;
    HeldDescriptors(const HeldDescriptors &) = delete;
    HeldDescriptors &operator=(const HeldDescriptors &) = delete;
    ~HeldDescriptors()
    {
        for (const int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    // Returns fd, now held.
    int keep(int fd)
    {
        m_fds.push_back(fd);
        return fd;
    }

private:
    std::vector<int> m_fds;
};

} // namespace tolvane::test
