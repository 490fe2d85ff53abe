#include "ident/ident_service.h"

#include <QVariant>

namespace ident {

using net::Member;

namespace {

struct Setting {
    Member member;
    QVariant value;
};

QVariant Int16(int value)
{
    return QVariant::fromValue(std::int16_t(value));
}

void Apply(net::Socket &socket, std::initializer_list<Setting> settings)
{
    for (const Setting &setting : settings)
        socket.setMember(setting.member, setting.value);
}

} // namespace

IdentService::IdentService(net::Reactor &reactor, DisplayFields &fields, std::uint16_t port, QObject *parent)
    : QObject(parent),
      m_reactor(reactor),
      m_fields(fields),
      m_port(port),
      m_socket1(reactor, m_pending, nullptr, 0),
      m_socket2(reactor, m_pending)
{
    connect(&m_socket2, &net::SocketArray::connectionRequest, this, &IdentService::AcceptConnection);
    connect(&m_socket2, &net::SocketArray::dataArrived, this,
            [this](std::int16_t index, std::int16_t length, int) { AnswerArrival(index, length); });
    connect(&m_socket2, &net::SocketArray::peerClosed, this, &IdentService::CloseConnection);
    connect(&m_socket2, &net::SocketArray::outOfDescriptors, this,
            [this](std::int16_t) { yieldOldestWaitingSlot(); });
}

IdentService::~IdentService()
{
    for (SlotState &state : m_slotStates)
        if (state.idleTimer)
            m_reactor.cancelTimer(*state.idleTimer);
}

void IdentService::ShowLocalAddress()
{
    m_fields.setCaption(DisplayField::LocalAddress, m_socket1.member(Member::LocalAddress).toString());
}

void IdentService::ConfigureAuxSocket()
{
    Apply(m_socket1, {
                         {Member::AddressFamily, Int16(2)},
                         {Member::Protocol, Int16(0)},
                         {Member::SocketType, Int16(1)},
                         {Member::LocalPort, Int16(IdentPort)},
                         {Member::InertFlag, false},
                         {Member::InertBufferSize, Int16(1024)},
                         {Member::InertOption, false},
                     });
}

void IdentService::StartListener()
{
    Apply(m_socket2[0], {
                            {Member::AddressFamily, Int16(2)},
                            {Member::Protocol, Int16(0)},
                            {Member::SocketType, Int16(1)},
                            {Member::InertOption, false},
                            {Member::LocalPort, Int16(m_port)},
                            {Member::Action, Int16(net::StartListening)},
                        });
    m_connectionCount = 0;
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
    const auto lowestAvailable = [this] { return m_available.empty() ? m_slotEnd : *m_available.begin(); };
    int n = lowestAvailable();
    if (n > m_slotLimit && yieldOldestWaitingSlot())
        n = lowestAvailable();
    if (n > m_slotLimit)
        return; // every element number in use and none waiting: the untaken request is closed
    const auto slot = std::int16_t(n);
    if (m_available.empty())
        ++m_slotEnd;
    else
        m_available.erase(m_available.begin());

    if (!m_socket2.exists(slot)) {
        m_socket2.create(slot);
        ++m_connectionCount;
    }
    Apply(m_socket2[slot], {
                               {Member::AddressFamily, Int16(2)},
                               {Member::Protocol, Int16(0)},
                               {Member::SocketType, Int16(1)},
                               {Member::LocalPort, Int16(IdentPort)},
                               {Member::InertFlag, true},
                               {Member::InertBufferSize, Int16(1024)},
                               {Member::InertOption, false},
                               {Member::Accept, Int16(handle)},
                           });

    if (m_slotStates.size() <= std::size_t(slot))
        m_slotStates.resize(std::size_t(slot) + 1);
    m_slotStates[std::size_t(slot)].waiting = m_waiting.insert(m_waiting.end(), slot);
    m_slotStates[std::size_t(slot)].idleTimer =
        m_reactor.startTimer(m_idleTimeout, [this, slot] {
            m_slotStates[std::size_t(slot)].idleTimer.reset();
            CloseConnection(slot);
        });
}

void IdentService::AnswerArrival(std::int16_t index, std::int16_t length)
{
    net::Socket &slot = m_socket2[index];
    slot.setMember(Member::ReceiveLength, Int16(length));
    const QString arrival = slot.receive();
    QueryLineCollector &line = m_slotStates[std::size_t(index)].line;
    if (line.append(arrival) == QueryLineCollector::Status::Incomplete)
        return;

    static_assert(MaxReplyLength <= INT16_MAX, "a reply's length is given to the socket as a 16-bit number");
    const QString reply = AnswerCollectedLine(line, m_fields);
    slot.setMember(Member::SendLength, Int16(int(reply.size())));
    slot.setMember(Member::SendData, reply);
    ReleaseSlot(index);
}

void IdentService::CloseConnection(std::int16_t index)
{
    m_socket2[index].setMember(Member::Action, Int16(net::Close));
    forgetSlotState(index);
    m_available.insert(index);
}

void IdentService::ReleaseSlot(std::int16_t index)
{
    m_socket2[index].setMember(Member::Action, Int16(net::Close));
    m_socket2.destroy(index);
    --m_connectionCount;
    forgetSlotState(index);
    m_available.insert(index);
}

void IdentService::forgetSlotState(std::int16_t index)
{
    SlotState &state = m_slotStates[std::size_t(index)];
    if (state.idleTimer) {
        m_reactor.cancelTimer(*state.idleTimer);
        state.idleTimer.reset();
    }
    if (state.waiting) {
        m_waiting.erase(*state.waiting);
        state.waiting.reset();
    }
    state.line = QueryLineCollector();
}

bool IdentService::yieldOldestWaitingSlot()
{
    if (m_waiting.empty())
        return false;
    CloseConnection(m_waiting.front()); // which takes it off the list
    return true;
}

void IdentService::ShutDownService()
{
    m_socket2.disconnect(this); // no event is handled after this
    if (m_socket1.member(Member::Connected).toBool())
        m_socket1.setMember(Member::Action, Int16(net::Close));
    if (m_socket2[0].member(Member::Listening).toBool())
        m_socket2[0].setMember(Member::Action, Int16(net::Close));
    for (int n = 1; n < m_slotEnd; ++n) {
        const auto slot = std::int16_t(n);
        if (m_socket2.exists(slot) && m_socket2[slot].member(Member::Connected).toBool())
            m_socket2[slot].setMember(Member::Action, Int16(net::Close));
    }
    emit ended();
}

} // namespace ident
