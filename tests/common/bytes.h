#pragma once
// Byte strings written as numbers, for data that is not text.

#include <QByteArray>

#include <initializer_list>

namespace tolvane::test {

inline QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (int value : values)
        bytes.append(static_cast<char>(value));
    return bytes;
}

} // namespace tolvane::test
