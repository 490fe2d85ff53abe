#pragma once
// Answering one ident query line (RFC 1413): the pure part, without sockets.
//
// A connection's bytes are collected until the first LF; the text before it,
// less one CR right before the LF, is the query line. Anything after the
// first LF is ignored. Once MaxLineLength characters have come without an
// LF the line is overlong: it gets the error reply, with what was collected
// as its echo, and no display field changes.
//
// The reply echoes the line as read, but holds no CR or LF other than its
// final CR LF, and no field the querier did not get from us: each control
// character of the echo (C0: CR, LF, NUL, tab, ...; DEL; C1: 0x80 .. 0x9F)
// becomes a blank, and a
// line that holds a colon is echoed as the two ports read from it, written
// as the display fields show them, or, in a reply that read no ports,
// up to its first colon. The ports are read from the line itself. When the peer shuts its side down before an LF, the
// line collected so far ends there, as if its LF had come; nothing collected
// is no query.
//
// A well-formed query may be kept from the user's name by a scope: asked
// with the query's port pair before any field changes, it names the user,
// names no one (the NO-USER error reply, which, like every error reply,
// changes no display field and counts no hit), or cannot tell yet: then no
// reply is made and nothing changes, and the query is answered anew once
// the scope can tell.
//
// Under a steady stream of queries, answering allocates nothing: the line,
// the reply and the number captions are written into room kept from one
// query to the next, in room that the caller holds and passes in (the line
// in SpareLines, the reply and the captions in an AnswerRoom). Implicit
// sharing keeps that safe: a text
// someone still holds is never written into, the next one gets fresh room
// instead.

#include "ident/answering_scope.h"
#include "ident/display_fields.h"

#include <QString>
#include <QStringView>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace ident {

inline constexpr int MaxLineLength = 1000;

// A collector's line may be written into room that an ended collector let
// go of (SpareLines), so that collecting allocates nothing once the holder
// of the collectors has held as many lines at once.
class QueryLineCollector {
public:
    enum class Status {
        Incomplete, // no LF yet and below the length limit: wait for more
        Complete,   // a line ended by LF was found; line() holds it
        Overlong,   // MaxLineLength characters without LF; line() holds them
    };

    // Adds one arrival (one character per byte). Once the status is
    // Complete or Overlong, further arrivals are ignored.
    Status append(QStringView arrival);
    // No more will arrive: a partial line is Complete as if its LF had come;
    // an empty one stays Incomplete.
    Status endOfInput();
    // Starts again with an empty line, in the same room unless a copy of the
    // line still shares it.
    void restart();

    Status status() const { return m_status; }
    // The line: valid once the status is Complete or Overlong. An overlong
    // line loses a CR at its end.
    const QString &line() const { return m_line; }

private:
    friend class SpareLines;

    QString m_line;
    Status m_status = Status::Incomplete;
};

// The room of ended collectors' lines, for the collectors to come; whoever
// holds the collectors (the slot table) keeps one. Bounded: it holds at
// most MostSpareLines lines of up to MaxLineLength characters.
class SpareLines {
public:
    static constexpr std::size_t MostSpareLines = 256;

    // Takes the room of a collector that has ended; a line that a copy
    // still shares stays with that copy.
    void keep(QueryLineCollector &ended);
    // Gives a collector that holds no room yet some that was kept, if any.
    void lend(QueryLineCollector &fresh);

private:
    std::vector<QString> m_lines;
};

inline constexpr QStringView SuccessWords = u" : USERID : WIN95 : ";
inline constexpr QStringView ErrorWords = u" : ERROR : INVALID-PORT";
// RFC 1413: the port pair is not in use by an identifiable entity.
inline constexpr QStringView NoUserWords = u" : ERROR : NO-USER";
inline constexpr QStringView LineEnd = u"\r\n";

// RFC 1413 allows a user id of at most 512 octets; the logon lookup cuts the
// name to that before it reaches UserName.
inline constexpr int MaxUserIdLength = 512;
// The longest reply there can be: a socket send of it is never cut short.
inline constexpr int MaxReplyLength =
    MaxLineLength + int(std::max({SuccessWords.size(), ErrorWords.size(), NoUserWords.size()})) + MaxUserIdLength
    + int(LineEnd.size());

// Two texts a field's caption is written into by turns: a caption reuses
// the room of the one before last, which its field has let go of by then
// (a field keeps each caption until the next replaces it); a text the
// window still shows is left to it.
class CaptionRoom {
public:
    const QString &write(QStringView caption);

private:
    QString m_texts[2];
    int m_next = 0;
};

// The room that answering writes into, kept from one answer to the next by
// whoever answers (the service holds one): the reply, and the captions of
// the three number fields.
struct AnswerRoom {
    QString reply;
    CaptionRoom ourPort;
    CaptionRoom theirPort;
    CaptionRoom hits;
};

// The scope's verdict, given the ports the query names (ours, then theirs).
// Empty: every querier may have the name.
using NameScope = std::function<ScopeVerdict(double ourPort, double theirPort)>;

// Answers one query line: reads the port pair, asks the scope, and for an
// accepted query updates OurPort, TheirPort, FromAddress ("Coming Soon") and
// Hits in that order and reads UserName. Returns the whole reply, CR LF
// included; none when the scope said Later. The reply and the captions are
// written into `room`, and the reply shares it: holding the reply costs
// the next answer in that room an allocation.
std::optional<QString> answerQuery(const QString &line, DisplayFields &fields, AnswerRoom &room,
                                   const NameScope &mayName = {});

// The reply to a collected line: a complete line is answered by answerQuery;
// an overlong one gets the error reply and changes no field.
// Precondition: the collector's status is not Incomplete.
std::optional<QString> answerCollectedLine(const QueryLineCollector &collector, DisplayFields &fields,
                                           AnswerRoom &room, const NameScope &mayName = {});

} // namespace ident
