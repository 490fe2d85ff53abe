#pragma once
// PCP (RFC 6887) MAP messages: the one request this client sends and the
// checks every reply must pass before it is believed.
//
// A request is always 60 octets: the common header and the MAP body, no
// options. A reply is taken only when its size is that of a PCP message
// (24 to 1100 octets, a multiple of 4), it is a MAP response, and for every
// result but UNSUPP_VERSION it carries our nonce, protocol and internal
// port. A gateway that speaks another version (a NAT-PMP gateway answers
// with version 0) is recognised, so the caller can fall back. Anything else
// is discarded, as a reply from a stranger would be.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace router::pcp {

inline constexpr std::uint16_t ServerPort = 5351;
inline constexpr std::uint8_t Version = 2;
inline constexpr std::uint8_t MapOpcode = 1;
inline constexpr std::uint8_t TcpProtocol = 6;
inline constexpr std::size_t MapMessageSize = 60;
inline constexpr std::size_t MaxMessageSize = 1100;

using Nonce = std::array<std::uint8_t, 12>;
// An IPv6 address, or an IPv4 address in its IPv4-mapped form.
using Address = std::array<std::uint8_t, 16>;

enum class Result : std::uint8_t {
    Success = 0,
    UnsupportedVersion = 1,
    NotAuthorized = 2,
    MalformedRequest = 3,
    UnsupportedOpcode = 4,
    UnsupportedOption = 5,
    MalformedOption = 6,
    NetworkFailure = 7,
    NoResources = 8,
    UnsupportedProtocol = 9,
    UserExceededQuota = 10,
    CannotProvideExternal = 11,
    AddressMismatch = 12,
    ExcessiveRemotePeers = 13,
};

// The words the status uses for a refusal.
const char *resultText(std::uint8_t result);

struct MapRequest {
    Address client{};
    Nonce nonce{};
    std::uint32_t lifetime = 0; // 0 deletes the mapping
    std::uint16_t internalPort = 0;
    std::uint16_t suggestedExternalPort = 0;
    Address suggestedExternalAddress{}; // all zeros (or mapped zeros): no preference
};

std::array<std::uint8_t, MapMessageSize> buildMapRequest(const MapRequest &request);

struct MapReply {
    // The gateway speaks another version: every other field is empty.
    bool unsupportedVersion = false;
    std::uint8_t result = 0;
    std::uint32_t lifetime = 0;
    std::uint32_t epoch = 0;
    std::uint16_t externalPort = 0;
    Address externalAddress{};
};

// What a reply to the request means, or nothing when it must be discarded.
std::optional<MapReply> parseMapReply(const std::uint8_t *data, std::size_t size, const MapRequest &request);

// The all-zero IPv4 address in its mapped form, for "no preference".
Address mappedAnyIpv4();

// A router's word that it (re)started: a PCP ANNOUNCE response, or a
// NAT-PMP public address response sent unasked, as both send to UDP 5350
// of every host when they come up (RFC 6887 section 14.1.3, RFC 6886
// section 3.2.1). Each carries the router's epoch.
inline constexpr std::uint16_t AnnouncementPort = 5350;
struct Announcement {
    bool natPmp = false;
    std::uint32_t epoch = 0;
};
std::optional<Announcement> parseAnnouncement(const std::uint8_t *data, std::size_t size);

// The epoch check of RFC 6887 section 8.5 (RFC 6886 section 3.6 asks the
// same): from the last answer's epoch and the client's clock then, whether
// this answer shows that the router lost its state. Times in seconds.
struct EpochSeen {
    std::uint32_t epoch = 0;
    std::int64_t clientSeconds = 0;
};
bool epochShowsLostState(const EpochSeen &previous, const EpochSeen &now);

} // namespace router::pcp
