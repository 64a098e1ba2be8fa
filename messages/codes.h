// Message codes: the result type of every operation of the applier,
// defined in core/ with the session whose operations return them.
#ifndef SELFPATCH_MESSAGES_CODES_H
#define SELFPATCH_MESSAGES_CODES_H

#include "core/msg_code.h"

#endif
