#include "Brenmoralix/frame/MenuBarPanelModel.h"

#include <QVariantMap>

MenuBarPanelModel::MenuBarPanelModel(QObject* parent) : QObject(parent) {}

void MenuBarPanelModel::setInputs(const Inputs& inputs) {
    if (inputs == inputs_)
        return;
    inputs_ = inputs;
    emit changed();
}

QString MenuBarPanelModel::timeLabel() const {
    return panel::timeLabel({.isCharging = inputs_.isCharging,
                             .isAppleRecommendedModeEnabled = inputs_.isAppleRecommendedModeEnabled,
                             .timeToFull = inputs_.timeToFull,
                             .timeToEmpty = inputs_.timeToEmpty,
                             .timeToLimit = inputs_.timeToLimit});
}

QVariantList MenuBarPanelModel::tiles() const {
    QVariantList list;
    for (const panel::Tile& tile :
         {panel::degradationTile(inputs_.degradationRatePerMonth), panel::thermalTile(inputs_.thermalState),
          panel::cyclesTile(), panel::powerTile(inputs_.powerSource, inputs_.acWatts, inputs_.batteryWatts)}) {
        list.append(QVariantMap{{QStringLiteral("icon"), tile.icon},
                                {QStringLiteral("label"), tile.label},
                                {QStringLiteral("value"), tile.value},
                                {QStringLiteral("sub"), tile.sub},
                                {QStringLiteral("colorRole"), tile.colorRole}});
    }
    return list;
}

void MenuBarPanelModel::setChargeLimitFromSlider(double value) {
    const double limit = panel::snapToTick(value, sliderMin(), sliderMax(), sliderStep());
    if (limit == inputs_.chargeLimit)
        return;
    inputs_.chargeLimit = limit;
    emit changed();
    emit limitEdited(limit);
}

void MenuBarPanelModel::setAppleRecommendedModeFromSwitch(bool enabled) {
    if (enabled == inputs_.isAppleRecommendedModeEnabled)
        return;
    inputs_.isAppleRecommendedModeEnabled = enabled;
    emit changed();
    emit appleRecommendedModeEdited(enabled);
}
