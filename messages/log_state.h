// The list-box log's state and list, defined in core/ with the session
// that holds them.
#ifndef SELFPATCH_MESSAGES_LOG_STATE_H
#define SELFPATCH_MESSAGES_LOG_STATE_H

#include "core/log_state.h"

#endif
