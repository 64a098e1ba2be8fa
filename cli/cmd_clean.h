#ifndef SELFPATCH_CLI_CMD_CLEAN_H
#define SELFPATCH_CLI_CMD_CLEAN_H

#include <stdio.h>

// selfpatch clean with the output streams given, for tests.
int CleanMain(int argc, char** argv, FILE* out, FILE* err);

#endif
