#pragma once

#include "core/model/ModelProperties.h"

#include <QObject>

// What the model's local notices and the simulation keep for the views. The notices' own logic is a
// collaborator of the model (ModelNotices); the model runs its mode change after every write of
// the simulation switch. Main thread only.
class NoticeState final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The demonstration mode that steps the shown charge by itself.
    BRX_OBSERVABLE(bool, isSimulationModeEnabled, IsSimulationModeEnabled, false)
};
