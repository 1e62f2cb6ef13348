// SPDX-License-Identifier: MIT
#include "lamp-mqtt/bridge.h"

// Hands the command line to bridge::run, whose result becomes the exit status.
int main(int argc, char* argv[])
{
    return bridge::run(argc, argv);
}
