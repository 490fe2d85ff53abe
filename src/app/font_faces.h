#pragma once
// The faces the window layout names, and the installed faces drawn for them.
//
// The layout was measured in the common Windows faces ("MS Sans Serif",
// "Times New Roman", and Arial where no font is named). Left to fontconfig,
// "MS Sans Serif" becomes a much wider DejaVu Sans and an address no longer
// fits its label, so each named face is drawn in a face of the same metrics
// instead: Liberation Sans and Liberation Serif, which the package depends
// on. A name missing from the table is used as it stands.

#include <QFont>
#include <QString>

namespace app {

struct FaceMapping {
    const char *named;     // as the layout names it
    const char *installed; // what draws it
    QFont::StyleHint styleHint;
};

// Every face the layout names, once each.
inline constexpr FaceMapping FaceMappings[] = {
    {"MS Sans Serif", "Liberation Sans", QFont::SansSerif},
    {"Arial", "Liberation Sans", QFont::SansSerif},
    {"Times New Roman", "Liberation Serif", QFont::Serif},
};

// A font of the installed face for the named one, at no particular size.
QFont fontForFace(const char *named);

} // namespace app
