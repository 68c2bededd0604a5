/*
 * Builds the components that run charging and ties them to each other and to one shared settings
 * object, settings_. Construction runs in dependency order: the owners of the modes first, then
 * the pass that is given them, with the settings' ingestion last. Two parts that need each other
 * are joined in one of two ways: a lambda that looks the later one up when it is called, or this
 * object's own ChargeRequests side, handed out in place of a charge control not built yet. The
 * lambdas hold this object's address, so it must stay where it was built.
 */
#include "BrenmoralixDaemon/service/ServiceComponents.h"

// settings_ is ready before the body runs, so both steps can hand it out. The collaborators come
// by value and end with the constructor: a component may keep what a field refers to or a copy of
// it, but not a reference to `c` itself.
ServiceComponents::ServiceComponents(Collaborators c, ChargeSettings initialSettings,
                                     SettingsInForce::Follower followSettings)
    : settings_(std::move(initialSettings), std::move(followSettings)) {
    // Every link is named: two of one type (a lambda beside another, one component beside another)
    // cannot trade places and still compile. The owners of the modes come first: the pass's
    // components are given them.
    makeModeOwners(c);
    // Must come second: it dereferences nativeLimit_, sailing_, calibration_ and need_, which are
    // null until makeModeOwners has run. Neither step moves anything out of `c`, so this one finds
    // the collaborators whole.
    makePass(c);
}

// The battery's temperature for the calibration's heat pause; the reading says 0 when the battery
// gives none.
std::optional<double> ServiceComponents::batteryTemperature(const SmartBattery& battery) {
    // Works on the battery it is handed and on no component, so the calibration's lambda can call
    // it without capturing this object. The battery is asked again at each call; nothing is
    // remembered here.
    const auto reading = battery.readBatteryHardware();
    // No reading and a reading of 0 or less both come back as "not known", so the caller never
    // takes a missing sensor for a very cold battery. A reading of 31 is returned as 31; 0 gives
    // nullopt, and so does -4.
    if (!reading || reading->temperature <= 0)
        return std::nullopt;
    return reading->temperature;
}

// The components that own a mode: macOS's own limit, sailing and discharge, the calibration run and
// the calibration need.
void ServiceComponents::makeModeOwners(const Collaborators& c) {
    // The charge control is made last but one, in makePass, yet these components need somewhere to
    // send their requests now. They get this object, which already has its final address.
    ChargeRequests& charge = *this;
    const NativeLimitObserver::Links limitLinks{.scheduler = c.scheduler,
                                                .log = c.log,
                                                .smcQueue = c.smcQueue,
                                                .provider = c.provider,
                                                .settings = settings_,
                                                .preferences = c.preferences,
                                                .systemInfo = c.systemInfo,
                                                .notices = c.notices,
                                                .charge = charge,
                                                .lifetime = c.lifetime,
                                                .processRunner = c.processRunner,
                                                .pmset = c.pmset,
                                                .notifications = c.notifications,
                                                .folderWatch = c.folderWatch,
                                                .consoleUser = c.consoleUser};
    nativeLimit_ = c.standIns.nativeLimitObserver ? c.standIns.nativeLimitObserver(limitLinks)
                                                  : std::make_unique<NativeLimitObserver>(limitLinks);
    // Sailing and calibration need each other. Sailing is built first, so it asks through a lambda
    // that reads calibration_ at the time of the call; calling it before the next statement has
    // finished would go through a null pointer. The battery is captured by reference, so it must
    // outlive sailing_.
    sailing_ = std::make_unique<SailingDischarge>(SailingDischarge::Links{
        .scheduler = c.scheduler,
        .log = c.log,
        .notices = c.notices,
        .charge = charge,
        .smcQueue = c.smcQueue,
        .assertions = c.powerAssertions,
        .systemInfo = c.systemInfo,
        .calibrationRunning = [this] { return isCalibrationUnderway(calibration_->status().phase); },
        .lifetime = c.lifetime,
        .readBattery = [&battery = c.battery] { return battery.readBatteryHardware(); },
        .preferences = &c.preferences});
    // Takes sailing_ directly, since that exists by now, but reaches need_ through a lambda
    // because need_ is built from this component. saveNeedBaseline must therefore not be called
    // while the calibration is still being constructed. The macOS limit and the overrides also go
    // through lambdas, which leaves the calibration with just those three operations of
    // nativeLimit_.
    calibration_ = std::make_unique<CalibrationCycle>(
        CalibrationCycle::Links{.scheduler = c.scheduler,
                                .log = c.log,
                                .preferences = c.preferences,
                                .notices = c.notices,
                                .settings = settings_,
                                .charge = charge,
                                .smcQueue = c.smcQueue,
                                .systemInfo = c.systemInfo,
                                .discharge = *sailing_,
                                .assertions = c.powerAssertions,
                                .lifetime = c.lifetime,
                                .writeMacOSLimit = [this](std::uint8_t limit) { nativeLimit_->writeOwnLimit(limit); },
                                .disableOverrides = [this] { nativeLimit_->disableHardwareOverrides(); },
                                .restoreOverrides = [this] { nativeLimit_->restoreHardwareOverrides(); },
                                .batteryTemperature = [&battery = c.battery] { return batteryTemperature(battery); },
                                .sendProgress = c.calibrationProgress,
                                .saveNeedBaseline = [this] { need_->saveCalibrationNeedBaseline(); }});
    // Last of the four, because it is given the calibration itself. This closes the loop opened by
    // saveNeedBaseline above.
    need_ = std::make_unique<CalibrationNeed>(CalibrationNeed::Links{.scheduler = c.scheduler,
                                                                     .log = c.log,
                                                                     .preferences = c.preferences,
                                                                     .battery = c.battery,
                                                                     .charge = charge,
                                                                     .calibration = *calibration_});
}

// The charge pass and what drives it: adaptive mode, the enforcement tick, travel, the charge
// control itself and the settings' ingestion.
void ServiceComponents::makePass(const Collaborators& c) {
    ChargeRequests& charge = *this;
    // Comes before the enforcement timer, which is given *adaptive_.
    adaptive_ = std::make_unique<AdaptiveMode>(AdaptiveMode::Links{.scheduler = c.scheduler,
                                                                   .log = c.log,
                                                                   .notices = c.notices,
                                                                   .settings = settings_,
                                                                   .charge = charge,
                                                                   .sailing = *sailing_,
                                                                   .calibration = *calibration_,
                                                                   .preferences = c.preferences});
    // The timer and the charge control refer to each other: the control is given *enforcement_, so
    // the timer has to exist first and sends its requests through `charge`.
    enforcement_ = std::make_unique<EnforcementTimer>(EnforcementTimer::Links{.scheduler = c.scheduler,
                                                                              .log = c.log,
                                                                              .smcQueue = c.smcQueue,
                                                                              .settings = settings_,
                                                                              .charge = charge,
                                                                              .adaptive = *adaptive_,
                                                                              .nativeLimit = *nativeLimit_,
                                                                              .history = c.history,
                                                                              .notices = c.notices,
                                                                              .powerDrain = c.powerDrain,
                                                                              .pmset = c.pmset,
                                                                              .lifetime = c.lifetime,
                                                                              .systemInfo = c.systemInfo});
    // Built ahead of the charge control for the same reason as the timer. Both travel_ and the
    // control are given c.travelPlanning.
    travel_ = std::make_unique<TravelAutomation>(TravelAutomation::Links{.scheduler = c.scheduler,
                                                                         .preferences = c.preferences,
                                                                         .planning = c.travelPlanning,
                                                                         .charge = charge,
                                                                         .lifetime = c.lifetime});

    // By now the six components named here exist, so they can be passed directly and no lambda is
    // needed. Adaptive mode is not among them: it is linked to the timer and to the ingestion
    // instead.
    const ChargeControl::Links chargeLinks{.scheduler = c.scheduler,
                                           .log = c.log,
                                           .smcQueue = c.smcQueue,
                                           .preferences = c.preferences,
                                           .systemInfo = c.systemInfo,
                                           .notices = c.notices,
                                           .history = c.history,
                                           .insight = c.insight,
                                           .travelPlanning = c.travelPlanning,
                                           .calendar = c.calendar,
                                           .provider = c.provider,
                                           .settings = settings_,
                                           .nativeLimit = *nativeLimit_,
                                           .sailing = *sailing_,
                                           .calibration = *calibration_,
                                           .calibrationNeed = *need_,
                                           .battery = c.battery,
                                           .enforcement = *enforcement_,
                                           .travel = *travel_,
                                           .publish = c.publish,
                                           .lifetime = c.lifetime};
    charge_ =
        c.standIns.chargeControl ? c.standIns.chargeControl(chargeLinks) : std::make_unique<ChargeControl>(chargeLinks);

    // Built last, as it is given components from both steps. It gets the charge control itself,
    // where the earlier ones got the ChargeRequests side of this object.
    ingestion_ = std::make_unique<SettingsIngestion>(SettingsIngestion::Links{.scheduler = c.scheduler,
                                                                              .log = c.log,
                                                                              .preferences = c.preferences,
                                                                              .systemInfo = c.systemInfo,
                                                                              .notices = c.notices,
                                                                              .calendar = c.calendar,
                                                                              .provider = c.provider,
                                                                              .smcQueue = c.smcQueue,
                                                                              .settings = settings_,
                                                                              .charge = *charge_,
                                                                              .nativeLimit = *nativeLimit_,
                                                                              .sailing = *sailing_,
                                                                              .calibration = *calibration_,
                                                                              .adaptive = *adaptive_,
                                                                              .travel = *travel_,
                                                                              .lifetime = c.lifetime});
}

// Members are destroyed in the reverse of their order in the class, whatever order they were built
// in here. A component's destructor must not call one that has already gone, so reordering the
// members can change what is still alive at the end.
ServiceComponents::~ServiceComponents() = default;
