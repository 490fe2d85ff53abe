// Baseline responder: the least a TCP server can do for an ident query,
// to tell the cost of TCP itself on this machine apart from the server's.
// One thread and one epoll set; per connection it reads until a line end,
// writes a fixed reply of an ident reply's length, shuts down its write
// side and closes once the peer has closed: the same graceful close as the
// product, so the comparison is fair. It exits by itself after --lifetime.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr char Reply[] = "12345 , 54321 : USERID : WIN95 : benchuser\r\n";
constexpr int EventsPerTurn = 512;
constexpr int DefaultLifetimeSeconds = 900;
constexpr int MaxLifetimeSeconds = 3600;
} // namespace

int main(int argc, char **argv)
{
    std::uint16_t port = 1113;
    int lifetimeSeconds = DefaultLifetimeSeconds;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0)
            port = std::uint16_t(std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--lifetime") == 0)
            lifetimeSeconds = std::clamp(std::atoi(argv[i + 1]), 1, MaxLifetimeSeconds);
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
        std::perror("tolvane_baseline: listen");
        return 1;
    }
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event listening{};
    listening.events = EPOLLIN;
    listening.data.fd = listener;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, listener, &listening);

    std::vector<bool> replied; // by descriptor
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetimeSeconds);
    epoll_event events[EventsPerTurn];
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        // Sleeps until there is work or its time is up: no wake-ups of its own.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
        const int ready = ::epoll_wait(epollFd, events, EventsPerTurn, int(left));
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                int accepted;
                while ((accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    epoll_event event{};
                    event.events = EPOLLIN | EPOLLRDHUP;
                    event.data.fd = accepted;
                    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, accepted, &event);
                    if (replied.size() <= std::size_t(accepted))
                        replied.resize(std::size_t(accepted) + 1);
                    replied[std::size_t(accepted)] = false;
                }
                if (errno == EMFILE || errno == ENFILE)
                    ::usleep(10000); // out of descriptors: wait, do not spin
                continue;
            }
            char input[512];
            ssize_t got;
            while ((got = ::recv(fd, input, sizeof input, 0)) > 0) {
                if (!replied[std::size_t(fd)] && std::memchr(input, '\n', std::size_t(got))) {
                    ::send(fd, Reply, sizeof Reply - 1, MSG_NOSIGNAL);
                    ::shutdown(fd, SHUT_WR);
                    replied[std::size_t(fd)] = true;
                }
            }
            if (got == 0 || (errno != EAGAIN && errno != EINTR))
                ::close(fd); // the peer has closed (or reset): nothing can be lost now
        }
    }
    return 0;
}
