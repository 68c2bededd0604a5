#include "BrenmoralixDaemon/control/EnforcementTimer.h"

EnforcementTimer::EnforcementTimer(Links links) : links_(links) {}

void EnforcementTimer::activate() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
}
