/*
 * Obtains, renews and deletes one TCP mapping through libnatpmp, as a state machine held in
 * m_step. A request runs PublicAddress, then Mapping; a release runs Deleting; finish() goes back
 * to Idle and tells the listener. send() begins a step with a fresh count and transmit() sends and
 * arms the one timer. The timer and an answer that does not fit both lead to askAgain(), which
 * bounds the sends. The socket is opened by the first request that can and then kept, so a release
 * finds it closed only when no request got out.
 */
#include "router/natpmp_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace router {

namespace {

MappingEvent natPmpRefusal(int libraryError)
{
    using Kind = MappingEvent::Kind;
    switch (libraryError) {
    case NATPMP_ERR_OUTOFRESOURCES:
        return mappingEvent(Kind::HeldElsewhere, QStringLiteral("out of resources"));
    case NATPMP_ERR_NOTAUTHORIZED:
        return mappingEvent(Kind::Refused, QStringLiteral("not authorized"));
    case NATPMP_ERR_NETWORKFAILURE:
        return mappingEvent(Kind::Refused, QStringLiteral("network failure"));
    case NATPMP_ERR_UNSUPPORTEDOPCODE:
        return mappingEvent(Kind::Refused, QStringLiteral("unsupported opcode"));
    // Both codes mean NAT-PMP itself cannot be used here, so the outcome is Unsupported. An
    // unsupported opcode is not among them, as a server that says so does speak the protocol.
    case NATPMP_ERR_UNSUPPORTEDVERSION:
    case NATPMP_ERR_NOGATEWAYSUPPORT:
        return mappingEvent(Kind::Unsupported, QStringLiteral("no NAT-PMP server"));
    default:
        return mappingEvent(Kind::Refused, QStringLiteral("error %1").arg(libraryError));
    }
}

} // namespace

// Only the first two octets are read, as size may be larger than the bytes actually held: the
// caller passes the datagram's full length. With 12 octets, opcode 128 is complete, while opcode
// 129 is not, since it needs 16.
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
    // Errors are sorted out before the response is looked at, because poll() also passes an empty
    // response together with an error code. A negative result therefore always gives an outcome.
    if (readResult < 0)
        return natPmpRefusal(readResult);
    if (response.type != NATPMP_RESPTYPE_TCPPORTMAPPING || response.pnu.newportmapping.privateport != MappedPort)
        return std::nullopt;
    // Port and lifetime are the gateway's own, which may differ from those asked for. The external
    // address stays empty, as this reply carries none; poll() adds it.
    return MappingEvent{MappingEvent::Kind::Granted,          {}, response.pnu.newportmapping.mappedpublicport,
                        response.pnu.newportmapping.lifetime, {}, response.epoch};
}

NatPmpClient::NatPmpClient(net::Reactor &reactor, const Gateway &gateway, MappingListener listener,
                           std::uint16_t serverPort, RetransmitPolicy policy)
    : m_reactor(reactor), m_gateway(gateway), m_serverPort(serverPort), m_listener(std::move(listener)),
      m_policy(policy)
{
}

NatPmpClient::~NatPmpClient()
{
    // The timer's callback captures this, so it must not outlive the client. The descriptor is
    // likewise unwatched before the library closes it, while its number is still ours.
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
    // The address bytes are already in network order, so they are copied without a swap. The
    // gateway has to be an IPv4 one.
    in_addr_t gateway = 0;
    std::memcpy(&gateway, m_gateway.address.bytes.data(), 4);
    // The 1 makes the library use the given gateway instead of looking up the default route. On
    // failure m_open stays false, so a later request tries again.
    if (initnatpmp(&m_natpmp, 1, gateway) < 0)
        return false;
    m_open = true;
    // The library has connected the socket to its standard port. Connecting a datagram socket
    // again replaces the peer, which moves the sends to the other port.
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
    // Kept because the mapping request goes out later, once the address is known, and may be
    // repeated.
    m_lifetime = lifetime;
    if (!open()) {
        // The listener runs before request() returns in this case.
        finish(mappingEvent(MappingEvent::Kind::NoNetwork, QStringLiteral("no route to the router")));
        return;
    }
    // Asked each time: a WAN renumbered without a word is seen at the renewal.
    send(Step::PublicAddress);
}

void NatPmpClient::release()
{
    if (!m_open) {
        finish(mappingEvent(MappingEvent::Kind::Released));
        return;
    }
    send(Step::Deleting);
}

void NatPmpClient::send(Step step)
{
    m_step = step;
    // Each step has the whole allowance to itself: with five transmissions, a request may send
    // five times for the address and five more for the mapping.
    m_sent = 0;
    transmit();
}

void NatPmpClient::transmit()
{
    // A step can begin or repeat while the previous wait still runs; its timer must go before
    // m_timer is overwritten, or it would fire as well.
    stopTimer();
    // The last branch deletes: in NAT-PMP a mapping request with external port 0 and lifetime 0
    // removes the mapping for that internal port.
    if (m_step == Step::PublicAddress)
        sendpublicaddressrequest(&m_natpmp);
    else if (m_step == Step::Mapping)
        sendnewportmappingrequest(&m_natpmp, NATPMP_PROTOCOL_TCP, MappedPort, MappedPort, m_lifetime);
    else
        sendnewportmappingrequest(&m_natpmp, NATPMP_PROTOCOL_TCP, MappedPort, 0, 0);
    // A failed send counts as a lost datagram: the next is due anyway.
    ++m_sent;
    m_timer = m_reactor.runAfter(retransmitWait(m_policy, m_sent, 0.0), [this] {
        // This timer has already fired, so its id is forgotten before anything could try to cancel
        // it.
        m_timer.reset();
        askAgain();
    });
}

void NatPmpClient::askAgain()
{
    // The deletion at exit is sent once; the exit does not wait for more.
    const int most = m_step == Step::Deleting ? 1 : m_policy.transmissions;
    // Answers that do not fit also come here and use up a transmission, so a stream of them cannot
    // prolong the step.
    if (m_sent >= most)
        finish(mappingEvent(MappingEvent::Kind::NoAnswer));
    else
        transmit();
}

void NatPmpClient::stopTimer()
{
    if (m_timer)
        m_reactor.cancelTimer(*m_timer);
    m_timer.reset();
}

void NatPmpClient::handleEvents(std::uint32_t)
{
    // The socket stays watched between requests, and unread data would keep it readable. Reading
    // also takes away a pending socket error, which the next request could otherwise mistake for
    // its own.
    if (m_step == Step::Idle) {
        // Nothing is asked: read and drop what came, a bounded number a turn.
        char dropped[16];
        for (int datagrams = 0; datagrams < MaxDatagramsPerTurn; ++datagrams)
            if (::recv(m_natpmp.s, dropped, sizeof dropped, 0) < 0)
                return;
        return;
    }
    poll();
}

bool NatPmpClient::dropShortReplies()
{
    std::uint8_t peeked[16];
    for (int datagrams = 0; datagrams < MaxDatagramsPerTurn; ++datagrams) {
        // MSG_PEEK leaves the datagram queued for the library, and MSG_TRUNC returns its real
        // length even beyond the 16 octets held here.
        const ssize_t size = ::recv(m_natpmp.s, peeked, sizeof peeked, MSG_PEEK | MSG_TRUNC);
        // Reading takes the socket's error with it, so it is told here.
        if (size < 0)
            return errno != ECONNREFUSED;
        if (natPmpReplyComplete(peeked, std::size_t(size)))
            return true;
        ::recv(m_natpmp.s, peeked, sizeof peeked, 0);
    }
    return true; // the rest waits for the next turn
}

void NatPmpClient::poll()
{
    if (!dropShortReplies()) {
        // An ICMP port unreachable: nothing serves NAT-PMP there.
        if (m_step == Step::Deleting)
            finish(mappingEvent(MappingEvent::Kind::Released));
        else
            finish(*natPmpMappingOutcome(NATPMP_ERR_NOGATEWAYSUPPORT, natpmpresp_t{}));
        return;
    }
    natpmpresp_t response{};
    // Read only when the socket is readable, so the library's own resend
    // (on an empty socket past its deadline) does not come into play; a
    // reading that is not the answer ends the library's pending request,
    // so the request is sent again, within the same bound.
    const int result = readnatpmpresponseorretry(&m_natpmp, &response);
    // Neither is an answer, so the step stands and its timer keeps running.
    if (result == NATPMP_TRYAGAIN || result == NATPMP_ERR_WRONGPACKETSOURCE)
        return;
    if (m_step == Step::Deleting) {
        // Only the reason is borrowed here: a code that means HeldElsewhere or Unsupported for a
        // request is still Refused for a delete.
        if (result < 0)
            finish(mappingEvent(MappingEvent::Kind::Refused, natPmpRefusal(result).reason));
        else if (response.type == NATPMP_RESPTYPE_TCPPORTMAPPING &&
                 response.pnu.newportmapping.privateport == MappedPort)
            finish({MappingEvent::Kind::Released, {}, 0, 0, {}, response.epoch});
        else
            askAgain();
        return;
    }
    if (m_step == Step::PublicAddress) {
        // An error at this step ends the whole request; the mapping is then not asked for.
        if (result < 0) {
            finish(*natPmpMappingOutcome(result, response));
        } else if (response.type == NATPMP_RESPTYPE_PUBLICADDRESS) {
            // The zeros only make an IPv4 address object, whose four bytes are then overwritten
            // with the answer's, already in network order.
            m_externalAddress = ipv4Address(0, 0, 0, 0);
            std::memcpy(m_externalAddress->bytes.data(), &response.pnu.publicaddress.addr, 4);
            send(Step::Mapping);
        } else {
            askAgain();
        }
        return;
    }
    // Only Mapping is left here, since handleEvents() does not call poll() when Idle.
    std::optional<MappingEvent> outcome = natPmpMappingOutcome(result, response);
    if (!outcome) {
        askAgain();
        return;
    }
    outcome->externalAddress = m_externalAddress;
    finish(*outcome);
}

void NatPmpClient::finish(const MappingEvent &event)
{
    // Timer and step are cleared before the listener is called, so it can start a new request at
    // once without that state being overwritten afterwards.
    stopTimer();
    m_step = Step::Idle;
    m_listener(event);
}

} // namespace router
