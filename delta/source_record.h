// The 32-byte source record, defined in core/ with the payload state that
// holds it.
#ifndef SELFPATCH_DELTA_SOURCE_RECORD_H
#define SELFPATCH_DELTA_SOURCE_RECORD_H

#include "core/source_record.h"

#endif
