#include "BrenmoralixDaemon/control/DaemonMain.h"

int main(int argc, char** argv) {
    return daemonMain(argc, argv);
}
