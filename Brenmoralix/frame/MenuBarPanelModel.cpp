/*
 * Works out the texts and tiles of the menu bar panel from one set of inputs. setInputs() stores
 * the new inputs, derive() recalculates only the values whose inputs differ and collects the
 * signals to send, and the signals go out once everything is current. Edits from the panel's
 * controls take the other direction: they are passed to edit() and then announced by a signal
 * carrying the new value.
 */
#include "Brenmoralix/frame/MenuBarPanelModel.h"

#include "core/model/LimitInForce.h"

#include <QVariantMap>

#include <utility>

namespace {

// Whether any of `fields` differs between `before` and `now`; everything differs from no inputs.
template <class... Fields> bool differs(const PanelInputs* before, const PanelInputs& now, Fields... fields) {
    // The null test has to come first: it stops the evaluation before the missing inputs are read.
    return !before || ((before->*fields != now.*fields) || ...);
}

// The names given here are the ones a view reads each tile's values by, so renaming one means
// changing the view too.
QVariantList tileList(const std::vector<panel::Tile>& tiles) {
    QVariantList list;
    list.reserve(qsizetype(tiles.size()));
    for (const panel::Tile& tile : tiles)
        list.append(QVariantMap{{QStringLiteral("icon"), tile.icon},
                                {QStringLiteral("label"), tile.label},
                                {QStringLiteral("value"), tile.value},
                                {QStringLiteral("sub"), tile.sub},
                                {QStringLiteral("colorRole"), tile.colorRole}});
    return list;
}

} // namespace

MenuBarPanelModel::MenuBarPanelModel(QObject* parent) : MenuBarPanelModel(platform::Scheduler::shared(), parent) {}

MenuBarPanelModel::MenuBarPanelModel(platform::Scheduler& scheduler, QObject* parent)
    : PageViewModel(parent), toast_(scheduler) {
    // Passing no earlier inputs makes derive() fill in every value, so the panel has texts before
    // the first setInputs(). The collected signals are dropped, since nothing can be connected
    // during construction.
    Announcements none;
    derive(nullptr, none);
}

void MenuBarPanelModel::setInputs(const Inputs& inputs) {
    checkQueue();
    if (inputs == inputs_)
        return;
    // The new inputs are stored before derive() runs, because it and its helpers read the current
    // ones from inputs_; the old ones are kept for comparison.
    const Inputs before = std::exchange(inputs_, inputs);
    Announcements announce;
    const auto input = [&](auto field, Announce signal) {
        if (before.*field != inputs_.*field)
            announce.append(signal);
    };
    using In = PanelInputs;
    input(&In::hasReading, &MenuBarPanelModel::hasReadingChanged);
    input(&In::percentage, &MenuBarPanelModel::percentageChanged);
    input(&In::isCharging, &MenuBarPanelModel::isChargingChanged);
    input(&In::isAppleRecommendedModeEnabled, &MenuBarPanelModel::isAppleRecommendedModeEnabledChanged);
    input(&In::chargeLimit, &MenuBarPanelModel::chargeLimitChanged);
    input(&In::isServiceReachable, &MenuBarPanelModel::isServiceReachableChanged);
    input(&In::isTemporaryOverrideEnabled, &MenuBarPanelModel::isTemporaryOverrideEnabledChanged);
    derive(&before, announce);
    // Every value is current before the first signal: a view that reads another property while it
    // handles one sees the new inputs throughout.
    for (Announce signal : announce)
        emit(this->*signal)();
    // Sent for every difference in the inputs, even one that alters no derived value and so has no
    // signal of its own.
    emit changed();
}

void MenuBarPanelModel::derive(const Inputs* before, Announcements& announce) {
    // Stores a value and queues its signal only if it really differs, so an input that changes
    // without altering the text on show causes no signal for that text.
    const auto keep = [&announce](auto& shown, auto value, Announce signal) {
        if (shown == value)
            return;
        shown = std::move(value);
        announce.append(signal);
    };
    using In = PanelInputs;
    const Inputs& now = inputs_;
    // Each condition must name every input its calculation reads. One left out would leave the old
    // value showing until a listed input happens to change.
    if (differs(before, now, &In::hasReading, &In::hasBattery, &In::isCharging, &In::isAppleRecommendedModeEnabled,
                &In::timeToFull, &In::timeToEmpty, &In::timeToLimit, &In::powerSource))
        keep(shown_.timeLabel, workOutTimeLabel(), &MenuBarPanelModel::timeLabelChanged);
    if (differs(before, now, &In::hasReading, &In::percentage))
        keep(shown_.percentLabel, hasReading() ? panel::percentLabel(now.percentage) : QStringLiteral("\u2014"),
             &MenuBarPanelModel::percentLabelChanged);
    if (differs(before, now, &In::chargeLimit))
        keep(shown_.limitLabel, panel::limitLabel(now.chargeLimit), &MenuBarPanelModel::limitLabelChanged);
    if (differs(before, now, &In::hasReading, &In::hasBattery, &In::thermalState, &In::hasThermalSensor,
                &In::isServiceReachable, &In::powerSource, &In::acWatts, &In::batteryWatts, &In::isCharging,
                &In::degradationRatePerMonth, &In::cycleCount)) {
        std::vector<panel::Tile> tiles = workOutTiles();
        // Handled without keep() because two members change together: the tiles and the list made
        // from them for the view, which is rebuilt only when a tile differs.
        if (tiles != shown_.tiles) {
            shown_.tiles = std::move(tiles);
            shown_.tileList = tileList(shown_.tiles);
            announce.append(&MenuBarPanelModel::tilesChanged);
        }
    }
    if (differs(before, now, &In::isServiceReachable, &In::settingsSaveFailure, &In::limitInForce, &In::limitRefusal,
                &In::chargeLimit)) {
        // One notice is shown at a time, in order of weight: an unreachable service hides a failed
        // save, and a failed save hides the note about the limit.
        QString notice;
        if (!now.isServiceReachable)
            notice = QStringLiteral("The Brenmoralix service is not reachable. Changes you make are kept and sent to "
                                    "it when it is back.");
        else if (!now.settingsSaveFailure.isEmpty())
            notice = QStringLiteral("The Brenmoralix service could not save your settings (%1). They hold until it "
                                    "restarts and are saved as soon as its disk takes them.")
                         .arg(now.settingsSaveFailure);
        else
            notice = limitInForceNote(now.limitInForce, qRound(now.chargeLimit), now.limitRefusal);
        keep(shown_.serviceNotice, std::move(notice), &MenuBarPanelModel::serviceNoticeChanged);
    }
    if (differs(before, now, &In::isTemporaryOverrideEnabled))
        keep(shown_.quickCharge, panel::quickChargeLook(now.isTemporaryOverrideEnabled),
             &MenuBarPanelModel::quickChargeLookChanged);
    if (differs(before, now, &In::hasReading, &In::hasBattery, &In::percentage, &In::isCharging, &In::powerSource,
                &In::isAppleRecommendedModeEnabled, &In::chargeLimit))
        keep(shown_.trayToolTip, workOutTrayToolTip(), &MenuBarPanelModel::trayToolTipChanged);
}

QString MenuBarPanelModel::workOutTimeLabel() const {
    if (!hasReading())
        return inputs().hasBattery ? QStringLiteral("No battery reading") : QStringLiteral("No battery");
    // Any power source other than "AC" counts as not being on mains.
    return panel::timeLabel({.isCharging = inputs().isCharging,
                             .isAppleRecommendedModeEnabled = inputs().isAppleRecommendedModeEnabled,
                             .timeToFull = inputs().timeToFull,
                             .timeToEmpty = inputs().timeToEmpty,
                             .timeToLimit = inputs().timeToLimit,
                             .isOnMains = inputs().powerSource == QLatin1String("AC")});
}

QString MenuBarPanelModel::workOutTrayToolTip() const {
    if (!hasReading())
        return inputs().hasBattery ? QStringLiteral("Brenmoralix — no battery reading")
                                   : QStringLiteral("Brenmoralix — no battery");
    const QString charge = panel::percentLabel(inputs().percentage).replace(QLatin1Char('%'), QStringLiteral(" %"));
    QString doing;
    // The order decides the wording: charging wins over everything else, and the limit matters
    // only on mains. With the mode on and a limit of 80, 79 reads as held at limit and 78 as not
    // charging; with the mode off it is never called held.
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

std::vector<panel::Tile> MenuBarPanelModel::workOutTiles() const {
    panel::Tile thermal = panel::thermalTile(inputs().thermalState);
    // A missing sensor is tested before the service, since without one there is no value to wait
    // for. When only the service is away, the tile keeps the sub text thermalTile() gave it.
    if (!inputs().hasThermalSensor) {
        thermal.value = QStringLiteral("\u2014");
        thermal.sub = QStringLiteral("no sensor");
        thermal.colorRole = QStringLiteral("secondary");
    } else if (!inputs().isServiceReachable) {
        thermal.value = QStringLiteral("\u2014");
        thermal.colorRole = QStringLiteral("primary");
    }
    panel::Tile power =
        panel::powerTile(inputs().powerSource, inputs().acWatts, inputs().batteryWatts, inputs().isCharging);
    // Overrides what powerTile() made of the inputs, so that no wattage is shown without a battery
    // reading.
    if (!hasReading()) {
        power.value = QStringLiteral("\u2014");
        power.sub = inputs().hasBattery ? QStringLiteral("no reading") : QStringLiteral("no battery");
        power.colorRole = QStringLiteral("secondary");
    }
    // The order here is the order of the tiles: degradation, thermal, cycles if there is a tile
    // for them, and power last. The result therefore has three or four tiles.
    std::vector<panel::Tile> tiles{panel::degradationTile(inputs().degradationRatePerMonth), std::move(thermal)};
    if (std::optional<panel::Tile> cycles = panel::cyclesTile(inputs().cycleCount))
        tiles.push_back(std::move(*cycles));
    tiles.push_back(std::move(power));
    return tiles;
}

void MenuBarPanelModel::setChargeLimitFromSlider(double value) {
    // Snapped before the comparison, so dragging within one step of the slider emits nothing.
    const double limit = panel::snapToTick(value, sliderMin(), sliderMax(), sliderStep());
    if (limit == inputs().chargeLimit)
        return;
    edit([limit](Inputs& shown) { shown.chargeLimit = limit; });
    emit limitEdited(limit);
}

void MenuBarPanelModel::setAppleRecommendedModeFromSwitch(bool enabled) {
    // A switch that reports back the value it was just given stops here and does not start a new
    // edit.
    if (enabled == inputs().isAppleRecommendedModeEnabled)
        return;
    edit([enabled](Inputs& shown) { shown.isAppleRecommendedModeEnabled = enabled; });
    emit appleRecommendedModeEdited(enabled);
}

// Unlike the slider, this takes the limit as given, without snapping, and emits limitEdited even
// if that limit is already set.
void MenuBarPanelModel::chooseThreshold(double limit) {
    edit([limit](Inputs& shown) { shown.chargeLimit = limit; });
    emit limitEdited(limit);
}

// Gives each item as a map of title and limit, so a view can read them without knowing the C++
// type.
QVariantList MenuBarPanelModel::thresholdItems() const {
    QVariantList items;
    for (const panel::ThresholdItem& item : panel::thresholdItems())
        items.append(QVariantMap{{QStringLiteral("title"), item.title}, {QStringLiteral("limit"), item.limit}});
    return items;
}
