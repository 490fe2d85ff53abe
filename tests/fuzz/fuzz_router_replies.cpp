// libFuzzer target of the router replies: the first byte chooses the
// parser (its value modulo 4), the rest is one datagram from the gateway,
// or a UPnP device's HTTP answer.
//
// PCP: parseMapReply against a fixed request; whatever it believes must be
// a MAP response of the right size with our nonce, protocol and port.
// NAT-PMP: the datagram reaches libnatpmp's reader over loopback UDP, as
// from the gateway, when natPmpReplyComplete lets it through, and its
// reading goes through natPmpMappingOutcome; a grant must be what the bytes
// say. Failures abort(), so the fuzzer reports
// them.
// Announcements: parseAnnouncement believes only a PCP ANNOUNCE response or
// a NAT-PMP public address response of the right size, with success, and
// the epoch is the one the bytes carry.
// Descriptions: httpBody gives a body only from a 200 response, never
// larger than its bound.

#include "router/bounded_fetch.h"
#include "router/natpmp_client.h"
#include "router/pcp_message.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

std::uint16_t get16(const std::uint8_t *at)
{
    return std::uint16_t((at[0] << 8) | at[1]);
}

router::pcp::MapRequest fixedRequest()
{
    router::pcp::MapRequest request;
    request.client = router::pcp::mappedAnyIpv4();
    request.client[12] = 192;
    request.client[15] = 2;
    for (std::size_t i = 0; i < request.nonce.size(); ++i)
        request.nonce[i] = std::uint8_t(0x5a ^ i);
    request.lifetime = 3600;
    request.internalPort = 113;
    request.suggestedExternalPort = 113;
    return request;
}

void checkPcp(const std::uint8_t *data, std::size_t size)
{
    const router::pcp::MapRequest request = fixedRequest();
    const auto reply = router::pcp::parseMapReply(data, size, request);
    if (!reply)
        return;
    require(size >= 8 && size <= router::pcp::MaxMessageSize);
    if (reply->unsupportedVersion) {
        require(reply->result == 1);
        return;
    }
    require(size >= router::pcp::MapMessageSize && size % 4 == 0);
    require(data[0] == 2 && data[1] == 0x81 && data[3] == reply->result);
    require(std::equal(request.nonce.begin(), request.nonce.end(), data + 24));
    require(data[36] == 6 && get16(data + 40) == 113 && get16(data + 42) == reply->externalPort);
}

// The library's socket, connected to a "gateway" socket on loopback.
struct NatPmpPair {
    natpmp_t natpmp{};
    int gateway = -1;
    sockaddr_in clientAddress{};

    NatPmpPair()
    {
        gateway = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        require(::bind(gateway, reinterpret_cast<sockaddr *>(&address), size) == 0);
        require(::getsockname(gateway, reinterpret_cast<sockaddr *>(&address), &size) == 0);
        require(initnatpmp(&natpmp, 1, htonl(INADDR_LOOPBACK)) == 0);
        require(::connect(natpmp.s, reinterpret_cast<sockaddr *>(&address), size) == 0);
        size = sizeof clientAddress;
        require(::getsockname(natpmp.s, reinterpret_cast<sockaddr *>(&clientAddress), &size) == 0);
    }
};

void checkNatPmp(const std::uint8_t *data, std::size_t size)
{
    static NatPmpPair pair;
    require(sendnewportmappingrequest(&pair.natpmp, NATPMP_PROTOCOL_TCP, 113, 113, 3600) >= 0);
    char request[16];
    while (::recv(pair.gateway, request, sizeof request, 0) >= 0) {
    }
    // The client drops a short reply before the library reads it.
    if (!router::natPmpReplyComplete(data, size))
        return;
    require(::sendto(pair.gateway, data, size, 0, reinterpret_cast<sockaddr *>(&pair.clientAddress),
                     sizeof pair.clientAddress) == ssize_t(size));
    natpmpresp_t response{};
    const int result = readnatpmpresponseorretry(&pair.natpmp, &response);
    if (result == NATPMP_TRYAGAIN)
        return;
    const std::optional<router::MappingEvent> outcome = router::natPmpMappingOutcome(result, response);
    if (!outcome || outcome->kind != router::MappingEvent::Kind::Granted)
        return;
    require(result == 0 && size >= 16 && data[0] == 0 && data[1] == 130 && get16(data + 2) == 0);
    require(get16(data + 8) == 113 && get16(data + 10) == outcome->externalPort);
    const std::uint32_t lifetime = (std::uint32_t(get16(data + 12)) << 16) | get16(data + 14);
    require(lifetime == outcome->lifetime);
}

std::uint32_t get32(const std::uint8_t *at)
{
    return (std::uint32_t(get16(at)) << 16) | get16(at + 2);
}

void checkAnnouncement(const std::uint8_t *data, std::size_t size)
{
    const auto announcement = router::pcp::parseAnnouncement(data, size);
    if (!announcement)
        return;
    if (announcement->natPmp) {
        require(size == 12 && data[0] == 0 && data[1] == 128 && get16(data + 2) == 0);
        require(announcement->epoch == get32(data + 4));
        return;
    }
    require(size >= 24 && size <= router::pcp::MaxMessageSize && size % 4 == 0);
    require(data[0] == 2 && data[1] == 0x80 && data[3] == 0 && announcement->epoch == get32(data + 8));
}

void checkDescription(const std::uint8_t *data, std::size_t size)
{
    constexpr std::size_t Bound = 512;
    const QByteArray response(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const bool complete : {false, true}) {
        bool tooLarge = false;
        const auto body = router::httpBody(response, Bound, complete, &tooLarge);
        if (!body)
            continue;
        require(!tooLarge && std::size_t(body->size()) <= Bound && response.startsWith("HTTP/1."));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    switch (data[0] % 4) {
    case 0:
        checkPcp(data + 1, size - 1);
        break;
    case 1:
        checkNatPmp(data + 1, size - 1);
        break;
    case 2:
        checkAnnouncement(data + 1, size - 1);
        break;
    default:
        checkDescription(data + 1, size - 1);
        break;
    }
    return 0;
}
