/*
 * Builds the charge-control components and wires them to one another. Each takes references to the
 * shared settings, the collaborators it needs and components built before it, so the order of the
 * statements is the order of dependency. Where two components need each other, the earlier one
 * gets a callback that looks the later one up only when called.
 */
#include "BrenmoralixDaemon/control/ServiceComponents.h"

ServiceComponents::ServiceComponents(Collaborators c, ChargeSettings initialSettings,
                                     SettingsInForce::Follower followSettings)
    : settings_(std::move(initialSettings), std::move(followSettings)) {
    // Components receive this object while it is still being built, so they may keep the reference
    // but must not send requests through it from their constructors.
    ChargeRequests& charge = *this;

    const NativeLimitObserver::Links limitLinks{
        c.scheduler, c.log,      c.smcQueue,      c.provider, settings_,       c.preferences, c.systemInfo, c.notices,
        charge,      c.lifetime, c.processRunner, c.pmset,    c.notifications, c.folderWatch, c.consoleUser};
    nativeLimit_ = c.standIns.nativeLimitObserver ? c.standIns.nativeLimitObserver(limitLinks)
                                                  : std::make_unique<NativeLimitObserver>(limitLinks);
    // The calibration callback captures `this` because calibration_ is still null here; it must
    // not run before the next statement has finished.
    sailing_ = std::make_unique<SailingDischarge>(
        SailingDischarge::Links{c.scheduler, c.log, c.notices, charge, c.smcQueue, c.powerAssertions, c.systemInfo,
                                [this] { return isCalibrationUnderway(calibration_->status().phase); }, c.lifetime,
                                [&battery = c.battery] { return battery.readBatteryHardware(); }, &c.preferences});
    calibration_ = std::make_unique<CalibrationCycle>(CalibrationCycle::Links{
        c.scheduler, c.log, c.preferences, c.notices, settings_, charge, c.smcQueue, c.systemInfo, *sailing_,
        c.powerAssertions, c.lifetime, [this](std::uint8_t limit) { nativeLimit_->writeOwnLimit(limit); },
        [this] { nativeLimit_->disableHardwareOverrides(); }, [this] { nativeLimit_->restoreHardwareOverrides(); },
        [&battery = c.battery]() -> std::optional<double> {
            // An unreadable battery and a figure of zero or less both end as no temperature: 31.5
            // is passed on, 0 becomes nullopt.
            const auto reading = battery.readBatteryHardware();
            // The reading says 0 when the battery gives no temperature.
            if (!reading || reading->temperature <= 0)
                return std::nullopt;
            return reading->temperature;
        },
        c.calibrationProgress, [this] { need_->saveCalibrationNeedBaseline(); }});
    // Closes a circle: this component holds a reference to the calibration, which reaches back
    // through its callback to save the baseline.
    need_ = std::make_unique<CalibrationNeed>(
        CalibrationNeed::Links{c.scheduler, c.log, c.preferences, c.battery, charge, *calibration_});
    adaptive_ = std::make_unique<AdaptiveMode>(
        AdaptiveMode::Links{c.scheduler, c.log, c.notices, settings_, charge, *sailing_, *calibration_, c.preferences});
    enforcement_ = std::make_unique<EnforcementTimer>(
        EnforcementTimer::Links{c.scheduler, c.log, c.smcQueue, settings_, charge, *adaptive_, *nativeLimit_, c.history,
                                c.notices, c.powerDrain, c.pmset, c.lifetime, c.systemInfo});
    travel_ = std::make_unique<TravelAutomation>(
        TravelAutomation::Links{c.scheduler, c.preferences, c.travelPlanning, charge, c.lifetime});

    const ChargeControl::Links chargeLinks{
        c.scheduler,      c.log,         c.smcQueue, c.preferences, c.systemInfo,  c.notices, c.history,     c.insight,
        c.travelPlanning, c.calendar,    c.provider, settings_,     *nativeLimit_, *sailing_, *calibration_, *need_,
        c.battery,        *enforcement_, *travel_,   c.publish,     c.lifetime};
    charge_ =
        c.standIns.chargeControl ? c.standIns.chargeControl(chargeLinks) : std::make_unique<ChargeControl>(chargeLinks);

    // Comes last because it dereferences charge_ and four other components built above.
    ingestion_ = std::make_unique<SettingsIngestion>(SettingsIngestion::Links{
        c.scheduler, c.log, c.preferences, c.systemInfo, c.notices, c.calendar, c.provider, c.smcQueue, settings_,
        *charge_, *nativeLimit_, *sailing_, *calibration_, *adaptive_, *travel_, c.lifetime});
}

ServiceComponents::~ServiceComponents() = default;
