#pragma once
// Display fields kept as plain strings, as the main window starts them,
// with every read and write logged so that a test can see their order.

#include "ident/display_fields.h"

#include <QMap>
#include <QStringList>

namespace tolvane::test {

class StringFields : public ident::DisplayFields {
public:
    explicit StringFields(const QString &userName = QStringLiteral("guest"))
    {
        captions[ident::DisplayField::UserName] = userName;
        captions[ident::DisplayField::Hits] = QStringLiteral("0");
    }
    QString caption(ident::DisplayField field) const override
    {
        log << QStringLiteral("read %1").arg(int(field));
        return captions.value(field);
    }
    void setCaption(ident::DisplayField field, const QString &text) override
    {
        log << QStringLiteral("write %1=%2").arg(int(field)).arg(text);
        captions[field] = text;
    }

    QMap<ident::DisplayField, QString> captions;
    mutable QStringList log;
};

} // namespace tolvane::test
