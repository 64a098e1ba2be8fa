// How an apply run hears that the user wants it stopped: the guard is the
// platform's (platform/interrupts.h, one procedure per system).
#ifndef SELFPATCH_CLI_INTERRUPTS_H
#define SELFPATCH_CLI_INTERRUPTS_H

#include "platform/interrupts.h"

#endif
