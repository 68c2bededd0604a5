/*
 * Hands the command line to controlToolMain and returns its exit code.
 */
#include "Brenmoralix/shell/ControlTool.h"

int main(int argc, char** argv) {
    return controlToolMain(argc, argv);
}
