/*
 * Stands between the service and the window, storing captions at once and handing them on in
 * batches. A change marks its field and starts a timer if none runs; when it fires, the marked
 * fields are written out with whatever text they hold by then.
 */
#include "ident/coalesced_fields.h"

#include <algorithm>

namespace ident {

CoalescedFields::CoalescedFields(net::Reactor &reactor, DisplayFields &window)
    : m_reactor(reactor), m_window(window)
{
    for (int i = 0; i < FieldCount; ++i)
        m_captions[std::size_t(i)] = m_window.caption(DisplayField(i + 1));
}

CoalescedFields::~CoalescedFields()
{
    // The timer's callback holds `this`, so it must not outlive the object.
    if (m_passOnTimer)
        m_reactor.cancelTimer(*m_passOnTimer);
}

int CoalescedFields::indexOf(DisplayField field)
{
    // Hits, numbered 6, gives index 5; a field numbered 7 would give -1.
    const int index = int(field) - 1;
    return index >= 0 && index < FieldCount ? index : -1;
}

QString CoalescedFields::caption(DisplayField field) const
{
    const int index = indexOf(field);
    return index >= 0 ? m_captions[std::size_t(index)] : m_window.caption(field);
}

void CoalescedFields::setCaption(DisplayField field, const QString &text)
{
    const int index = indexOf(field);
    if (index < 0) {
        m_window.setCaption(field, text);
        return;
    }
    m_captions[std::size_t(index)] = text;
    m_changed[std::size_t(index)] = true;
    if (!m_passOnTimer)
        passOnWhenDue();
}

void CoalescedFields::passOnWhenDue()
{
    using namespace std::chrono;
    const auto due = m_lastPassedOn + FrameInterval;
    // Passed on 10 ms ago, the wait is 6 ms; 40 ms ago, it is zero. Rounding up keeps the timer
    // from firing early.
    const auto wait = ceil<milliseconds>(std::max(due - net::Reactor::Clock::now(), net::Reactor::Clock::duration::zero()));
    m_passOnTimer = m_reactor.runAfter(wait, [this] {
        m_passOnTimer.reset();
        passOn();
    });
}

void CoalescedFields::passOn()
{
    if (m_passOnTimer) {
        m_reactor.cancelTimer(*m_passOnTimer);
        m_passOnTimer.reset();
    }
    if (std::none_of(m_changed.begin(), m_changed.end(), [](bool changed) { return changed; }))
        return;
    m_lastPassedOn = net::Reactor::Clock::now();
    for (int i = 0; i < FieldCount; ++i) {
        if (!m_changed[std::size_t(i)])
            continue;
        // Cleared before the call, so a change made while the window takes this caption is marked
        // anew, not lost.
        m_changed[std::size_t(i)] = false;
        m_window.setCaption(DisplayField(i + 1), m_captions[std::size_t(i)]);
    }
}

} // namespace ident
