#pragma once
// Display fields kept as plain strings, as the main window starts them.

#include "ident/display_fields.h"

#include <QMap>

namespace tolvane::test {

class StringFields : public ident::DisplayFields {
public:
    explicit StringFields(const QString &userName = QStringLiteral("guest"))
    {
        m_captions[ident::DisplayField::UserName] = userName;
        m_captions[ident::DisplayField::Hits] = QStringLiteral("0");
    }
    QString caption(ident::DisplayField field) const override { return m_captions.value(field); }
    void setCaption(ident::DisplayField field, const QString &text) override { m_captions[field] = text; }

private:
    QMap<ident::DisplayField, QString> m_captions;
};

} // namespace tolvane::test
