#pragma once
// An HTTP exchange with a UPnP device, bounded: at most a size, by a
// deadline. libminiupnpc reads a description or a control answer whole,
// however large, and for as long as the device trickles it; this reads it
// for the library's own parsers instead: the description by a GET, each
// control call by a SOAP POST, optionally sent from a given local address.
// Blocking: it runs on the UPnP worker's thread only.
//
// Only http://host[:port]/path URLs (an IPv6 host in brackets), as UPnP
// devices give. The body may come with Content-Length, chunked, or up to
// the close. The local address of the connection is kept too: it is the
// address the router sees this machine by, for the mapping's internal
// client.

#include <QByteArray>

#include <chrono>
#include <optional>
#include <string>

namespace router {

inline constexpr std::size_t MaxDescriptionSize = 1 << 20;

struct FetchResult {
    enum class Outcome { Fetched, TooLarge, TimedOut, Failed };
    Outcome outcome = Outcome::Failed;
    int status = 0; // the HTTP status of what was fetched
    QByteArray body;
    std::string localAddress;
};

struct HttpRequest {
    std::string url;
    // A SOAP call ("service#action") with its envelope; empty: a GET.
    std::string soapAction;
    QByteArray body;
    // The local address to send from; empty: the kernel's choice.
    std::string source;
};

// A GET: only a 200 answer is fetched. A SOAP call: any status, since a
// refusal comes as a 500 with its error in the body.
FetchResult fetchBounded(const HttpRequest &request, std::size_t maxBody,
                         std::chrono::steady_clock::time_point deadline);
FetchResult fetchBounded(const std::string &url, std::size_t maxBody, std::chrono::steady_clock::time_point deadline);

// The body of an HTTP response (status line and headers included in
// `response`), or none when it is not a whole 200 response within maxBody.
// tooLarge is set when the body would pass maxBody.
std::optional<QByteArray> httpBody(const QByteArray &response, std::size_t maxBody, bool complete, bool *tooLarge);
// The same, of an answer of any status, which is told in *status.
std::optional<QByteArray> httpAnswer(const QByteArray &response, std::size_t maxBody, bool complete, bool *tooLarge,
                                     int *status);

} // namespace router
