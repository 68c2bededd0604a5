#pragma once

// The service's entry: builds and starts the service, runs the main loop until SIGTERM (or
// SIGINT), hands the battery back to factory charging and returns the exit status.
// With the one argument `kResetChargingArgument` it only puts the SMC back to factory charging and
// ends: the service manager runs it so after every end of the service.
int daemonMain(int argc, char** argv);

inline constexpr const char* kResetChargingArgument = "--reset-charging";
