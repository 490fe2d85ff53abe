#pragma once
// The status row's verdict: a few words that read at a glance, and the
// colour of what they say.
//
// The verdict comes from values, never from the status text: the router's
// answer as it gives it (router/reachability.h), family by family, and
// whom the service answers. Each state, the router's and the scope's, has
// one entry in one table (router_row.cpp), reached through a switch that
// names every state: a new state does not build until it has its words and
// its colour kind. A verdict is those sentences, joined; the last query
// from outside goes after them where there is room.
//
// A family the router has nothing to map for (no global IPv6 address) is
// left out, and so is the router's word after the exit: the window is gone
// by then, and the full status says it.
//
// Each sentence has a brief form as well, for a row too narrow for the
// whole: each family's verdict and the time it is asked again, the words
// around them dropped.

#include "app/colours.h"
#include "ident/answering_scope.h"
#include "router/reachability.h"

#include <QString>

#include <optional>

namespace app {

// Whom the service answers, as it tells it.
using AnsweringScope = ident::AnsweringScope;

// What a verdict is made of; a part nobody has given yet is absent.
struct RowState {
    std::optional<router::Reachability> reachability;
    std::optional<AnsweringScope> scope;

    bool operator==(const RowState &other) const
    {
        return reachability == other.reachability && scope == other.scope;
    }
};

enum class VerdictColour { Reachable, Trying, NotReachable };

struct Verdict {
    QString sentences;        // the verdict proper
    QString brief;            // the same, each sentence in its brief form
    QString scopeSentence;    // whom the service answers, where the verdict says it; else empty
    QString outsideQuery;     // "Last outside query 10:38 from 203.0.113.5", or empty
    QString outsideQueryTime; // "Last outside query 10:38", or empty
    VerdictColour colour = VerdictColour::Trying;
};

// The verdict for a state; one with neither part reads "Asking the router".
Verdict verdictFor(const RowState &state);

// The field colour (colours.h) a verdict is shown in.
colours::Stored colourOf(VerdictColour colour);

} // namespace app
