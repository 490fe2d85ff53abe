#pragma once
// The main window's display fields, as the ident service sees them.
//
// The captions are the only store of what they show: the hit count lives as
// the text of Hits and every reply reads the user name back from UserName.
// The main window implements this with labels; tests implement it with
// plain strings. Nothing here knows of widgets.

#include <QString>

namespace ident {

// Numbered as the window's fields Text1 .. Text6.
enum class DisplayField {
    UserName = 1,     // the logged-on user, sent in every accepted reply
    OurPort = 2,      // our port of the last accepted query
    TheirPort = 3,    // their port of the last accepted query
    FromAddress = 4,  // the from-address of the last accepted query
    LocalAddress = 5, // the machine's own IP address
    Hits = 6,         // accepted queries since start; starts "0"
};

class DisplayFields {
public:
    virtual ~DisplayFields() = default;
    virtual QString caption(DisplayField field) const = 0;
    virtual void setCaption(DisplayField field, const QString &text) = 0;
};

} // namespace ident
