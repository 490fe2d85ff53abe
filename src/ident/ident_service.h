#pragma once
// The ident service: the program's sockets and the table of connection slots.
//
// Socket1 is the auxiliary socket, used once for the machine's address.
// Socket2 is a control array: element 0 listens on the ident port, and the
// elements 1 .. 32767 are connection slots. A slot is connected while its
// connected flag reads true and free once closed; a released slot is
// destroyed. ConnectionCount() is the number of slots that exist.
//
// Each slot collects what arrives until its query line is complete
// (query_answer.h), then gets exactly one reply and is released. A slot
// whose line is not complete IdleTimeout after it was accepted is closed
// and kept free, as when its peer leaves before its line end.
//
// A flood of peers that never send their line must not keep fresh queries
// out: when a connection request finds every element number in use, or no
// descriptor is left for it, the slot that has waited longest for its line
// is closed and kept free in the same way, and the request takes its place.
// Only when no slot is waiting is the request refused (its connection is
// closed at once, or the socket layer refuses it).
//
// Everything runs on the event loop's one thread; no handler blocks.

#include "ident/display_fields.h"
#include "ident/slot_table.h"
#include "net/peer_address.h"
#include "net/pending_connections.h"
#include "net/socket_array.h"

#include <QObject>

#include <chrono>
#include <cstdint>

namespace ident {

inline constexpr std::uint16_t IdentPort = 113;
// RFC 1413 asks servers to drop idle connections; it suggests 60 to 180 s.
inline constexpr std::chrono::milliseconds IdleTimeout{120000};

class IdentService : public QObject {
    Q_OBJECT
public:
    // port is the ident port; tests use 0 for an ephemeral one.
    IdentService(net::Reactor &reactor, DisplayFields &fields, std::uint16_t port = IdentPort,
                 QObject *parent = nullptr);

    // Start-up, in this order.
    void ShowLocalAddress();
    void ConfigureAuxSocket();
    void StartListener();

    // Event handlers of the slots.
    void AcceptConnection(std::int16_t index, std::int16_t handle);
    void AnswerArrival(std::int16_t index, std::int16_t length);
    void CloseConnection(std::int16_t index);
    void ReleaseSlot(std::int16_t index);

    // Closes every open socket and emits ended(); no event is handled after.
    void ShutDownService();

    int ConnectionCount() const { return m_slots.count(); }
    bool isListening() const;
    // Why the listener could not listen; empty while it listens.
    QString listenError() const;

    net::Socket &Socket1() { return m_socket1; }
    net::SocketArray &Socket2() { return m_socket2; }

    void setIdleTimeout(std::chrono::milliseconds timeout) { m_slots.setIdleTimeout(timeout); }
    // The highest element number a slot may take; tests lower it to reach
    // the limit without 32,767 connections.
    void setSlotLimit(std::int16_t highest) { m_slots.setLimit(highest); }

signals:
    void ended();
    // A query was answered; peer is the address it came from.
    void queryAnswered(const net::PeerAddress &peer);

private:
    // Closes the slot that has waited longest for its line, as
    // CloseConnection does; false when no slot is waiting.
    bool yieldOldestWaitingSlot();

    DisplayFields &m_fields;
    std::uint16_t m_port;
    net::PendingConnections m_pending;
    net::Socket m_socket1;
    net::SocketArray m_socket2;
    SlotTable m_slots;
};

} // namespace ident
