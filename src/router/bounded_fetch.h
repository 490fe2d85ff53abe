#pragma once
// An HTTP GET of a UPnP device's description, bounded: at most a size, by a
// deadline. libminiupnpc reads a description whole, however large, and for
// as long as the device trickles it; this reads it for the library's own
// parser instead. Blocking: it runs on the UPnP worker's thread only.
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
    QByteArray body;
    std::string localAddress;
};

FetchResult fetchBounded(const std::string &url, std::size_t maxBody,
                         std::chrono::steady_clock::time_point deadline);

// The body of an HTTP response (status line and headers included in
// `response`), or none when it is not a whole 200 response within maxBody.
// tooLarge is set when the body would pass maxBody.
std::optional<QByteArray> httpBody(const QByteArray &response, std::size_t maxBody, bool complete, bool *tooLarge);

} // namespace router
