#pragma once
// Sets the default locale for one scope and puts the previous one back.

#include <QLocale>

namespace tolvane::test {

class DefaultLocaleScope {
public:
    explicit DefaultLocaleScope(const QLocale &locale) { QLocale::setDefault(locale); }
    ~DefaultLocaleScope() { QLocale::setDefault(m_saved); }
    DefaultLocaleScope(const DefaultLocaleScope &) = delete;
    DefaultLocaleScope &operator=(const DefaultLocaleScope &) = delete;

private:
    QLocale m_saved;
};

// A locale whose decimal point is '.', for tables written with it.
inline QLocale pointLocale()
{
    return QLocale(QLocale::English, QLocale::UnitedStates);
}

} // namespace tolvane::test
