#include "inpout32.h"
// Placeholder until the backends land: writes nothing.
void Out32(short, short) {}
