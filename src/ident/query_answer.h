#pragma once
// Answering one ident query line (RFC 1413): the pure part, without sockets.
//
// A connection's bytes are collected until the first LF; the text before it,
// less one CR right before the LF, is the query line and also the echo of
// the reply. Anything after the first LF is ignored. A line that reaches
// MaxLineLength characters without an LF is answered as it stands.

#include "display_fields.h"

#include <QString>
#include <QStringView>

namespace ident {

inline constexpr int MaxLineLength = 1000;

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

    Status status() const { return m_status; }
    // The echo text: valid once the status is Complete or Overlong.
    const QString &line() const { return m_line; }

private:
    QString m_line;
    Status m_status = Status::Incomplete;
};

inline const QString SuccessWords = QStringLiteral(" : USERID : WIN95 : ");
inline const QString ErrorWords = QStringLiteral(" : ERROR : INVALID-PORT");

// Answers one query line: reads the port pair, and for an accepted query
// updates OurPort, TheirPort, FromAddress ("Coming Soon") and Hits in that
// order and reads UserName. Returns the whole reply, CR LF included.
QString AnswerQuery(const QString &echo, DisplayFields &fields);

} // namespace ident
