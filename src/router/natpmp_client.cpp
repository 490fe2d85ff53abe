#include "router/natpmp_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

namespace router {

namespace {

MappingEvent natPmpRefusal(int libraryError)
{
    using Kind = MappingEvent::Kind;
    switch (libraryError) {
    case NATPMP_ERR_OUTOFRESOURCES: return {Kind::HeldElsewhere, QStringLiteral("out of resources"), 0, 0, {}};
    case NATPMP_ERR_NOTAUTHORIZED: return {Kind::Refused, QStringLiteral("not authorized"), 0, 0, {}};
    case NATPMP_ERR_NETWORKFAILURE: return {Kind::Refused, QStringLiteral("network failure"), 0, 0, {}};
    case NATPMP_ERR_UNSUPPORTEDOPCODE: return {Kind::Refused, QStringLiteral("unsupported opcode"), 0, 0, {}};
    case NATPMP_ERR_UNSUPPORTEDVERSION:
    case NATPMP_ERR_NOGATEWAYSUPPORT: return {Kind::Unsupported, QStringLiteral("no NAT-PMP server"), 0, 0, {}};
    default: return {Kind::Refused, QStringLiteral("error %1").arg(libraryError), 0, 0, {}};
    }
}

} // namespace

bool natPmpReplyComplete(const std::uint8_t *data, std::size_t size)
{
    constexpr std::size_t PublicAddressReplySize = 12;
    constexpr std::size_t MappingReplySize = 16;
    constexpr std::uint8_t PublicAddressReply = 128;
    if (size < 2)
        return false;
    return size >= (data[1] == PublicAddressReply ? PublicAddressReplySize : MappingReplySize);
}

std::optional<MappingEvent> natPmpMappingOutcome(int readResult, const natpmpresp_t &response)
{
    if (readResult < 0)
        return natPmpRefusal(readResult);
    if (response.type != NATPMP_RESPTYPE_TCPPORTMAPPING || response.pnu.newportmapping.privateport != MappedPort)
        return std::nullopt;
    return MappingEvent{MappingEvent::Kind::Granted, {}, response.pnu.newportmapping.mappedpublicport,
                        response.pnu.newportmapping.lifetime, {}};
}

NatPmpClient::NatPmpClient(net::Reactor &reactor, const Gateway &gateway, MappingListener listener,
                           std::uint16_t serverPort)
    : m_reactor(reactor), m_gateway(gateway), m_serverPort(serverPort), m_listener(std::move(listener))
{
}

NatPmpClient::~NatPmpClient()
{
    stopTimer();
    if (m_open) {
        m_reactor.unwatch(m_natpmp.s);
        closenatpmp(&m_natpmp);
    }
}

bool NatPmpClient::open()
{
    if (m_open)
        return true;
    in_addr_t gateway = 0;
    std::memcpy(&gateway, m_gateway.address.bytes.data(), 4);
    if (initnatpmp(&m_natpmp, 1, gateway) < 0)
        return false;
    m_open = true;
    if (m_serverPort != NATPMP_PORT) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(m_serverPort);
        server.sin_addr.s_addr = gateway;
        ::connect(m_natpmp.s, reinterpret_cast<sockaddr *>(&server), sizeof server);
    }
    m_reactor.watch(m_natpmp.s, EPOLLIN, this);
    return true;
}

void NatPmpClient::request(std::uint32_t lifetime)
{
    m_lifetime = lifetime;
    if (!open()) {
        finish({MappingEvent::Kind::NoAnswer, QStringLiteral("no route to the router"), 0, 0, {}});
        return;
    }
    send(m_externalAddress ? Step::Mapping : Step::PublicAddress);
}

void NatPmpClient::release()
{
    if (!m_open) {
        finish({MappingEvent::Kind::Released, {}, 0, 0, {}});
        return;
    }
    send(Step::Deleting);
}

void NatPmpClient::send(Step step)
{
    stopTimer();
    m_step = step;
    int sent = 0;
    if (step == Step::PublicAddress)
        sent = sendpublicaddressrequest(&m_natpmp);
    else if (step == Step::Mapping)
        sent = sendnewportmappingrequest(&m_natpmp, NATPMP_PROTOCOL_TCP, MappedPort, MappedPort, m_lifetime);
    else
        sent = sendnewportmappingrequest(&m_natpmp, NATPMP_PROTOCOL_TCP, MappedPort, 0, 0);
    // A failed send is retried by the library on the next deadline, like a loss.
    (void)sent;
    armTimer();
}

void NatPmpClient::armTimer()
{
    timeval wait{};
    if (getnatpmprequesttimeout(&m_natpmp, &wait) < 0)
        wait = {};
    const auto delay = std::chrono::milliseconds(std::int64_t(wait.tv_sec) * 1000 + wait.tv_usec / 1000 + 1);
    m_timer = m_reactor.runAfter(delay, [this] {
        m_timer.reset();
        // The deletion at exit is sent once; the exit does not wait for more.
        const int most = m_step == Step::Deleting ? 1 : MaxTransmissions;
        if (m_natpmp.try_number >= most) {
            finish({MappingEvent::Kind::NoAnswer, {}, 0, 0, {}});
            return;
        }
        poll();
    });
}

void NatPmpClient::stopTimer()
{
    if (m_timer)
        m_reactor.cancelTimer(*m_timer);
    m_timer.reset();
}

void NatPmpClient::handleEvents(std::uint32_t)
{
    if (m_step == Step::Idle) {
        // Nothing is asked: read and drop what came.
        char dropped[16];
        while (::recv(m_natpmp.s, dropped, sizeof dropped, 0) >= 0) {
        }
        return;
    }
    poll();
}

bool NatPmpClient::dropShortReplies()
{
    std::uint8_t peeked[16];
    for (;;) {
        const ssize_t size = ::recv(m_natpmp.s, peeked, sizeof peeked, MSG_PEEK | MSG_TRUNC);
        // Reading takes the socket's error with it, so it is told here.
        if (size < 0)
            return errno != ECONNREFUSED;
        if (natPmpReplyComplete(peeked, std::size_t(size)))
            return true;
        ::recv(m_natpmp.s, peeked, sizeof peeked, 0);
    }
}

void NatPmpClient::poll()
{
    if (!dropShortReplies()) {
        // An ICMP port unreachable: nothing serves NAT-PMP there.
        if (m_step == Step::Deleting)
            finish({MappingEvent::Kind::Released, {}, 0, 0, {}});
        else
            finish(*natPmpMappingOutcome(NATPMP_ERR_NOGATEWAYSUPPORT, natpmpresp_t{}));
        return;
    }
    natpmpresp_t response{};
    const int result = readnatpmpresponseorretry(&m_natpmp, &response);
    if (result == NATPMP_TRYAGAIN || result == NATPMP_ERR_WRONGPACKETSOURCE) {
        if (!m_timer)
            armTimer();
        return;
    }
    if (m_step == Step::Deleting) {
        // Whatever the answer, the exit goes on.
        finish({MappingEvent::Kind::Released, {}, 0, 0, {}});
        return;
    }
    if (m_step == Step::PublicAddress) {
        if (result < 0) {
            finish(*natPmpMappingOutcome(result, response));
        } else if (response.type == NATPMP_RESPTYPE_PUBLICADDRESS) {
            m_externalAddress = ipv4Address(0, 0, 0, 0);
            std::memcpy(m_externalAddress->bytes.data(), &response.pnu.publicaddress.addr, 4);
            send(Step::Mapping);
        } else {
            askAgain();
        }
        return;
    }
    std::optional<MappingEvent> outcome = natPmpMappingOutcome(result, response);
    if (!outcome) {
        askAgain();
        return;
    }
    outcome->externalAddress = m_externalAddress;
    finish(*outcome);
}

void NatPmpClient::askAgain()
{
    // Not the answer to what is asked: ask again, within the same bound.
    const int sent = m_natpmp.try_number;
    send(m_step);
    m_natpmp.try_number = sent + 1;
}

void NatPmpClient::finish(const MappingEvent &event)
{
    stopTimer();
    m_step = Step::Idle;
    m_listener(event);
}

} // namespace router
