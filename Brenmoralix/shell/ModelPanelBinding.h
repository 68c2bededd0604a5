#pragma once

#include "Brenmoralix/frame/MenuBarPanelModel.h"

#include <QObject>

class BatteryModel;

// Keeps the menu-bar panel's view model in step with the application model, and hands the user's
// slider and switch edits back to it. Everything runs on the main thread.
class ModelPanelBinding final : public QObject {
    Q_OBJECT
public:
    ModelPanelBinding(BatteryModel& model, MenuBarPanelModel& panel, QObject* parent = nullptr);
};
