#pragma once

// The service's entry: builds and starts the service, runs the main loop until SIGTERM (or
// SIGINT), hands the battery back to factory charging and returns the exit status.
int daemonMain(int argc, char** argv);
