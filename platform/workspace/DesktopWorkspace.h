#pragma once

#include "platform/workspace/Workspace.h"

namespace platform::workspace {

// The desktop's own handlers (xdg-open and the like, through Qt). Linux desktops have no pane for
// login items or a privacy database: those ask nothing of the user here.
class DesktopWorkspace final : public Workspace {
public:
    bool openUrl(const QUrl& url) override;
    bool openSettings(SettingsPane pane) override;
};

} // namespace platform::workspace
