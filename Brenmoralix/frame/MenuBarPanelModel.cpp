#include "Brenmoralix/frame/MenuBarPanelModel.h"

#include <QVariantMap>

MenuBarPanelModel::MenuBarPanelModel(QObject* parent) : MenuBarPanelModel(platform::Scheduler::shared(), parent) {}

MenuBarPanelModel::MenuBarPanelModel(platform::Scheduler& scheduler, QObject* parent)
    : PageViewModel(parent), toast_(scheduler) {}

QString MenuBarPanelModel::timeLabel() const {
    if (!hasReading())
        return QStringLiteral("No battery reading");
    return panel::timeLabel({.isCharging = inputs().isCharging,
                             .isAppleRecommendedModeEnabled = inputs().isAppleRecommendedModeEnabled,
                             .timeToFull = inputs().timeToFull,
                             .timeToEmpty = inputs().timeToEmpty,
                             .timeToLimit = inputs().timeToLimit,
                             .isOnMains = inputs().powerSource == QLatin1String("AC")});
}

QString MenuBarPanelModel::trayToolTip() const {
    if (!hasReading())
        return QStringLiteral("Brenmoralix — no battery reading");
    const QString charge = panel::percentLabel(inputs().percentage).replace(QLatin1Char('%'), QStringLiteral(" %"));
    QString doing;
    if (inputs().isCharging)
        doing = QStringLiteral("charging");
    else if (inputs().powerSource != QLatin1String("AC"))
        doing = QStringLiteral("on battery");
    else if (inputs().isAppleRecommendedModeEnabled && inputs().percentage >= inputs().chargeLimit - 1)
        doing = QStringLiteral("held at limit");
    else
        doing = QStringLiteral("not charging");
    return QStringLiteral("%1 — %2").arg(charge, doing);
}

QString MenuBarPanelModel::percentLabel() const {
    return hasReading() ? panel::percentLabel(inputs().percentage) : QStringLiteral("\u2014");
}

QVariantList MenuBarPanelModel::tiles() const {
    QVariantList list;
    panel::Tile thermal = panel::thermalTile(inputs().thermalState);
    if (!inputs().isServiceReachable) {
        thermal.value = QStringLiteral("\u2014");
        thermal.colorRole = QStringLiteral("primary");
    }
    panel::Tile power = panel::powerTile(inputs().powerSource, inputs().acWatts, inputs().batteryWatts);
    if (!hasReading()) {
        power.value = QStringLiteral("\u2014");
        power.sub = QStringLiteral("no reading");
        power.colorRole = QStringLiteral("secondary");
    }
    for (const std::optional<panel::Tile>& shown :
         {std::optional(panel::degradationTile(inputs().degradationRatePerMonth)), std::optional(thermal),
          panel::cyclesTile(inputs().cycleCount), std::optional(power)}) {
        if (!shown)
            continue;
        const panel::Tile& tile = *shown;
        list.append(QVariantMap{{QStringLiteral("icon"), tile.icon},
                                {QStringLiteral("label"), tile.label},
                                {QStringLiteral("value"), tile.value},
                                {QStringLiteral("sub"), tile.sub},
                                {QStringLiteral("colorRole"), tile.colorRole}});
    }
    return list;
}

QString MenuBarPanelModel::serviceNotice() const {
    if (inputs().isServiceReachable)
        return {};
    return QStringLiteral("The Brenmoralix service is not reachable. Changes you make are kept and sent to it when "
                          "it is back.");
}

void MenuBarPanelModel::setChargeLimitFromSlider(double value) {
    const double limit = panel::snapToTick(value, sliderMin(), sliderMax(), sliderStep());
    if (limit == inputs().chargeLimit)
        return;
    inputs_.edit([limit](Inputs& shown) { shown.chargeLimit = limit; });
    emit limitEdited(limit);
}

void MenuBarPanelModel::setAppleRecommendedModeFromSwitch(bool enabled) {
    if (enabled == inputs().isAppleRecommendedModeEnabled)
        return;
    inputs_.edit([enabled](Inputs& shown) { shown.isAppleRecommendedModeEnabled = enabled; });
    emit appleRecommendedModeEdited(enabled);
}

void MenuBarPanelModel::chooseThreshold(double limit) {
    inputs_.edit([limit](Inputs& shown) { shown.chargeLimit = limit; });
    emit limitEdited(limit);
}

QVariantList MenuBarPanelModel::thresholdItems() const {
    QVariantList items;
    for (const panel::ThresholdItem& item : panel::thresholdItems())
        items.append(QVariantMap{{QStringLiteral("title"), item.title}, {QStringLiteral("limit"), item.limit}});
    return items;
}
