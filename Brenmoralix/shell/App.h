#pragma once

// The application's entry: shows the dashboard and runs until the user quits or the process is
// asked to stop (SIGTERM, SIGINT). Returns the exit status.
int appMain(int argc, char** argv);
