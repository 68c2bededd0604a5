#include "BrenmoralixDaemon/control/AdaptiveMode.h"

#include "BrenmoralixDaemon/control/MainQueue.h"

AdaptiveMode::AdaptiveMode(Links links) : links_(links) {}

void AdaptiveMode::evaluate() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    links_.charge.applyThresholdLogic();
}
