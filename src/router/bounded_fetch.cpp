#include "router/bounded_fetch.h"

#include <QList>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace router {

namespace {

// Headers of a description are a few hundred octets.
constexpr std::size_t MaxHeaderSize = 16 * 1024;

struct Url {
    std::string host;
    std::string port = "80";
    std::string path = "/";
};

// Splits off the path first, so that a colon in it is not taken for the port's. Brackets are
// removed from an IPv6 host: after the scheme, "[::1]:5000/d.xml" gives host "::1", port "5000"
// and path "/d.xml". The port stays text here; getaddrinfo() judges it later.
std::optional<Url> parseUrl(const std::string &url)
{
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0)
        return std::nullopt;
    std::string rest = url.substr(scheme.size());
    Url parsed;
    const auto slash = rest.find('/');
    if (slash != std::string::npos) {
        parsed.path = rest.substr(slash);
        rest.resize(slash);
    }
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        parsed.host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return std::nullopt;
            parsed.port = rest.substr(1);
        }
    } else {
        const auto colon = rest.find(':');
        parsed.host = rest.substr(0, colon);
        if (colon != std::string::npos)
            parsed.port = rest.substr(colon + 1);
    }
    if (parsed.host.empty() || parsed.port.empty())
        return std::nullopt;
    return parsed;
}

// A numeric host and port, as UPnP URLs give them; none for a name.
addrinfo *numericAddress(const std::string &host, const std::string &port, int type)
{
    addrinfo hints{};
    hints.ai_socktype = type;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return nullptr;
    return found;
}

int msLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    pollfd ready{fd, events, 0};
    int result;
    // An interrupted poll() starts again with the time that is left now, so signals do not
    // lengthen the wait.
    do
        result = ::poll(&ready, 1, msLeft(deadline));
    while (result < 0 && errno == EINTR);
    return result > 0;
}

// Decodes a chunked body; none while it is not whole or is malformed.
std::optional<QByteArray> dechunk(const QByteArray &data, std::size_t maxBody, bool *tooLarge)
{
    // For "4\r\nabcd\r\n0\r\n" the first size line ends at 1, so the data starts at 3 and 3 + 4 +
    // 2 = 9 octets must be there. "abcd" is appended, `at` moves to 9, and the size 0 found there
    // ends the body.
    QByteArray body;
    qsizetype at = 0;
    for (;;) {
        const qsizetype lineEnd = data.indexOf("\r\n", at);
        if (lineEnd < 0)
            return std::nullopt;
        bool ok = false;
        // Anything after a semicolon is a chunk extension and is dropped. At most 8 hex digits are
        // taken, so a size is at most 0xFFFFFFFF and the sums below stay far from overflow in 64
        // bits.
        const QByteArray sizeField = data.mid(at, lineEnd - at).split(';').first().trimmed();
        const qulonglong size = sizeField.toULongLong(&ok, 16);
        if (!ok || sizeField.size() > 8)
            return std::nullopt;
        // The last chunk ends the body at once; trailers after it are neither awaited nor read.
        if (size == 0)
            return body;
        // Judged from the announced size, before the chunk's data has arrived, so an oversized
        // body is refused without being received.
        if (std::size_t(body.size()) + size > maxBody) {
            *tooLarge = true;
            return std::nullopt;
        }
        at = lineEnd + 2;
        if (data.size() < at + qsizetype(size) + 2)
            return std::nullopt;
        body.append(data.constData() + at, qsizetype(size));
        at += qsizetype(size) + 2;
    }
}

} // namespace

std::optional<QByteArray> httpBody(const QByteArray &response, std::size_t maxBody, bool complete, bool *tooLarge)
{
    int status = 0;
    std::optional<QByteArray> body = httpAnswer(response, maxBody, complete, tooLarge, &status);
    return status == 200 ? body : std::nullopt;
}

std::optional<QByteArray> httpAnswer(const QByteArray &response, std::size_t maxBody, bool complete, bool *tooLarge,
                                     int *status)
{
    *tooLarge = false;
    *status = 0;
    const qsizetype headerEnd = response.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return std::nullopt;
    const QList<QByteArray> lines = response.left(headerEnd).split('\n');
    const QList<QByteArray> statusLine = lines.first().simplified().split(' ');
    bool numeric = false;
    const int code = statusLine.size() >= 2 ? statusLine[1].toInt(&numeric) : 0;
    if (!response.startsWith("HTTP/1.") || !numeric || code < 100 || code > 599)
        return std::nullopt;
    *status = code;
    std::optional<qulonglong> length;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        if (name == "content-length") {
            bool ok = false;
            length = value.toULongLong(&ok);
            if (!ok)
                return std::nullopt;
        } else if (name == "transfer-encoding" && value.toLower().contains("chunked")) {
            chunked = true;
        }
    }
    const QByteArray rest = response.mid(headerEnd + 4);
    if (chunked)
        return dechunk(rest, maxBody, tooLarge);
    if (length) {
        if (*length > maxBody) {
            *tooLarge = true;
            return std::nullopt;
        }
        if (qulonglong(rest.size()) < *length)
            return std::nullopt;
        return rest.left(qsizetype(*length));
    }
    if (std::size_t(rest.size()) > maxBody) {
        *tooLarge = true;
        return std::nullopt;
    }
    return complete ? std::optional(rest) : std::nullopt;
}

FetchResult fetchBounded(const std::string &url, std::size_t maxBody, std::chrono::steady_clock::time_point deadline)
{
    return fetchBounded(HttpRequest{url, {}, {}, {}}, maxBody, deadline);
}

FetchResult fetchBounded(const HttpRequest &http, std::size_t maxBody, std::chrono::steady_clock::time_point deadline)
{
    using Outcome = FetchResult::Outcome;
    FetchResult result;
    const std::optional<Url> parsed = parseUrl(http.url);
    if (!parsed)
        return result;
    addrinfo *found = numericAddress(parsed->host, parsed->port, SOCK_STREAM);
    if (!found)
        return result;
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool bound = true;
    if (fd >= 0 && !http.source.empty()) {
        addrinfo *local = numericAddress(http.source, "0", SOCK_STREAM);
        bound = local && local->ai_family == found->ai_family && ::bind(fd, local->ai_addr, local->ai_addrlen) == 0;
        if (local)
            ::freeaddrinfo(local);
    }
    const bool connecting =
        fd >= 0 && bound && (::connect(fd, found->ai_addr, found->ai_addrlen) == 0 || errno == EINPROGRESS);
    ::freeaddrinfo(found);
    if (!connecting) {
        if (fd >= 0)
            ::close(fd);
        return result;
    }
    int error = 0;
    socklen_t errorSize = sizeof error;
    if (!waitFor(fd, POLLOUT, deadline)) {
        ::close(fd);
        result.outcome = Outcome::TimedOut;
        return result;
    }
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorSize) != 0 || error != 0) {
        ::close(fd);
        return result;
    }
    sockaddr_storage local{};
    socklen_t localSize = sizeof local;
    char text[INET6_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localSize) == 0 &&
        ::getnameinfo(reinterpret_cast<sockaddr *>(&local), localSize, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
            0)
        result.localAddress = text;
    const std::string hostHeader =
        parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
    const bool soap = !http.soapAction.empty();
    std::string request = (soap ? "POST " : "GET ") + parsed->path + " HTTP/1.1\r\nHost: " + hostHeader + ":" +
                          parsed->port + "\r\nConnection: close\r\n";
    if (soap)
        request += "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + http.soapAction +
                   "\"\r\nContent-Length: " + std::to_string(http.body.size()) + "\r\n";
    request += "\r\n" + http.body.toStdString();
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t wrote = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote > 0) {
            sent += std::size_t(wrote);
        } else if (wrote < 0 && errno == EAGAIN) {
            if (!waitFor(fd, POLLOUT, deadline)) {
                ::close(fd);
                result.outcome = Outcome::TimedOut;
                return result;
            }
        } else if (wrote < 0 && errno != EINTR) {
            ::close(fd);
            return result;
        }
    }
    // A description only if it came whole with 200; a control answer of any status.
    const auto answer = [&](const QByteArray &response, bool complete, bool *tooLarge) {
        std::optional<QByteArray> body = httpAnswer(response, maxBody, complete, tooLarge, &result.status);
        return soap || result.status == 200 ? body : std::nullopt;
    };
    QByteArray response;
    char buffer[16 * 1024];
    for (;;) {
        bool tooLarge = false;
        if (auto body = answer(response, false, &tooLarge)) {
            result.outcome = Outcome::Fetched;
            result.body = std::move(*body);
            break;
        }
        if (tooLarge || std::size_t(response.size()) > maxBody + MaxHeaderSize) {
            result.outcome = Outcome::TooLarge;
            break;
        }
        if (!waitFor(fd, POLLIN, deadline)) {
            result.outcome = Outcome::TimedOut;
            break;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            response.append(buffer, qsizetype(got));
            continue;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // Closed: a body without a length ends here.
        if (got == 0)
            if (auto body = answer(response, true, &tooLarge)) {
                result.outcome = Outcome::Fetched;
                result.body = std::move(*body);
            }
        if (tooLarge)
            result.outcome = Outcome::TooLarge;
        break;
    }
    ::close(fd);
    return result;
}

} // namespace router
