// Until the overlay table reads Windows disks: check is not in selfpatch.exe yet.
#include <stdio.h>

#include "cli/commands.h"

int CmdCheck(int, char**) {
  fprintf(stderr, "selfpatch check: not available in this build yet\n");
  return 2;
}
