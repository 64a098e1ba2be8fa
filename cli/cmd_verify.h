// selfpatch verify: whether a patch is whole, as the applier will find it.
#ifndef SELFPATCH_CLI_CMD_VERIFY_H
#define SELFPATCH_CLI_CMD_VERIFY_H

#include <stdio.h>

enum {
  // The patch carries no digest (made before patches had one, or by another
  // maker): nothing says whether it is whole. Past the message codes.
  kVerifyNoDigest = 42,
};

// CmdVerify with its output streams named, so tests can capture them.
int VerifyMain(int argc, char** argv, FILE* out, FILE* err);

#endif
