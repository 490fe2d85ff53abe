/*
 * Builds and reads PCP messages octet by octet in network order, keeping no state.
 * buildMapRequest() writes the header and the MAP body; parseMapReply() holds a datagram against
 * the request it should answer and returns nothing when it does not fit, so the caller can go on
 * waiting. parseAnnouncement() takes the epoch from a PCP or NAT-PMP announcement, and
 * epochShowsLostState() compares two readings of it. Sizes are checked before the fields they
 * cover are read.
 */
#include "router/pcp_message.h"

#include <algorithm>

namespace router::pcp {

namespace {

constexpr std::size_t HeaderSize = 24;
constexpr std::uint8_t ResponseBit = 0x80;
// NAT-PMP, the version before PCP, answers any other version with
// result 1 in a message of at least 8 octets.
constexpr std::uint8_t NatPmpVersion = 0;
constexpr std::size_t NatPmpErrorSize = 8;

void put16(std::uint8_t *at, std::uint16_t value)
{
    // Shifting gives network order on any host: port 113 becomes 0x00, 0x71.
    at[0] = std::uint8_t(value >> 8);
    at[1] = std::uint8_t(value);
}

void put32(std::uint8_t *at, std::uint32_t value)
{
    put16(at, std::uint16_t(value >> 16));
    put16(at + 2, std::uint16_t(value));
}

std::uint16_t get16(const std::uint8_t *at)
{
    return std::uint16_t((at[0] << 8) | at[1]);
}

std::uint32_t get32(const std::uint8_t *at)
{
    // The upper half is widened first; shifted as a plain int, a high top bit would run into the
    // sign.
    return (std::uint32_t(get16(at)) << 16) | get16(at + 2);
}

// Only the flag and the result are set, so the other fields say nothing about the router.
MapReply unsupportedVersionReply()
{
    MapReply reply;
    reply.unsupportedVersion = true;
    reply.result = std::uint8_t(Result::UnsupportedVersion);
    return reply;
}

} // namespace

const char *resultText(std::uint8_t result)
{
    // Values that match no case fall through to the text at the end, so a code from the wire
    // always has one.
    switch (Result(result)) {
    case Result::Success:
        return "success";
    case Result::UnsupportedVersion:
        return "unsupported version";
    case Result::NotAuthorized:
        return "not authorized";
    case Result::MalformedRequest:
        return "malformed request";
    case Result::UnsupportedOpcode:
        return "unsupported opcode";
    case Result::UnsupportedOption:
        return "unsupported option";
    case Result::MalformedOption:
        return "malformed option";
    case Result::NetworkFailure:
        return "network failure";
    case Result::NoResources:
        return "no resources";
    case Result::UnsupportedProtocol:
        return "unsupported protocol";
    case Result::UserExceededQuota:
        return "quota exceeded";
    case Result::CannotProvideExternal:
        return "cannot provide the external port";
    case Result::AddressMismatch:
        return "address mismatch";
    case Result::ExcessiveRemotePeers:
        return "too many remote peers";
    }
    return "unknown result";
}

std::array<std::uint8_t, MapMessageSize> buildMapRequest(const MapRequest &request)
{
    // Starts zeroed, so the reserved octets that are not written below go out as zero.
    std::array<std::uint8_t, MapMessageSize> message{};
    std::uint8_t *at = message.data();
    at[0] = Version;
    at[1] = MapOpcode;
    put32(at + 4, request.lifetime);
    std::copy(request.client.begin(), request.client.end(), at + 8);
    // From here offsets count from the start of the MAP body: nonce at 0, protocol at 12, ports at
    // 16 and 18, address at 20.
    at += HeaderSize;
    std::copy(request.nonce.begin(), request.nonce.end(), at);
    at[12] = TcpProtocol;
    put16(at + 16, request.internalPort);
    put16(at + 18, request.suggestedExternalPort);
    std::copy(request.suggestedExternalAddress.begin(), request.suggestedExternalAddress.end(), at + 20);
    return message;
}

std::optional<MapReply> parseMapReply(const std::uint8_t *data, std::size_t size, const MapRequest &request)
{
    // Eight octets cover the version, opcode and result fields read before the next size check.
    if (size < NatPmpErrorSize || size > MaxMessageSize)
        return std::nullopt;
    const bool responseTo = (data[1] & ResponseBit) != 0;
    // Handled before the PCP checks, which a short NAT-PMP error would fail. Any other version 0
    // message is ignored.
    if (data[0] == NatPmpVersion)
        return responseTo && get16(data + 2) == std::uint16_t(Result::UnsupportedVersion)
                   ? std::optional(unsupportedVersionReply())
                   : std::nullopt;
    // PCP messages are a multiple of four octets long. The opcode is compared without its top bit,
    // which marks a response.
    if (size < HeaderSize || size % 4 != 0 || !responseTo || (data[1] & ~ResponseBit) != MapOpcode)
        return std::nullopt;
    const std::uint8_t result = data[3];
    // A server of another version may not read our body, so it need not echo it.
    if (data[0] != Version || result == std::uint8_t(Result::UnsupportedVersion))
        return result == std::uint8_t(Result::UnsupportedVersion) ? std::optional(unsupportedVersionReply())
                                                                  : std::nullopt;
    if (size < MapMessageSize)
        return std::nullopt;
    const std::uint8_t *body = data + HeaderSize;
    // Refusals have to match as well: nonce, protocol and internal port tie the reply to this
    // mapping, so one meant for another cannot end the request.
    if (!std::equal(request.nonce.begin(), request.nonce.end(), body) || body[12] != TcpProtocol ||
        get16(body + 16) != request.internalPort)
        return std::nullopt;

    MapReply reply;
    reply.result = result;
    // With an error result PCP uses this field for how long the error is expected to last; it is a
    // mapping's lifetime only on success.
    reply.lifetime = get32(data + 4);
    reply.epoch = get32(data + 8);
    reply.externalPort = get16(body + 18);
    std::copy(body + 20, body + 36, reply.externalAddress.begin());
    return reply;
}

std::optional<Announcement> parseAnnouncement(const std::uint8_t *data, std::size_t size)
{
    constexpr std::uint8_t AnnounceOpcode = 0;
    constexpr std::uint8_t NatPmpPublicAddressReply = 128;
    constexpr std::size_t NatPmpPublicAddressSize = 12;
    // Twelve octets are enough for either form's epoch, which NAT-PMP has at offset 4 and PCP at
    // 8.
    if (size < NatPmpPublicAddressSize || size > MaxMessageSize)
        return std::nullopt;
    if (data[0] == NatPmpVersion) {
        // The length has to be exact here, and a reply with an error result is not taken as an
        // announcement.
        if (size != NatPmpPublicAddressSize || data[1] != NatPmpPublicAddressReply || get16(data + 2) != 0)
            return std::nullopt;
        return Announcement{true, get32(data + 4)};
    }
    if (data[0] != Version || size < HeaderSize || size % 4 != 0 || data[1] != (ResponseBit | AnnounceOpcode) ||
        data[3] != std::uint8_t(Result::Success))
        return std::nullopt;
    return Announcement{false, get32(data + 8)};
}

// A step back of one second passes the first test: after 100, 99 goes on to the comparison below,
// while 98 already means lost state.
bool epochShowsLostState(const EpochSeen &previous, const EpochSeen &now)
{
    // A router's epoch may lag or lead the client's clock by a little
    // (a sixteenth, and two seconds either way), never run backwards.
    if (std::int64_t(now.epoch) + 1 < std::int64_t(previous.epoch))
        return true;
    // Signed 64-bit values let the epoch difference go negative instead of wrapping.
    const std::int64_t client = now.clientSeconds - previous.clientSeconds;
    const std::int64_t server = std::int64_t(now.epoch) - std::int64_t(previous.epoch);
    // If 160 s passed here and 152 on the router, neither side is too far off: 162 is not below
    // 143, nor 154 below 150. With only 100 on the router, 102 is below 150, so its state was
    // lost.
    return client + 2 < server - server / 16 || server + 2 < client - client / 16;
}

Address mappedAnyIpv4()
{
    // Only the IPv4-mapped prefix is set; the last four bytes stay zero, and toPcpAddress() puts a
    // real address there.
    Address address{};
    address[10] = 0xff;
    address[11] = 0xff;
    return address;
}

} // namespace router::pcp
