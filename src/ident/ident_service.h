#pragma once
// The ident service: the program's sockets and the table of connection slots.
//
// Socket1 is the auxiliary socket, used once for the machine's address.
// Socket2 is a control array: element 0 listens on the ident port, and the
// elements 1 .. MaxSlots are connection slots. A slot is connected while its
// connected flag reads true and free once closed; a released slot is
// destroyed. ConnectionCount() is the number of slots that exist.
//
// Each slot collects what arrives until its query line is complete
// (query_answer.h), then gets exactly one reply and is released. A peer
// that shuts its side down ends its line there: a partial line is answered
// as if its line end had come (the reply still reaches a half-closed peer),
// and a slot whose peer leaves having sent nothing is closed and kept free.
// A slot whose line is not complete IdleTimeout after it was accepted is
// closed and kept free too, its partial line unanswered.
//
// A flood of peers that never send their line must not keep fresh queries
// out, nor may one source push out the others: when a connection request
// finds every element number in use, or no descriptor is left for it (and
// no answered connection is still closing, net/socket.h), a waiting slot
// of the network that holds the most is closed and kept free in the same
// way, and the request takes its place: the networks nested, an IPv6 /48
// or IPv4 /16 first, then the /56 or /24 within it that holds the most,
// then the /64 or address, and of that its oldest slot (slot_table.h); a
// stranger's before a peer's while only peers are answered. Only when no
// slot is waiting, or while only peers are answered and the peers are not
// known yet (ident/peer_scope.h), is the request refused (its connection
// is closed at once, or the socket layer refuses it).
//
// With the answering narrowed to peers (answerPeersOnly), a well-formed
// query gets the user's name only when, as its line arrives, this user
// holds an established TCP connection that this machine opened to the
// querier's address, on any ports (ident/peer_scope.h,
// net/connection_lookup.h). A router in front may rewrite the ports a
// server names, so the address decides; a connection the query names
// exactly is only found faster. A query that waits for the scope's next
// walk of the kernel's connections keeps its slot connected meanwhile;
// should the slot close first, it gets no reply. Whom the service answers (answeringScope)
// is told on each change, for the user to see.
//
// Everything runs on the event loop's one thread; no handler blocks.

#include "ident/display_fields.h"
#include "ident/slot_table.h"
#include "ident/peer_scope.h"
#include "net/bound_port.h"
#include "net/peer_address.h"
#include "net/socket_array.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>

namespace ident {

inline constexpr std::uint16_t IdentPort = 113;
// Every element number but the listener's is a slot.
inline constexpr std::int16_t MaxSlots = net::SocketArray::MaxIndex;
// The most descriptors the service holds at once: each slot's, and as many
// again for the connections closing after their reply.
inline constexpr std::uint64_t MostDescriptorsHeld = 2 * std::uint64_t(MaxSlots);
// RFC 1413 asks servers to drop idle connections; it suggests 60 to 180 s.
inline constexpr std::chrono::milliseconds IdleTimeout{120000};

class IdentService : public QObject {
    Q_OBJECT
public:
    // port is the ident port; tests use 0 for an ephemeral one.
    IdentService(net::Reactor &reactor, DisplayFields &fields, std::uint16_t port = IdentPort,
                 QObject *parent = nullptr);

    // The ident port, bound before the program gave up its privilege
    // (net/bound_port.h): StartListener() listens on it rather than binding
    // anew, and reports its failed bind as its own. Call before it.
    void adoptIdentPort(net::BoundPort bound);

    // Start-up, in this order.
    void ShowLocalAddress();
    void ConfigureAuxSocket();
    void StartListener();

    // Event handlers of the slots.
    void AcceptConnection(std::int16_t index, std::int16_t handle);
    void answerArrival(std::int16_t index, std::int16_t length);
    void CloseConnection(std::int16_t index);
    void ReleaseSlot(std::int16_t index);
    // The peer has closed its side: answers a partial line, else CloseConnection.
    void handlePeerClosed(std::int16_t index);

    // Closes every open socket and emits ended(); no event is handled after.
    void ShutDownService();

    int ConnectionCount() const { return m_slots.count(); }
    bool isListening() const;
    // Why the listener could not listen; empty while it listens.
    QString listenError() const;

    // The sockets the routines above are written against, for tests: the
    // program itself goes through the routines.
    net::Socket &Socket1() { return m_socket1; }
    net::SocketArray &Socket2() { return m_slots.sockets(); }

    // From now on only peers get the name; the others get NO-USER. Where
    // the kernel refuses the lookup, `complaints` is told so once, and the
    // query gets NO-USER as well: the scope is never widened. A service on
    // port 0 must call it once it listens. Tests give a table of their own
    // in place of the kernel's.
    void answerPeersOnly(std::ostream &complaints, std::unique_ptr<net::ConnectionTable> table = nullptr);
    AnsweringScope answeringScope() const { return m_answeringScope; }
    // Only while peers are answered: tests widen the gap between walks, and
    // count them.
    void setPeerWalkGap(std::chrono::milliseconds gap) { m_peerScope->setMinimumGap(gap); }
    int peerWalkCount() const { return m_peerScope->walkCount(); }

    void setIdleTimeout(std::chrono::milliseconds timeout) { m_slots.setIdleTimeout(timeout); }
    // The highest element number a slot may take; tests lower it to reach
    // the limit without MaxSlots connections.
    void setSlotLimit(std::int16_t highest) { m_slots.setLimit(highest); }

signals:
    void ended();
    // A query was answered; peer is the address it came from.
    void queryAnswered(const net::PeerAddress &peer);
    void answeringScopeChanged(ident::AnsweringScope scope);

private:
    // Sends the reply to the slot's collected line and releases the slot;
    // `decided`: the peer scope's verdict, already made.
    void answerSlot(std::int16_t index, std::optional<ScopeVerdict> decided = std::nullopt);
    // Closes the slot that yields to a connection request (slot_table.h),
    // as CloseConnection does; false when no slot is waiting.
    bool yieldWaitingSlot();
    // Whether the querier on the slot is a peer, for a query naming these ports.
    ScopeVerdict judgeQuerier(std::int16_t index, double ourPort, double theirPort);
    void setAnsweringScope(AnsweringScope scope);
    // Answers a slot whose query waited for a walk, if it is still the
    // connection taken then.
    void answerDeferred(std::int16_t index, std::uint64_t taken, ScopeVerdict verdict);

    net::Reactor &m_reactor;
    DisplayFields &m_fields;
    std::uint16_t m_port;
    net::Socket m_socket1;
    SlotTable m_slots; // Socket2 and its rows
    net::SocketArray &m_socket2;
    std::optional<PeerScope> m_peerScope; // set while only peers are answered
    // Room reused from one arrival, and one answer, to the next.
    QString m_received;
    AnswerRoom m_answerRoom;
    AnsweringScope m_answeringScope = AnsweringScope::Everyone;
};

} // namespace ident
