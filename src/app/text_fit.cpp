#include "app/text_fit.h"

#include <QFontMetricsF>
#include <QStringList>

namespace app {

QString fitAtWord(const QString &text, const QFontMetricsF &metrics, qreal width)
{
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    const QString ellipsis(QChar(0x2026));
    // Each place a word ends, with the punctuation before the gap dropped.
    QStringList starts;
    for (qsizetype gap = text.indexOf(QLatin1Char(' ')); gap >= 0; gap = text.indexOf(QLatin1Char(' '), gap + 1)) {
        QString start = text.left(gap);
        while (!start.isEmpty() && QStringLiteral(",;:.( ").contains(start.back()))
            start.chop(1);
        if (!start.isEmpty())
            starts << start + ellipsis;
    }
    // Longer starts are wider: find the longest that fits by halving.
    qsizetype fitting = 0; // how many of `starts` fit
    qsizetype low = 0;
    qsizetype high = starts.size();
    while (low < high) {
        const qsizetype middle = (low + high) / 2;
        if (metrics.horizontalAdvance(starts[middle]) <= width) {
            fitting = middle + 1;
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return fitting > 0 ? starts[fitting - 1] : QString();
}

} // namespace app
