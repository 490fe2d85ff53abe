#pragma once
// Colours are written as stored, &H00BBGGRR&: red in the
// lowest byte, green in the next, blue in the third. The windows' colours
// are kept in that form so that they read as they were chosen.

#include <QColor>

#include <cstdint>

namespace app::colours {

using Stored = std::uint32_t;

inline constexpr Stored Blue = 0x00C00000; // 0, 0, 192
inline constexpr Stored White = 0x00FFFFFF;
inline constexpr Stored Green = 0x0000FF00;
inline constexpr Stored Cyan = 0x00FFFF00;   // 0, 255, 255
inline constexpr Stored Red = 0x000000FF;    // 255, 0, 0
inline constexpr Stored Yellow = 0x0000FFFF; // 255, 255, 0

inline QColor fromStored(Stored bbggrr)
{
    return QColor(int(bbggrr & 0xFF), int((bbggrr >> 8) & 0xFF), int((bbggrr >> 16) & 0xFF));
}

} // namespace app::colours
