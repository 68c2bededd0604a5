import QtQuick
import Brenmoralix

// The translucent system backdrop behind a window's content. The desktop offers no behind-window
// blur here, so it is the window background at high opacity; it never dims when the window is
// inactive.
Rectangle {
    required property string material
    required property string blendingMode
    color: KXTheme.withOpacity(KXTheme.windowBackground, 0.96)
}
