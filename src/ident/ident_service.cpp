#include "ident/ident_service.h"

#include <QVariant>

#include <array>
#include <ostream>
#include <type_traits>
#include <utility>

namespace ident {

using net::Member;

namespace {

// Every number is given to a socket as a 16-bit signed integer.
template <typename Number> QVariant int16Value(Number number)
{
    // Ports above 32767 turn negative but keep their 16 bits: 50000 becomes -15536.
    return QVariant::fromValue(std::int16_t(number));
}

// One member and the value it is set to: a number, or a flag as a Boolean.
struct Setting {
    // bool is shut out here so that a flag takes the other constructor and stays a Boolean instead
    // of becoming a 16-bit 0 or 1.
    template <typename Number, std::enable_if_t<!std::is_same_v<Number, bool>, int> = 0>
    Setting(Member member, Number number) : member(member), value(int16Value(number))
    {
    }
    Setting(Member member, bool flag) : member(member), value(flag) {}

    Member member;
    QVariant value;
};

constexpr int BufferSize = 1024;

// The auxiliary socket's settings, in order; it is given no action.
const Setting AuxSocketSettings[] = {
    {Member::AddressFamily, net::AddressFamily::Internet},
    {Member::Protocol, net::Protocol::TypeDefault},
    {Member::SocketType, net::SocketType::Stream},
    {Member::LocalPort, IdentPort},
    {Member::InertFlag, false},
    {Member::InertBufferSize, BufferSize},
    {Member::InertOption, false},
};

// The listener's, in order: the last starts it listening on `port`.
std::array<Setting, 6> listenerSettings(std::uint16_t port)
{
    return {{
        {Member::AddressFamily, net::AddressFamily::Internet},
        {Member::Protocol, net::Protocol::TypeDefault},
        {Member::SocketType, net::SocketType::Stream},
        {Member::InertOption, false},
        {Member::LocalPort, port},
        {Member::Action, net::StartListening},
    }};
}

// A connection slot's, new or reused alike; Member::Accept follows them.
const Setting SlotSettings[] = {
    {Member::AddressFamily, net::AddressFamily::Internet},
    {Member::Protocol, net::Protocol::TypeDefault},
    {Member::SocketType, net::SocketType::Stream},
    {Member::LocalPort, IdentPort},
    {Member::InertFlag, true},
    {Member::InertBufferSize, BufferSize},
    {Member::InertOption, false},
};

template <typename Table> void applyInOrder(net::Socket &socket, const Table &settings)
{
    for (const Setting &setting : settings)
        socket.setMember(setting.member, setting.value);
}

void act(net::Socket &socket, net::Action action)
{
    socket.setMember(Member::Action, int16Value(action));
}

} // namespace

// m_socket2 is obtained from m_slots, and members are built in the order the class declares them,
// so m_slots must stay declared before it. The slot table closes connections through the callback,
// which takes the same path as closing from here.
IdentService::IdentService(net::Reactor &reactor, DisplayFields &fields, std::uint16_t port, QObject *parent)
    : QObject(parent),
      m_reactor(reactor),
      m_fields(fields),
      m_port(port),
      m_socket1(reactor),
      m_slots(reactor, MaxSlots, IdleTimeout, [this](std::int16_t n) { CloseConnection(n); }),
      m_socket2(m_slots.sockets())
{
    connect(&m_socket2, &net::SocketArray::connectionRequest, this, &IdentService::AcceptConnection);
    connect(&m_socket2, &net::SocketArray::dataArrived, this, &IdentService::answerArrival);
    connect(&m_socket2, &net::SocketArray::peerClosed, this, &IdentService::handlePeerClosed);
    connect(&m_socket2, &net::SocketArray::outOfDescriptors, this, &IdentService::yieldWaitingSlot);
}

void IdentService::adoptIdentPort(net::BoundPort bound)
{
    m_socket2[0].setBoundPort(std::move(bound));
}

void IdentService::ShowLocalAddress()
{
    m_fields.setCaption(DisplayField::LocalAddress, m_socket1.member(Member::LocalAddress).toString());
}

void IdentService::ConfigureAuxSocket()
{
    applyInOrder(m_socket1, AuxSocketSettings);
}

void IdentService::StartListener()
{
    applyInOrder(m_socket2[0], listenerSettings(m_port));
}

bool IdentService::isListening() const
{
    return m_socket2[0].member(Member::Listening).toBool();
}

QString IdentService::listenError() const
{
    return m_socket2[0].listenError();
}

void IdentService::AcceptConnection(std::int16_t /*index*/, std::int16_t handle)
{
    std::optional<std::int16_t> free = m_slots.lowestAvailable();
    if (!free && yieldWaitingSlot())
        free = m_slots.lowestAvailable();
    if (!free)
        return; // every element number in use and none waiting: the untaken request is closed
    const std::int16_t n = *free;
    if (!m_socket2.exists(n))
        m_socket2.create(n);
    applyInOrder(m_socket2[n], SlotSettings);
    m_socket2[n].setMember(Member::Accept, int16Value(handle));
    m_slots.take(n);
    if (m_peerScope)
        m_peerScope->slotTaken(); // for the ranking, should pressure come
}

void IdentService::answerArrival(std::int16_t index, std::int16_t length)
{
    net::Socket &slot = m_socket2[index];
    slot.setMember(Member::ReceiveLength, int16Value(length));
    QueryLineCollector &line = m_slots.line(index);
    const bool waiting = line.status() != QueryLineCollector::Status::Incomplete; // for the scope's walk
    slot.receive(m_received);
    if (line.append(m_received) != QueryLineCollector::Status::Incomplete && !waiting)
        answerSlot(index);
}

void IdentService::handlePeerClosed(std::int16_t index)
{
    QueryLineCollector &line = m_slots.line(index);
    if (line.status() != QueryLineCollector::Status::Incomplete)
        return; // waiting for the scope's walk: a half-closed peer still reads the reply
    // The end of input can itself settle a line that was still incomplete; if it does not, there
    // is nothing to answer and the connection is closed.
    if (line.endOfInput() != QueryLineCollector::Status::Incomplete)
        answerSlot(index);
    else
        CloseConnection(index);
}

void IdentService::answerSlot(std::int16_t index, std::optional<ScopeVerdict> decided)
{
    static_assert(MaxReplyLength <= INT16_MAX, "a reply's length is given to the socket as a 16-bit number");
    net::Socket &slot = m_socket2[index];
    NameScope peersOnly;
    if (decided)
        peersOnly = [verdict = *decided](double, double) { return verdict; };
    else if (m_peerScope)
        peersOnly = [this, index](double ourPort, double theirPort) { return judgeQuerier(index, ourPort, theirPort); };
    const std::optional<QString> reply = answerCollectedLine(m_slots.line(index), m_fields, m_answerRoom, peersOnly);
    if (!reply)
        return; // the scope's walk decides it: answered then
    slot.setMember(Member::SendLength, int16Value(reply->size()));
    slot.setMember(Member::SendData, *reply);
    if (const std::optional<net::PeerAddress> peer = slot.peerAddress())
        emit queryAnswered(*peer);
    ReleaseSlot(index);
}

void IdentService::answerPeersOnly(std::ostream &complaints, std::unique_ptr<net::ConnectionTable> table)
{
    if (!table) {
        // An ephemeral port is known only once the listener has taken it.
        const auto ignored =
            m_port != 0 ? m_port : std::uint16_t(m_socket2[0].member(Member::LocalPort).toInt());
        table = std::make_unique<net::ConnectionLookup>(m_reactor, ignored);
    }
    const auto toScope = [](bool judgeable) {
        return judgeable ? AnsweringScope::ConnectedServers : AnsweringScope::NoOne;
    };
    m_peerScope.emplace(
        m_reactor, m_slots, std::move(table), complaints,
        [this](std::int16_t index, std::uint64_t taken, ScopeVerdict verdict) {
            answerDeferred(index, taken, verdict);
        },
        [this, toScope](bool judgeable) { setAnsweringScope(toScope(judgeable)); });
    setAnsweringScope(toScope(m_peerScope->judgeable()));
    m_slots.setPeerTest([this](const net::PeerAddress &address) { return m_peerScope->isKnownPeer(address); });
}

void IdentService::setAnsweringScope(AnsweringScope scope)
{
    if (scope == m_answeringScope)
        return;
    m_answeringScope = scope;
    emit answeringScopeChanged(scope);
}

// Needs m_peerScope to be set; answerSlot passes this on as the scope only when it is.
ScopeVerdict IdentService::judgeQuerier(std::int16_t index, double ourPort, double theirPort)
{
    const net::Socket &slot = m_socket2[index];
    const std::optional<net::PeerAddress> querier = slot.peerAddress();
    if (!querier)
        return ScopeVerdict::NoOne; // gone: nothing to look up
    return m_peerScope->judge({index, *querier, slot.localAddress(), ourPort, theirPort});
}

void IdentService::answerDeferred(std::int16_t index, std::uint64_t taken, ScopeVerdict verdict)
{
    // Closed meanwhile, or its number taken again by another connection.
    if (m_slots.state(index) == SlotTable::State::Connected && m_slots.takenSerial(index) == taken)
        answerSlot(index, verdict);
}

// Closes without a reply and keeps the element for the next connection given this number, unlike
// ReleaseSlot.
void IdentService::CloseConnection(std::int16_t index)
{
    act(m_socket2[index], net::Close);
    m_slots.free(index);
}

void IdentService::ReleaseSlot(std::int16_t index)
{
    act(m_socket2[index], net::Close);
    m_slots.release(index); // destroys the element
}

bool IdentService::yieldWaitingSlot()
{
    if (m_peerScope)
        m_peerScope->underPressure(); // decided from what is known now; the walk serves the next
    std::optional<std::int16_t> yielding = m_slots.yieldingSlot();
    // A source not known yet is not taken for a stranger's: the request
    // waits for what the walk under way tells, as if nothing waited.
    if (yielding && m_peerScope && !m_peerScope->knowsOf(m_slots.takenSerial(*yielding)))
        yielding.reset();
    if (yielding)
        CloseConnection(*yielding);
    return yielding.has_value();
}

// The order matters: signals are cut off first so that closing sockets runs no handler here, then
// the peer test goes before the scope it uses, and the sockets are closed after that. ended()
// comes last, when the closing has been asked for throughout.
void IdentService::ShutDownService()
{
    m_socket2.disconnect(this); // no event is handled after this
    m_slots.setPeerTest({});
    m_peerScope.reset(); // nor a deferred walk
    if (m_socket1.member(Member::Connected).toBool())
        act(m_socket1, net::Close);
    if (m_socket2[0].member(Member::Listening).toBool())
        act(m_socket2[0], net::Close);
    for (int n = 1; n < m_socket2.end(); ++n) {
        const auto slot = std::int16_t(n);
        // Released slots leave gaps in the numbering, so an element is checked for before it is
        // used.
        if (m_socket2.exists(slot) && m_socket2[slot].member(Member::Connected).toBool())
            act(m_socket2[slot], net::Close);
    }
    emit ended();
}

} // namespace ident
