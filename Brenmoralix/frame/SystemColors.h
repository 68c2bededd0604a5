#pragma once

#include <QColor>

// The system's standard named colours as the view models name them (sidebar entries, profile rows,
// the toast's warning symbol): one place, so that a page's "orange" is the same orange everywhere.
namespace systemColors {

inline QColor red() {
    return QColor(255, 59, 48);
}
inline QColor orange() {
    return QColor(255, 149, 0);
}
inline QColor yellow() {
    return QColor(255, 204, 0);
}
inline QColor green() {
    return QColor(52, 199, 89);
}
inline QColor teal() {
    return QColor(48, 176, 199);
}
inline QColor cyan() {
    return QColor(50, 173, 230);
}
inline QColor blue() {
    return QColor(0, 122, 255);
}
inline QColor purple() {
    return QColor(175, 82, 222);
}

} // namespace systemColors
