/*
 * Hands the arguments to daemonMain, whose result becomes the exit status.
 */
#include "BrenmoralixDaemon/service/DaemonMain.h"

int main(int argc, char** argv) {
    return daemonMain(argc, argv);
}
