#pragma once
// An ident service on an ephemeral loopback port with plain-string display
// fields, started as the program starts it.

#include "ident/ident_service.h"
#include "string_fields.h"

#include <iostream>

namespace tolvane::test {

struct ServiceFixture {
    net::Reactor reactor{std::cerr};
    StringFields fields;
    ident::IdentService ident{reactor, fields, 0};
    std::uint16_t port = 0;

    explicit ServiceFixture(const QString &userName = QStringLiteral("guest")) : fields(userName)
    {
        ident.ShowLocalAddress();
        ident.ConfigureAuxSocket();
        ident.StartListener();
        port = std::uint16_t(ident.Socket2()[0].member(net::Member::LocalPort).toInt());
    }
};

} // namespace tolvane::test
