#pragma once
// A control array of sockets addressed by 16-bit signed element numbers.
// Element 0 exists from the start and is never destroyed; the others are
// created and destroyed by number. Events of every element arrive as the
// array's signals, with the element's index first.
//
// Destroying an element is immediate for the program, also from inside
// that element's own event: it raises nothing more, and the object is freed
// once the event is over. What it still holds is closed then; a connection
// the program closed first finishes closing on its own
// (pending_connections.h), its drain bounded by DrainTimeout or the bound
// the array was made with. The array itself goes only outside a batch of
// the reactor's events (reactor.h).
//
// SocketArrayOf<Row> is an array whose elements each carry a Row of the
// program's: one object per element, made and freed with its socket.

#include "net/pending_connections.h"
#include "net/socket.h"
#include "net/spare_blocks.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace net {

class SocketArray : public QObject {
    Q_OBJECT
public:
    static constexpr std::int16_t MaxIndex = MaxNumber;

    explicit SocketArray(Reactor &reactor, QObject *parent = nullptr);
    SocketArray(Reactor &reactor, std::chrono::milliseconds drainTimeout, QObject *parent = nullptr);
    ~SocketArray() override;

    bool exists(std::int16_t index) const;
    // Precondition: exists(index).
    Socket &operator[](std::int16_t index) { return *m_elements[std::size_t(index)]; }
    const Socket &operator[](std::int16_t index) const { return *m_elements[std::size_t(index)]; }
    // Precondition: index in 1..MaxIndex and !exists(index).
    void create(std::int16_t index);
    // Precondition: index >= 1 and exists(index).
    void destroy(std::int16_t index);
    // The elements that exist, element 0 among them.
    int count() const { return m_count; }
    // One past the highest number ever created: every element lies below it.
    int end() const { return int(m_elements.size()); }

signals:
    void connectionRequest(std::int16_t index, std::int16_t handle);
    void dataArrived(std::int16_t index, std::int16_t length);
    void peerClosed(std::int16_t index);
    // A connection request waits and no descriptor is left (socket.h).
    void outOfDescriptors(std::int16_t index);

protected:
    using MakeElement = std::unique_ptr<Socket> (*)(SocketArray &array, std::int16_t index);
    SocketArray(Reactor &reactor, std::chrono::milliseconds drainTimeout, MakeElement makeElement,
                QObject *parent);

private:
    friend class Socket; // raises its events through the array, and shares its connections

    void raiseConnectionRequest(std::int16_t index, std::int16_t handle) { emit connectionRequest(index, handle); }
    void raiseDataArrived(std::int16_t index, std::int16_t length) { emit dataArrived(index, length); }
    void raisePeerClosed(std::int16_t index) { emit peerClosed(index); }
    void raiseOutOfDescriptors(std::int16_t index) { emit outOfDescriptors(index); }

    Reactor &m_reactor;
    PendingConnections m_pending; // outlives every element
    MakeElement m_makeElement;
    std::vector<std::unique_ptr<Socket>> m_elements;
    int m_count = 0;
};

template <typename Row> class SocketArrayOf : public SocketArray {
public:
    explicit SocketArrayOf(Reactor &reactor, QObject *parent = nullptr)
        : SocketArray(reactor, DrainTimeout, &makeElementWithRow, parent)
    {
    }

    // Precondition: exists(index).
    Row &row(std::int16_t index) { return static_cast<Element &>((*this)[index]).row; }
    const Row &row(std::int16_t index) const { return static_cast<const Element &>((*this)[index]).row; }

private:
    // Its memory is kept for the next element (spare_blocks.h): a slot
    // released after its reply is made again for the next connection.
    struct Element : Socket, KeepsSpareBlocks<Element> {
        Element(SocketArray &array, std::int16_t index) : Socket(array, index) {}
        Row row;
    };

    static std::unique_ptr<Socket> makeElementWithRow(SocketArray &array, std::int16_t index)
    {
        return std::make_unique<Element>(array, index);
    }
};

} // namespace net
