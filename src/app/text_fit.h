#pragma once
// Fitting a text to a width at the font it is drawn in, cut only where a
// word ends.

#include <QString>

class QFontMetricsF;

namespace app {

// `text` whole when it fits `width`, else its longest start that ends at a
// word and, with "…" after it, fits; empty when not even that does. The
// punctuation before a cut (",;:.( ") is dropped.
QString fitAtWord(const QString &text, const QFontMetricsF &metrics, qreal width);

} // namespace app
