#include "app/status_row.h"

#include "app/colours.h"
#include "app/controls.h"
#include "app/text_fit.h"

#include <QAccessible>
#include <QEvent>
#include <QFontMetricsF>

namespace app {

StatusRow::StatusRow(const QString &caption, QWidget *parent)
    : QLabel(parent), m_caption(caption), m_notice(new VerdictNotice(this))
{
    setTextFormat(Qt::PlainText);
    // The full text is there on hover even while another window is active;
    // Qt asks that of the window, not of the widget under the mouse.
    window()->setAttribute(Qt::WA_AlwaysShowToolTips);
    refresh();
}

void StatusRow::setStatus(const QString &fullText, const RowState &state)
{
    if (fullText == m_fullText && state == m_state)
        return;
    m_fullText = fullText;
    m_state = state;
    refresh();
}

void StatusRow::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    refresh();
}

void StatusRow::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        refresh();
}

bool StatusRow::event(QEvent *event)
{
    // Another screen may draw the font at other widths.
    if (event->type() == QEvent::ScreenChangeInternal)
        refresh();
    return QLabel::event(event);
}

void StatusRow::refresh()
{
    const bool told = m_state.reachability || m_state.scope;
    const Verdict said = verdictFor(m_state);
    const QString verdict = told || m_fullText.isEmpty() ? said.sentences : m_fullText;
    const QString brief = told || m_fullText.isEmpty() ? said.brief : m_fullText;
    const colours::Stored colour = told || m_fullText.isEmpty() ? colourOf(said.colour) : colours::Cyan;
    const auto withQuery = [&](const QString &query) {
        return query.isEmpty() ? verdict : verdict + QStringLiteral(". ") + query;
    };
    const QString whole = withQuery(told ? said.outsideQuery : QString());

    // The verdict first; then the last outside query where it fits, with
    // its time alone where only that does. A verdict too long keeps each
    // family's news in the brief form.
    const QFontMetricsF metrics(font(), this);
    const qreal room = contentsRect().width();
    QString shown;
    if (metrics.horizontalAdvance(verdict) <= room) {
        shown = verdict;
        for (const QString &longer : {whole, withQuery(told ? said.outsideQueryTime : QString())}) {
            if (metrics.horizontalAdvance(longer) <= room) {
                shown = longer;
                break;
            }
        }
    } else {
        shown = fitAtWord(brief, metrics, room);
    }
    if (text() != shown)
        setText(shown);
    controls::setForeColour(this, colour);

    // Every sentence in full: the router's own words, with whom Tolvane
    // answers where they do not say it; without them, the verdict where it
    // is cut.
    QString tip = m_fullText.isEmpty() ? (shown == whole ? QString() : whole) : m_fullText;
    if (!m_fullText.isEmpty() && !said.scopeSentence.isEmpty() && told && !m_fullText.contains(said.scopeSentence))
        tip = said.scopeSentence + QLatin1Char('\n') + m_fullText;
    setToolTip(tip);
    const QString name = m_caption + QLatin1Char(' ') + whole;
    setAccessibleName(name);
    // Said once: while the row shows the router's words, they are its name.
    setAccessibleDescription(whole == m_fullText ? QString() : m_fullText);

    if (!told)
        return;
    const std::pair<VerdictColour, QString> news{said.colour, said.scopeSentence};
    const bool changed = m_news && *m_news != news;
    m_news = news;
    if (changed && isVisible()) {
        m_notice->m_text = name;
        QAccessibleEvent shownNotice(m_notice, QAccessible::ObjectShow);
        QAccessible::updateAccessibility(&shownNotice);
    }
}

} // namespace app
