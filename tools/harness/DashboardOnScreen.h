#pragma once

#include "tools/harness/DesktopSession.h"

#include <QImage>
#include <QPoint>

// The application's dashboard as the desktop tests and benchmarks find it on an X server of their
// own: its window among the application's, and where its layout at its opening size (1100×720) puts
// what they click. The harness has no accessibility tree; what the page shows is read from pixels.
namespace harness::dashboard {

// The sidebar's ecosystem row.
inline constexpr QPoint kEcosystemEntry{112, 228};
// The sidebar's settings row ("Thresholds"), the first of its third section.
inline constexpr QPoint kSettingsEntry{112, 496};
// The sign-in button at the top of the ecosystem page's account block.
inline constexpr QPoint kSignInButton{420, 79};

// The dashboard window, photographed into `picture`; 0 until it shows. Every window of the
// application carries the product's name; the dashboard is the wide one, once it has drawn.
unsigned long window(const XServer& x, QImage* picture = nullptr);
// Whether `picture` shows the ecosystem page with its sign-in button: a wide bar of the accent colour.
bool showsSignInButton(const QImage& picture);

} // namespace harness::dashboard
