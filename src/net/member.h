#pragma once
// The members of a socket, numbered as the program addresses them.
// Each is set or read one at a time (see socket.h).

#include <cstdint>
#include <limits>

namespace net {

// Every number that a member or an event carries (an element number, a
// handle, a length) is a 16-bit signed integer: this is the most of each.
inline constexpr std::int16_t MaxNumber = std::numeric_limits<std::int16_t>::max();

enum class Member {
    Action = 1,           // set: 3 starts listening, 7 closes
    AddressFamily = 2,    // set: 2 is the Internet, IPv6 and IPv4 (bound_port.h)
    InertFlag = 4,        // set: accepted, no effect
    InertOption = 5,      // set: accepted, no effect
    LocalPort = 12,       // set: the port to listen on; read: the port bound
    ReceiveLength = 22,   // set: how many bytes the next read of ReceivedData gives
    SendLength = 23,      // set: how many characters the next write of SendData sends
    Connected = 28,       // read: true while a peer is connected
    Listening = 35,       // read: true while listening
    LocalAddress = 36,    // read: the machine's own IPv4 address as text
    ReceivedData = 40,    // read: received bytes, one character per byte
    SendData = 41,        // set: text sent to the peer, one byte per character
    InertBufferSize = 47, // set: accepted, no effect
    Protocol = 48,        // set: 0, the type's default protocol
    SocketType = 49,      // set: 1 is a stream (TCP) socket
    Accept = 50,          // set: the handle of a connection request to take over
};

enum Action { StartListening = 3, Close = 7 };

// The values the settings are given, by name.
enum class AddressFamily : short { Internet = 2 };
enum class Protocol : short { TypeDefault = 0 };
enum class SocketType : short { Stream = 1 };

} // namespace net
