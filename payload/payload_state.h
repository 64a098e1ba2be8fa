// The payload model's state and layout, defined in core/ with the
// session that holds it.
#ifndef SELFPATCH_PAYLOAD_PAYLOAD_STATE_H
#define SELFPATCH_PAYLOAD_PAYLOAD_STATE_H

#include "core/payload_state.h"

#endif
