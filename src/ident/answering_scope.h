#pragma once
// Whom the service gives the user's name: the scope it answers in, and what
// that scope says of one querier. The window shows the scope; the peer scope
// (peer_scope.h) gives the verdicts.

namespace ident {

// Whom a well-formed query's name goes to; the window says it.
enum class AnsweringScope {
    Everyone,
    ConnectedServers, // only servers the user's own programs connected to (peer_scope.h)
    NoOne,            // peers only, but the system refuses to list this machine's connections
};

// What a scope says of the querier of a well-formed query.
enum class ScopeVerdict {
    Name,   // it may have the user's name
    NoOne,  // it gets NO-USER
    Later,  // not known yet: ask again once it is
};

} // namespace ident
