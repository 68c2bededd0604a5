#pragma once

// The service's entry: runs the main loop until SIGTERM or SIGINT, then returns the exit status.
int daemonMain(int argc, char** argv);
