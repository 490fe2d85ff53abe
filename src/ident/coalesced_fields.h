#pragma once
// Display fields that pass their captions on to the window at most once a
// frame.
//
// Replies can come far faster than a screen shows them, and each sets four
// captions. These fields keep every caption themselves, so a reply reads
// back the latest text at once (the hit count, the user name), and pass
// what changed on to the window they stand for: on the next turn of the
// event loop when the fields were quiet, else no sooner than FrameInterval
// after the last time, with the latest texts only. Once a burst is over
// the window holds exactly the captions it would have held had every
// change been passed on as it came; meanwhile it lags by a frame at most.
//
// The window's own captions are read once, when these fields are made;
// from then on they change only through these fields.

#include "ident/display_fields.h"
#include "net/reactor.h"

#include <array>
#include <chrono>
#include <optional>

namespace ident {

// A frame of a 60 Hz screen.
inline constexpr std::chrono::milliseconds FrameInterval{16};

class CoalescedFields : public DisplayFields {
public:
    CoalescedFields(net::Reactor &reactor, DisplayFields &window);
    ~CoalescedFields() override;
    CoalescedFields(const CoalescedFields &) = delete;
    CoalescedFields &operator=(const CoalescedFields &) = delete;

    QString caption(DisplayField field) const override;
    void setCaption(DisplayField field, const QString &text) override;

    // Passes on at once what is held, as before the window is first shown.
    void passOn();

private:
    static constexpr int FieldCount = 6; // Text1 .. Text6
    // -1 outside the window's fields, which go to the window unheld.
    static int indexOf(DisplayField field);
    void passOnWhenDue();

    net::Reactor &m_reactor;
    DisplayFields &m_window;
    std::array<QString, FieldCount> m_captions;
    std::array<bool, FieldCount> m_changed{};
    std::optional<net::Reactor::TimerId> m_passOnTimer;
    net::Reactor::Clock::time_point m_lastPassedOn{};
};

} // namespace ident
