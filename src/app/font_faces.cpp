#include "app/font_faces.h"

#include <cstring>

namespace app {

QFont fontForFace(const char *named)
{
    for (const FaceMapping &mapping : FaceMappings) {
        if (std::strcmp(mapping.named, named) == 0) {
            QFont font(QString::fromLatin1(mapping.installed));
            // Should the face be missing after all, fontconfig falls back
            // to the same kind of face.
            font.setStyleHint(mapping.styleHint);
            return font;
        }
    }
    return QFont(QString::fromLatin1(named));
}

} // namespace app
