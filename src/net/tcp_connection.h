#pragma once
// One accepted TCP connection: a non-blocking descriptor on the reactor.
//
// While open it reads what arrives into its input buffer and tells its
// client; what is written goes to the kernel in one send where it fits, and
// the remainder follows as the socket drains. A peer that is gone, whether
// a read or a send finds it so, is told to the client once.
//
// Closing is graceful and finishes on its own: the output is flushed whole,
// the write side is shut down (the FIN follows the reply), and input is read
// and discarded until the peer closes or the drain bound that the closer
// gives passes (DrainTimeout unless it chose another), and only then is the
// descriptor closed. Closing a descriptor with unread input makes the
// kernel send a reset, which can destroy the reply at the peer. Input that
// arrives while the reply is still being flushed is discarded too.
//
// A connection that was never written to has no reply to protect: it is
// closed at once, and its descriptor is free again when the call returns
// (a connection closed to make room for another must give its own back).

#include "net/member.h"
#include "net/peer_address.h"
#include "net/reactor.h"
#include "net/spare_blocks.h"

#include <QByteArray>

#include <chrono>
#include <optional>

namespace net {

// The drain bound unless another is given.
inline constexpr std::chrono::milliseconds DrainTimeout{5000};
// The most one data-arrived event may carry.
inline constexpr int MaxArrival = MaxNumber;

// Its memory is kept for the next connection (spare_blocks.h), and so is
// its input buffer's.
class TcpConnection : public Channel, public KeepsSpareBlocks<TcpConnection> {
public:
    class Client {
    public:
        virtual ~Client() = default;
        virtual void connectionReadable() = 0; // new bytes are in input()
        virtual void connectionPeerClosed() = 0;
    };

    // Holds connections while they close. Its queue of them is linked
    // through the connections themselves (closingLinks()), so that a close
    // allocates nothing.
    class Keeper {
    public:
        // The connection's descriptor is closed: the keeper unlinks it and
        // hands it to the reactor to be freed after the batch.
        virtual void connectionFinished(TcpConnection &connection) = 0;

    protected:
        ~Keeper() = default;
    };
    struct ClosingLinks {
        TcpConnection *older = nullptr;
        TcpConnection *newer = nullptr;
    };

    // peer is the address accept gave for the descriptor.
    TcpConnection(Reactor &reactor, int fd, std::optional<PeerAddress> peer, Client *client);
    ~TcpConnection() override;

    // Unread bytes, at most MaxArrival; reading stops while it is full.
    QByteArray &input() { return m_input; }
    void inputConsumed();

    void write(const char *data, qsizetype size);

    const std::optional<PeerAddress> &peerAddress() const { return m_peer; }
    std::optional<PeerAddress> localAddress() const { return PeerAddress::ofLocal(m_fd); }

    // Starts closing; the client hears nothing more. Once the descriptor is
    // closed (within this call for a connection never written to, else at
    // the latest after drainTimeout), the keeper is told: the caller touches
    // the connection no more.
    void closeGracefully(Keeper &keeper, std::chrono::milliseconds drainTimeout);
    // Ends a close begun by closeGracefully() at once: the descriptor is
    // closed within the call (unread input makes the kernel reset the
    // connection) and the keeper is told as when the close ends.
    void finish();

    ClosingLinks &closingLinks() { return m_closingLinks; }

    void handleEvents(std::uint32_t epollEvents) override;

private:
    enum class State { Open, Flushing, Draining };

    void readInput();
    void flushOutput();
    void shutDownWriteAndDrain();
    // Reads and throws away what has arrived, at most MaxArrival bytes a
    // call; true once the peer has closed or reset, false when nothing more
    // is there for now or the bound is reached.
    bool discardInput();
    void drainInput();
    std::uint32_t wantedEvents() const;
    void updateInterest();

    Reactor &m_reactor;
    int m_fd;
    std::optional<PeerAddress> m_peer;
    Client *m_client;
    Keeper *m_keeper = nullptr; // once closing
    ClosingLinks m_closingLinks;
    State m_state = State::Open;
    bool m_peerClosed = false;
    bool m_written = false; // something was handed over to be sent
    QByteArray m_input;
    QByteArray m_output;
    std::uint32_t m_interest = 0;
    bool m_watched = false;
    std::optional<Reactor::TimerId> m_drainTimer;
};

} // namespace net
