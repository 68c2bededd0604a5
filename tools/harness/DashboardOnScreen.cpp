/*
 * Finds the dashboard among the application's windows by width and drawn content, and recognises
 * the sign-in button from the colour of one pixel.
 */
#include "tools/harness/DashboardOnScreen.h"

#include <QColor>
#include <QString>

namespace harness::dashboard {

unsigned long window(const XServer& x, QImage* picture) {
    for (unsigned long shown : x.viewableWindows(QStringLiteral("Brenmoralix"))) {
        const QImage grabbed = x.grab(shown);
        if (grabbed.width() >= 1000 && x.hasDrawn(shown)) {
            if (picture)
                *picture = grabbed;
            return shown;
        }
    }
    return 0;
}

bool showsSignInButton(const QImage& picture) {
    if (picture.isNull())
        return false;
    const QColor colour = picture.pixelColor(kSignInButton);
    // All three bounds must hold: (30, 120, 240) passes, while white fails on red.
    return colour.blue() > 200 && colour.red() < 90 && colour.green() < 170;
}

} // namespace harness::dashboard
