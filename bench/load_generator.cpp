// Load generator for an ident server on loopback.
//
// Each of T threads runs its own epoll loop and keeps C queries in flight:
// a query is a fresh non-blocking connection that sends "A , B" CR LF, reads
// the reply until the server closes, and then closes too. Latency is taken
// from the connect call to our own close. Before the load starts, the main
// thread can open N idle connections that send nothing and are held until
// the end, to show what holding them costs the server. Or a flood: silent
// connections opened at a steady rate from the start of the run to its end
// (the load joining after FloodLeadSeconds), each held until the end unless
// the server closes it, to show whether fresh queries still get through.
//
// A query may hold its connection a while before it sends its line, as a
// slow client does; it is then timed from when its line goes out, and a
// server that closes it before that has evicted it. Flood connections may
// send a query as soon as they are connected and then neither read nor
// close, to show what a server does with answered peers that linger.
//
// Queries and idle or flood connections may come from many source
// addresses in turn (ADDR+N: N consecutive ones), IPv4 or IPv6, as floods
// from many addresses do. Its threads may be pinned to CPUs, and its load held until a given
// wall-clock time, so that two generators load two servers side by side.
//
// Every run is bounded in time (and optionally in count) and targets only
// loopback addresses: 127.0.0.0/8, ::1, and the documentation prefix
// 2001:db8::/32, which the benchmark's network namespace routes to itself.
// The figures go to stdout as key=value lines, each key once, for
// bench/run.sh to read; what is only for people goes to stderr.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int MaxThreads = 64;
constexpr int MaxInflightPerThread = 4096;
constexpr double MaxDurationSeconds = 600;
// Without --duration, a run bounded by --queries still stops after this.
constexpr double QueriesOnlyTimeCapSeconds = 300;
constexpr double MaxIdleHoldSeconds = 600;
// Opening the idle connections gives up after this and counts the rest as failed.
constexpr double IdleOpenTimeCapSeconds = 60;
// Idle connects in progress at once, so the server's backlog is never flooded.
constexpr int IdleConnectsInFlight = 256;
constexpr int MaxFloodRate = 100000;
constexpr double MaxSendAfterSeconds = 60;
// A flood runs alone this long before the load joins it, so that it has
// taken what the server can hold by the time the first query comes.
constexpr double FloodLeadSeconds = 1;
// Descriptors kept beyond the connections, for stdio, epoll and the like.
constexpr int SpareDescriptors = 32;
// Longer than any ident reply line: past this the reply is counted wrong.
constexpr std::size_t MaxReplyBytes = 512;
// A query whose connect fails at once waits this long before the next try,
// so a refusing server is not hammered in a spin.
constexpr auto RetryDelay = std::chrono::milliseconds(10);
// How often each worker looks for queries past their time-out.
constexpr int TimeoutScanMillis = 10;

// The most addresses one ADDR+N names.
constexpr unsigned long MaxAddressRange = 65536;

struct Options {
    std::string host = "127.0.0.1";
    std::vector<std::string> querySources;
    std::uint16_t port = 113;
    int threads = 1;
    int inflight = 16;
    double durationSeconds = 5;
    bool durationGiven = false;
    std::uint64_t queries = 0; // 0: as many as the duration allows
    int idle = 0;
    std::vector<std::string> idleSources;
    double idleHoldSeconds = 0;
    int floodRate = 0;         // silent connections a second; 0: no flood
    std::uint16_t ourPort = 0; // with theirPort: the pair every query names; 0: random pairs
    std::uint16_t theirPort = 0;
    bool floodQuery = false; // flood connections send a query, then linger
    double sendAfterSeconds = 0;
    double timeoutSeconds = 5;
    std::string expect;
    std::vector<int> cpus;     // thread t runs on cpus[t % size]; empty: where the system puts it
    double startAtSeconds = 0; // the load starts at this wall-clock time; 0: at once
};

[[noreturn]] void usage(const char *problem)
{
    if (problem)
        std::fprintf(stderr, "tolvane_loadgen: %s\n", problem);
    std::fprintf(stderr,
                 "usage: tolvane_loadgen [--host ADDR] [--port P] [--threads T] [--inflight C]\n"
                 "         [--duration SECONDS] [--queries N] [--timeout SECONDS] [--expect TEXT]\n"
                 "         [--source ADDR[+N]]... [--idle N] [--idle-source ADDR[+N]]... [--idle-hold SECONDS]\n"
                 "         [--flood-rate R [--flood-query]] [--send-after SECONDS] [--ports A,B]\n"
                 "         [--cpus N,M,...] [--start-at UNIX_SECONDS]\n"
                 "Keeps C queries in flight on each of T threads for the duration (default 5 s)\n"
                 "or until N queries are done. --idle opens N idle connections first and holds\n"
                 "them to the end; --idle-hold then waits up to SECONDS (or until SIGUSR1)\n"
                 "before the load starts. --flood-rate opens R silent connections a second\n"
                 "(from the --idle-source addresses) for 1 s before the load and through it,\n"
                 "and holds them to the end; with --flood-query each sends a query once connected\n"
                 "and then neither reads nor closes. --send-after makes each query wait that long\n"
                 "after its connect before it sends its line. --ports names A , B in every query\n"
                 "instead of random ports. --source makes the queries come from the addresses\n"
                 "given in turn; ADDR+N names N consecutive addresses from ADDR on. --cpus pins\n"
                 "the threads, one a CPU, in turn; --start-at holds the load until that wall-clock\n"
                 "time, so that two generators run together. Only addresses of this machine's\n"
                 "loopback are accepted: 127.0.0.0/8, ::1, and 2001:db8::/32 (routed to loopback\n"
                 "by the caller); all of one family.\n");
    std::exit(2);
}

// A socket address of either family.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
};

// An address of this machine's loopback (above) at `port`; none for any other.
std::optional<Address> parseLoopback(const std::string &text, std::uint16_t port = 0)
{
    Address address;
    auto &v4 = reinterpret_cast<sockaddr_in &>(address.storage);
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(address.storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        if ((ntohl(v4.sin_addr.s_addr) >> 24) != 127)
            return std::nullopt;
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        address.length = sizeof v4;
        return address;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) != 1)
        return std::nullopt;
    const std::uint8_t *bytes = v6.sin6_addr.s6_addr;
    const bool documentation = bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x0d && bytes[3] == 0xb8;
    if (!documentation && !IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr))
        return std::nullopt;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    address.length = sizeof v6;
    return address;
}

std::string addressText(const Address &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    const void *bytes =
        address.family() == AF_INET
            ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in &>(address.storage).sin_addr)
            : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 &>(address.storage).sin6_addr);
    ::inet_ntop(address.family(), bytes, text, sizeof text);
    return text;
}

// ADDR or ADDR+N: N consecutive addresses from ADDR on (counting in its
// last 32 bits), appended to `into`; false when one is not of the loopback.
bool parseAddressRange(const std::string &text, std::vector<Address> &into)
{
    const std::size_t plus = text.find('+');
    unsigned long count = 1;
    if (plus != std::string::npos) {
        char *end = nullptr;
        count = std::strtoul(text.c_str() + plus + 1, &end, 10);
        if (*end != '\0' || count == 0 || count > MaxAddressRange)
            return false;
    }
    std::optional<Address> first = parseLoopback(text.substr(0, plus));
    if (!first)
        return false;
    for (unsigned long n = 0; n < count; ++n) {
        Address address = *first;
        std::uint8_t *last =
            address.family() == AF_INET
                ? reinterpret_cast<std::uint8_t *>(&reinterpret_cast<sockaddr_in &>(address.storage).sin_addr)
                : reinterpret_cast<sockaddr_in6 &>(address.storage).sin6_addr.s6_addr + 12;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = value << 8 | last[i];
        value += std::uint32_t(n);
        for (int i = 3; i >= 0; --i, value >>= 8)
            last[i] = std::uint8_t(value);
        if (!parseLoopback(addressText(address)))
            return false; // counted out of the loopback's addresses
        into.push_back(address);
    }
    return true;
}

long long parseInteger(const char *text, long long low, long long high, const char *option)
{
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        std::fprintf(stderr, "tolvane_loadgen: %s wants a whole number from %lld to %lld\n", option, low, high);
        std::exit(2);
    }
    return value;
}

double parseSeconds(const char *text, double high, const char *option)
{
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= 0) || value > high) {
        std::fprintf(stderr, "tolvane_loadgen: %s wants seconds from 0 to %g\n", option, high);
        std::exit(2);
    }
    return value;
}

std::vector<int> parseCpus(const char *text)
{
    std::vector<int> cpus;
    for (const char *each = text;; ++each) {
        char *end = nullptr;
        errno = 0;
        const long cpu = std::strtol(each, &end, 10);
        if (errno != 0 || end == each || cpu < 0 || cpu >= CPU_SETSIZE || cpus.size() >= std::size_t(MaxThreads))
            usage("--cpus wants CPU numbers separated by commas");
        cpus.push_back(int(cpu));
        if (*end == '\0')
            return cpus;
        if (*end != ',')
            usage("--cpus wants CPU numbers separated by commas");
        each = end;
    }
}

// A start more than this far from now is a mistake, not a plan.
constexpr double MaxStartWaitSeconds = 60;

double parseStartAt(const char *text)
{
    char *end = nullptr;
    const double at = std::strtod(text, &end);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (end == text || *end != '\0' || !(at > now - MaxStartWaitSeconds) || at > now + MaxStartWaitSeconds)
        usage("--start-at wants a wall-clock time (seconds since 1970) within a minute of now");
    return at;
}

Options parseOptions(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help")
            usage(nullptr);
        if (name == "--flood-query") {
            options.floodQuery = true;
            continue;
        }
        if (i + 1 >= argc)
            usage(("missing value for " + name).c_str());
        const char *value = argv[++i];
        if (name == "--host")
            options.host = value;
        else if (name == "--port")
            options.port = std::uint16_t(parseInteger(value, 1, 65535, "--port"));
        else if (name == "--threads")
            options.threads = int(parseInteger(value, 1, MaxThreads, "--threads"));
        else if (name == "--inflight")
            options.inflight = int(parseInteger(value, 1, MaxInflightPerThread, "--inflight"));
        else if (name == "--duration") {
            options.durationSeconds = parseSeconds(value, MaxDurationSeconds, "--duration");
            options.durationGiven = true;
        } else if (name == "--queries")
            options.queries = std::uint64_t(parseInteger(value, 1, LLONG_MAX, "--queries"));
        else if (name == "--timeout")
            options.timeoutSeconds = parseSeconds(value, MaxDurationSeconds, "--timeout");
        else if (name == "--expect")
            options.expect = value;
        else if (name == "--idle")
            options.idle = int(parseInteger(value, 0, INT_MAX, "--idle"));
        else if (name == "--idle-source")
            options.idleSources.push_back(value);
        else if (name == "--source")
            options.querySources.push_back(value);
        else if (name == "--idle-hold")
            options.idleHoldSeconds = parseSeconds(value, MaxIdleHoldSeconds, "--idle-hold");
        else if (name == "--flood-rate")
            options.floodRate = int(parseInteger(value, 1, MaxFloodRate, "--flood-rate"));
        else if (name == "--ports") {
            const std::string pair = value;
            const std::size_t comma = pair.find(',');
            if (comma == std::string::npos)
                usage("--ports wants A,B");
            options.ourPort = std::uint16_t(parseInteger(pair.substr(0, comma).c_str(), 1, 65535, "--ports"));
            options.theirPort = std::uint16_t(parseInteger(pair.substr(comma + 1).c_str(), 1, 65535, "--ports"));
        } else if (name == "--send-after")
            options.sendAfterSeconds = parseSeconds(value, MaxSendAfterSeconds, "--send-after");
        else if (name == "--cpus")
            options.cpus = parseCpus(value);
        else if (name == "--start-at")
            options.startAtSeconds = parseStartAt(value);
        else
            usage(("unknown option " + name).c_str());
    }
    if (options.queries != 0 && !options.durationGiven)
        options.durationSeconds = QueriesOnlyTimeCapSeconds;
    if (options.floodRate > 0 && options.queries != 0)
        usage("--flood-rate runs for the duration; it does not go with --queries");
    if (options.floodQuery && options.floodRate == 0)
        usage("--flood-query needs --flood-rate");
    return options;
}

// Binds a socket to a source address; the port is chosen at connect time,
// per destination, so a source address is not limited to one range's
// worth of binds. An IPv6 source of a prefix routed to loopback is no
// address of an interface, so it is bound freely.
bool bindSource(int fd, const Address &source)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (source.family() == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    return ::bind(fd, source.get(), source.length) == 0;
}

// How long a flood lasts: from before the load until the last query that
// waits has sent its line.
double floodSeconds(const Options &options)
{
    return FloodLeadSeconds + options.durationSeconds + options.sendAfterSeconds;
}

// Connections a flood opens over the whole run.
unsigned long long floodCount(const Options &options)
{
    return (unsigned long long)std::ceil(options.floodRate * floodSeconds(options));
}

// The descriptors a run needs must fit under the soft limit, raised as far
// as the hard limit allows.
void raiseDescriptorLimit(const Options &options)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const unsigned long long needed = (unsigned long long)options.idle + floodCount(options) +
                                      (unsigned long long)options.threads * options.inflight + SpareDescriptors;
    if (limit.rlim_cur != RLIM_INFINITY && needed > limit.rlim_cur) {
        std::fprintf(stderr, "tolvane_loadgen: this run needs %llu descriptors but the limit is %llu\n", needed,
                     (unsigned long long)limit.rlim_cur);
        std::exit(2);
    }
}

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

Clock::duration secondsToDuration(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// ---- Idle connections ----

struct IdleSet {
    std::vector<int> fds;
    int failed = 0;
};

// A non-blocking connect that will send nothing, from the n-th of the
// source addresses in turn where there are any; -1 when it fails at once.
int startSilentConnect(const Address &target, const std::vector<Address> &sources, std::size_t n)
{
    const int fd = ::socket(target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (!sources.empty() && !bindSource(fd, sources[n % sources.size()])) {
        ::close(fd);
        return -1;
    }
    if (::connect(fd, target.get(), target.length) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

IdleSet openIdleConnections(const Options &options, const Address &target, const std::vector<Address> &sources)
{
    IdleSet idle;
    if (options.idle == 0)
        return idle;
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    const auto giveUpAt = Clock::now() + secondsToDuration(IdleOpenTimeCapSeconds);
    int started = 0;
    std::unordered_set<int> connecting;
    std::vector<epoll_event> events(IdleConnectsInFlight);
    while ((started < options.idle || !connecting.empty()) && Clock::now() < giveUpAt) {
        while (started < options.idle && int(connecting.size()) < IdleConnectsInFlight) {
            ++started;
            const int fd = startSilentConnect(target, sources, std::size_t(started));
            if (fd < 0)
                continue;
            epoll_event event{};
            event.events = EPOLLOUT;
            event.data.fd = fd;
            ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
            connecting.insert(fd);
        }
        const int ready = ::epoll_wait(epollFd, events.data(), int(events.size()), 100);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[std::size_t(i)].data.fd;
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
            connecting.erase(fd);
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == 0)
                idle.fds.push_back(fd);
            else
                ::close(fd);
        }
    }
    for (int fd : connecting) // still connecting at the cap
        ::close(fd);
    ::close(epollFd);
    idle.failed = options.idle - int(idle.fds.size());
    return idle;
}

// An idle connection is still held if reading would block: the server has
// neither closed nor reset it.
int countStillOpen(const IdleSet &idle)
{
    int open = 0;
    for (int fd : idle.fds) {
        char byte;
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            ++open;
    }
    return open;
}

// Sends the query line of a flood connection that is connected by now.
void sendFloodQueries(int epollFd)
{
    epoll_event events[64];
    const int ready = ::epoll_wait(epollFd, events, 64, 0);
    for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        static const char line[] = "6191 , 23\r\n";
        if (error == 0)
            ::send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
    }
}

// Opens connections at `rate` a second, evenly spaced, until the deadline;
// the connects complete on their own in the kernel. With `query`, each
// sends its line once connected and is then left alone.
IdleSet runFlood(int rate, bool query, const Address &target, const std::vector<Address> &sources,
                 Clock::time_point start, Clock::time_point deadline)
{
    IdleSet flood;
    const int epollFd = query ? ::epoll_create1(EPOLL_CLOEXEC) : -1;
    const auto interval = std::chrono::duration<double>(1.0 / double(rate));
    int asked = 0;
    for (std::size_t n = 0;; ++n) {
        const auto at = start + std::chrono::duration_cast<Clock::duration>(interval * double(n));
        if (at >= deadline)
            break;
        std::this_thread::sleep_until(at);
        ++asked;
        const int fd = startSilentConnect(target, sources, n);
        if (fd < 0)
            continue;
        flood.fds.push_back(fd);
        if (query) {
            epoll_event event{};
            event.events = EPOLLOUT;
            event.data.fd = fd;
            ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
            sendFloodQueries(epollFd);
        }
    }
    if (query) {
        sendFloodQueries(epollFd);
        ::close(epollFd);
    }
    flood.failed = asked - int(flood.fds.size());
    return flood;
}

// Flood connections whose reply has come (and lies unread).
int countAnswered(const IdleSet &flood)
{
    int answered = 0;
    for (int fd : flood.fds) {
        char byte;
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
            ++answered;
    }
    return answered;
}

// Holds until the time passes or SIGUSR1 arrives (blocked since start-up),
// so that a script can measure the server while only idle connections exist.
void holdIdle(double seconds)
{
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGUSR1);
    const auto until = Clock::now() + secondsToDuration(seconds);
    for (;;) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero())
            return;
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec wait{time_t(nanos / 1000000000), long(nanos % 1000000000)};
        if (::sigtimedwait(&wanted, nullptr, &wait) == SIGUSR1)
            return;
    }
}

// ---- Active queries ----

struct Shared {
    Address target;
    std::vector<Address> sources; // taken in turn; none: the kernel's choice
    std::atomic<std::size_t> nextSource{0};
    std::string expect;
    std::uint16_t ourPort = 0; // both 0: random pairs
    std::uint16_t theirPort = 0;
    Clock::time_point start;
    Clock::time_point deadline;
    Clock::duration timeout{};
    Clock::duration sendAfter{};
    // Queries not yet started when the run is bounded by count.
    std::atomic<std::int64_t> queriesLeft{INT64_MAX};
};

struct Tally {
    std::vector<std::uint32_t> latencyMicros;
    std::uint64_t connectErrors = 0;
    std::uint64_t resetErrors = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t mismatches = 0;
    std::uint64_t evictions = 0; // closed by the server before the line was sent
    std::string sampleReply;
    Clock::time_point lastReply{};

    std::uint64_t errors() const { return connectErrors + resetErrors + timeouts + mismatches + evictions; }
};

class Worker {
public:
    Worker(Shared &shared, int inflight, unsigned seed)
        : m_shared(shared), m_queries(std::size_t(inflight)), m_random(0x9E3779B97F4A7C15ull * (seed + 1))
    {
    }

    Tally run()
    {
        m_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        std::vector<epoll_event> events(m_queries.size());
        for (std::size_t i = 0; i < m_queries.size(); ++i)
            startQuery(i);
        auto nextScan = Clock::now();
        while (m_active > 0 || m_waiting > 0) {
            const int ready = ::epoll_wait(m_epollFd, events.data(), int(events.size()), TimeoutScanMillis);
            for (int i = 0; i < ready; ++i)
                handle(events[std::size_t(i)].data.u32, events[std::size_t(i)].events);
            const auto now = Clock::now();
            if (now >= nextScan) {
                scanQueries(now);
                nextScan = now + std::chrono::milliseconds(TimeoutScanMillis);
            }
        }
        ::close(m_epollFd);
        return std::move(m_tally);
    }

private:
    // Waiting: to retry a failed connect; Holding: connected, its line not
    // yet due.
    enum class Phase { Free, Waiting, Connecting, Holding, Reading };

    struct Query {
        Phase phase = Phase::Free;
        int fd = -1;
        Clock::time_point started{};
        Clock::time_point sent{}; // when the line went out: the latency's start
        Clock::time_point retryAt{};
        std::size_t replyLength = 0;
        char reply[MaxReplyBytes];
    };

    std::uint16_t randomPort()
    {
        // xorshift64: cheap, and per thread, so no locking.
        m_random ^= m_random << 13;
        m_random ^= m_random >> 7;
        m_random ^= m_random << 17;
        return std::uint16_t(1 + m_random % 65535);
    }

    bool mayStart()
    {
        if (Clock::now() >= m_shared.deadline)
            return false;
        return m_shared.queriesLeft.fetch_sub(1, std::memory_order_relaxed) > 0;
    }

    void startQuery(std::size_t index)
    {
        Query &query = m_queries[index];
        query.phase = Phase::Free;
        if (!mayStart())
            return;
        query.started = Clock::now();
        query.replyLength = 0;
        query.fd = ::socket(m_shared.target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const bool bound =
            query.fd >= 0 &&
            (m_shared.sources.empty() ||
             bindSource(query.fd, m_shared.sources[m_shared.nextSource.fetch_add(1, std::memory_order_relaxed) %
                                                   m_shared.sources.size()]));
        if (bound &&
            (::connect(query.fd, m_shared.target.get(), m_shared.target.length) == 0 || errno == EINPROGRESS)) {
            epoll_event event{};
            event.events = EPOLLOUT;
            event.data.u32 = std::uint32_t(index);
            ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, query.fd, &event);
            query.phase = Phase::Connecting;
            ++m_active;
            return;
        }
        if (query.fd >= 0)
            ::close(query.fd);
        query.fd = -1;
        retryLater(index);
    }

    // A refused or failed connect: the slot waits before its next try.
    void retryLater(std::size_t index)
    {
        Query &query = m_queries[index];
        ++m_tally.connectErrors;
        query.phase = Phase::Waiting;
        query.retryAt = Clock::now() + RetryDelay;
        ++m_waiting;
    }

    void handle(std::size_t index, std::uint32_t events)
    {
        Query &query = m_queries[index];
        if (query.phase == Phase::Connecting) {
            connected(index, events);
        } else if (query.phase == Phase::Holding) {
            ++m_tally.evictions; // anything from the server before the line is its close
            endQuery(index);
        } else if (query.phase == Phase::Reading) {
            readReply(index);
        }
    }

    void connected(std::size_t index, std::uint32_t events)
    {
        Query &query = m_queries[index];
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(query.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0 || (events & (EPOLLERR | EPOLLHUP))) {
            ::close(query.fd);
            query.fd = -1;
            --m_active;
            retryLater(index);
            return;
        }
        if (m_shared.sendAfter > Clock::duration::zero()) {
            // Held until the line is due, watching for the server to close it.
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.u32 = std::uint32_t(index);
            ::epoll_ctl(m_epollFd, EPOLL_CTL_MOD, query.fd, &event);
            query.phase = Phase::Holding;
            return;
        }
        sendLine(index);
    }

    void sendLine(std::size_t index)
    {
        Query &query = m_queries[index];
        query.sent = Clock::now();
        char line[32];
        const bool named = m_shared.ourPort != 0;
        const unsigned ourPort = named ? m_shared.ourPort : randomPort();
        const unsigned theirPort = named ? m_shared.theirPort : randomPort();
        const int size = std::snprintf(line, sizeof line, "%u , %u\r\n", ourPort, theirPort);
        if (::send(query.fd, line, std::size_t(size), MSG_NOSIGNAL) != size) {
            ++m_tally.resetErrors;
            endQuery(index);
            return;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u32 = std::uint32_t(index);
        ::epoll_ctl(m_epollFd, EPOLL_CTL_MOD, query.fd, &event);
        query.phase = Phase::Reading;
    }

    void readReply(std::size_t index)
    {
        Query &query = m_queries[index];
        for (;;) {
            char *end = query.reply + query.replyLength;
            const std::size_t room = MaxReplyBytes - query.replyLength;
            if (room == 0) {
                ++m_tally.mismatches; // longer than any reply line
                endQuery(index);
                return;
            }
            const ssize_t got = ::recv(query.fd, end, room, 0);
            if (got > 0) {
                query.replyLength += std::size_t(got);
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                ++m_tally.resetErrors;
                endQuery(index);
                return;
            }
            completeQuery(index);
            return;
        }
    }

    // The server has closed: the reply is whole. It must be exactly one
    // line, ending in CR LF, with the expected text in it.
    void completeQuery(std::size_t index)
    {
        Query &query = m_queries[index];
        const std::string reply(query.reply, query.replyLength);
        const bool oneLine = reply.size() >= 2 && reply.find("\r\n") == reply.size() - 2;
        const bool expected = m_shared.expect.empty() || reply.find(m_shared.expect) != std::string::npos;
        ::close(query.fd);
        query.fd = -1;
        const auto closed = Clock::now();
        if (!oneLine || !expected) {
            ++m_tally.mismatches;
        } else {
            // A query that waited is timed from its line: the wait is its own.
            const auto from = m_shared.sendAfter > Clock::duration::zero() ? query.sent : query.started;
            m_tally.latencyMicros.push_back(
                std::uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(closed - from).count()));
            m_tally.lastReply = closed;
        }
        // A wrong reply replaces the sample, so that a failing run shows one.
        if (m_tally.sampleReply.empty() || (oneLine && !expected))
            m_tally.sampleReply = reply.substr(0, reply.find("\r\n"));
        --m_active;
        startQuery(index);
    }

    void endQuery(std::size_t index)
    {
        Query &query = m_queries[index];
        ::close(query.fd); // also takes it off the epoll set
        query.fd = -1;
        --m_active;
        startQuery(index);
    }

    void scanQueries(Clock::time_point now)
    {
        for (std::size_t i = 0; i < m_queries.size(); ++i) {
            Query &query = m_queries[i];
            if (query.phase == Phase::Waiting && now >= query.retryAt) {
                --m_waiting;
                startQuery(i);
            } else if (query.phase == Phase::Holding && now - query.started >= m_shared.sendAfter) {
                sendLine(i);
            } else if ((query.phase == Phase::Connecting && now - query.started >= m_shared.timeout) ||
                       (query.phase == Phase::Reading && now - query.sent >= m_shared.timeout)) {
                ++m_tally.timeouts;
                endQuery(i);
            }
        }
    }

    Shared &m_shared;
    std::vector<Query> m_queries;
    std::uint64_t m_random;
    int m_epollFd = -1;
    int m_active = 0;
    int m_waiting = 0;
    Tally m_tally;
};

// Keeps the calling thread on one CPU; says so when the system refuses.
void pinToCpu(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (const int error = ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set); error != 0)
        std::fprintf(stderr, "tolvane_loadgen: cannot pin a thread to CPU %d: %s\n", cpu, std::strerror(error));
}

// Nearest-rank percentile of sorted values.
double percentileMillis(const std::vector<std::uint32_t> &sorted, double fraction)
{
    if (sorted.empty())
        return 0;
    const auto rank =
        std::clamp<std::size_t>(std::size_t(std::ceil(fraction * double(sorted.size()))), 1, sorted.size());
    return sorted[rank - 1] / 1000.0;
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parseOptions(argc, argv);
    Shared shared;
    const std::optional<Address> host = parseLoopback(options.host, options.port);
    if (!host)
        usage("--host must be an address of the loopback (127.0.0.0/8, ::1, 2001:db8::/32)");
    shared.target = *host;
    std::vector<Address> sources;
    for (const std::string &text : options.idleSources)
        if (!parseAddressRange(text, sources))
            usage("--idle-source wants ADDR or ADDR+N, addresses of the loopback");
    for (const std::string &text : options.querySources)
        if (!parseAddressRange(text, shared.sources))
            usage("--source wants ADDR or ADDR+N, addresses of the loopback");
    for (const std::vector<Address> *list : {&sources, &shared.sources})
        for (const Address &source : *list)
            if (source.family() != host->family())
                usage("the sources and --host must be of one address family");
    raiseDescriptorLimit(options);

    // SIGUSR1 is taken by sigtimedwait, never delivered: it ends the idle hold.
    sigset_t holdSignal;
    sigemptyset(&holdSignal);
    sigaddset(&holdSignal, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &holdSignal, nullptr);

    shared.expect = options.expect;
    shared.timeout = secondsToDuration(options.timeoutSeconds);
    shared.ourPort = options.ourPort;
    shared.theirPort = options.theirPort;
    shared.sendAfter = secondsToDuration(options.sendAfterSeconds);
    if (options.queries != 0)
        shared.queriesLeft = std::int64_t(std::min<std::uint64_t>(options.queries, INT64_MAX));

    const IdleSet idle = openIdleConnections(options, shared.target, sources);
    if (options.idle > 0) {
        // Printed before the hold, so that a script knows when to measure.
        std::printf("idle_opened=%zu\n", idle.fds.size());
        std::fflush(stdout);
        holdIdle(options.idleHoldSeconds);
    }

    IdleSet flood;
    std::thread flooder;
    if (options.floodRate > 0) {
        const auto floodStart = Clock::now();
        const auto floodEnd = floodStart + secondsToDuration(floodSeconds(options));
        flooder = std::thread([&, floodStart, floodEnd] {
            flood = runFlood(options.floodRate, options.floodQuery, shared.target, sources, floodStart, floodEnd);
        });
        std::this_thread::sleep_until(floodStart + secondsToDuration(FloodLeadSeconds));
    }

    if (options.startAtSeconds > 0)
        std::this_thread::sleep_until(
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::duration<double>(options.startAtSeconds))));
    shared.start = Clock::now();
    shared.deadline = shared.start + secondsToDuration(options.durationSeconds);
    std::vector<Tally> tallies(std::size_t(options.threads));
    std::vector<std::thread> threads;
    for (int t = 0; t < options.threads; ++t)
        threads.emplace_back([&, t] {
            if (!options.cpus.empty())
                pinToCpu(options.cpus[std::size_t(t) % options.cpus.size()]);
            Worker worker(shared, options.inflight, unsigned(t) ^ unsigned(std::time(nullptr)));
            tallies[std::size_t(t)] = worker.run();
        });
    for (std::thread &thread : threads)
        thread.join();
    if (flooder.joinable())
        flooder.join();

    Tally total;
    for (Tally &tally : tallies) {
        total.latencyMicros.insert(total.latencyMicros.end(), tally.latencyMicros.begin(), tally.latencyMicros.end());
        total.connectErrors += tally.connectErrors;
        total.resetErrors += tally.resetErrors;
        total.timeouts += tally.timeouts;
        total.mismatches += tally.mismatches;
        total.evictions += tally.evictions;
        total.lastReply = std::max(total.lastReply, tally.lastReply);
        if (total.sampleReply.empty() || tally.mismatches > 0)
            total.sampleReply = tally.sampleReply;
    }
    std::sort(total.latencyMicros.begin(), total.latencyMicros.end());
    const std::size_t replies = total.latencyMicros.size();
    const double seconds = replies > 0 ? secondsBetween(shared.start, total.lastReply) : 0;
    const int stillOpen = countStillOpen(idle);
    for (int fd : idle.fds)
        ::close(fd);
    const int floodStillOpen = countStillOpen(flood);
    const int floodAnswered = countAnswered(flood);
    for (int fd : flood.fds)
        ::close(fd);

    // The sample reply may hold anything, so it is not one of the figures.
    std::printf("replies_per_second=%.0f\n", seconds > 0 ? double(replies) / seconds : 0.0);
    std::printf("p50_ms=%.3f\n", percentileMillis(total.latencyMicros, 0.50));
    std::printf("p99_ms=%.3f\n", percentileMillis(total.latencyMicros, 0.99));
    std::printf("max_ms=%.3f\n", replies > 0 ? total.latencyMicros.back() / 1000.0 : 0.0);
    std::printf("replies=%zu\n", replies);
    std::printf("seconds=%.3f\n", seconds);
    std::printf("errors=%" PRIu64 "\n", total.errors());
    std::printf("connect_errors=%" PRIu64 "\n", total.connectErrors);
    std::printf("reset_errors=%" PRIu64 "\n", total.resetErrors);
    std::printf("timeouts=%" PRIu64 "\n", total.timeouts);
    std::printf("mismatches=%" PRIu64 "\n", total.mismatches);
    std::printf("evictions=%" PRIu64 "\n", total.evictions);
    if (options.idle > 0) {
        std::printf("idle_asked=%d\n", options.idle);
        std::printf("idle_failed=%d\n", idle.failed);
        std::printf("idle_still_open=%d\n", stillOpen);
    }
    if (options.floodRate > 0) {
        std::printf("flood_rate=%d\n", options.floodRate);
        std::printf("flood_opened=%zu\n", flood.fds.size());
        std::printf("flood_failed=%d\n", flood.failed);
        std::printf("flood_closed=%zu\n", flood.fds.size() - std::size_t(floodStillOpen));
        std::printf("flood_still_open=%d\n", floodStillOpen);
        if (options.floodQuery)
            std::printf("flood_answered=%d\n", floodAnswered);
    }
    std::fprintf(stderr, "sample reply: %s\n", total.sampleReply.c_str());

    const bool idleWhole = stillOpen == options.idle;
    return replies > 0 && total.errors() == 0 && idleWhole ? 0 : 1;
}
