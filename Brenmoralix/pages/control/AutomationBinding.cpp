#include "Brenmoralix/pages/control/AutomationBinding.h"

#include "Brenmoralix/pages/control/AutomationPageModel.h"

#include "core/model/AppleSiliconMac.h"
#include "core/model/BatteryModel.h"

AutomationBinding::AutomationBinding(BatteryModel& model, AutomationPageModel& page, QObject* parent)
    : QObject(parent) {
    ModelSettings* settings = model.settings();
    ServiceState* service = model.service();
    BatteryLiveState* live = model.live();
    ModelCommands* commands = model.commands();
    CalendarContextManager* calendar = model.calendar();
    using In = AutomationInputs;
    auto* inputs =
        new InputsBinding(page,
                          {
                              {&In::smartContext, BRX_PROPERTY_OF(settings, isSmartContextEnabled)},
                              {&In::calibrationIdle, service,
                               [](const ServiceState& s) { return s.calibrationPhase() == CalibrationPhase::idle; },
                               &ServiceState::calibrationPhaseChanged},
                              {&In::calendarAccessGranted, BRX_PROPERTY_OF(calendar, calendarAccessGranted)},
                              {&In::activeCalendarRule, BRX_PROPERTY_OF(calendar, activeCalendarRule)},
                              {&In::appleSilicon, live, [](const BatteryLiveState&) { return isAppleSiliconMac(); }},
                              {&In::percentage, BRX_PROPERTY_OF(live, percentage)},
                              {&In::dischargeActive, BRX_PROPERTY_OF(service, isDischargeActive)},
                              {&In::dischargeTarget, BRX_PROPERTY_OF(service, dischargeTarget)},
                              {&In::cancelError, BRX_PROPERTY_OF(commands, cancelError)},
                          },
                          this);
    // The page keeps the charge at which it saw a discharge begin, where its progress bar starts: it
    // takes each discharge's beginning and end as they happen, on screen or not (the service's every
    // push announces the flag, changed or not).
    connect(service, &ServiceState::isDischargeActiveChanged, inputs, [inputs, service, &page] {
        if (service->isDischargeActive() != page.inputs().dischargeActive)
            inputs->catchUp();
    });

    page.settings()->bind(*settings);
    // Turning travel detection on asks for the calendar when the user has not yet been asked: the
    // status line then follows the answer instead of asking the user for a second switch.
    connect(&page, &AutomationPageModel::smartContextEdited, settings, [settings, calendar](bool on) {
        settings->setIsSmartContextEnabled(on);
        if (on && calendar->authorizationStatus() == platform::calendar::AuthorizationStatus::notDetermined)
            calendar->requestAccess();
    });
    connect(&page, &AutomationPageModel::dischargeRequested, commands, &ModelCommands::startDischarge);
    connect(&page, &AutomationPageModel::cancelDischargeRequested, commands, &ModelCommands::cancelDischarge);
}
