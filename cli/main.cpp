// selfpatch: the command table, the help texts and the options every
// command shares (--lang, --help, --version).
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/output.h"
#include "platform/tool_os.h"

#ifndef SELFPATCH_VERSION
// A build can define SELFPATCH_VERSION; without it `selfpatch --version` prints "selfpatch
// unknown".
#define SELFPATCH_VERSION "unknown"
#endif

namespace {

// One row of the dispatch table. Run finds a row by name and calls run with only the words after
// the command name, so argv[0] is the command's first argument, not its name. That array has no
// null after the last word, so run must go by argc. Whatever run returns becomes the process's
// exit status.
struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* summary;  // one line for the overview
  const char* help;     // what `selfpatch help NAME` prints
};

// The order here is the order of the overview's command list. Find takes the first row whose name
// matches, so names must be distinct. A row named "help" would never be reached, because Run
// handles "help" before it calls Find. The help texts are printed verbatim, both by `selfpatch
// help NAME` and by -h or --help given after the command.
const Command kCommands[] = {
    {"make", CmdMake, "make a patch from old and new folders",
     "usage: selfpatch make --old DIR [--old DIR ...] --new DIR -o OUT [options]\n"
     "\n"
     "Writes a patch that turns any of the --old folders (oldest first) into\n"
     "the --new folder: per changed file a chain of deltas through the\n"
     "versions, new files whole, files gone from --new removed.\n"
     "\n"
     "  --old DIR            a known old version; repeat for several, oldest first\n"
     "  --new DIR            the version the patch brings\n"
     "  -o, --output OUT     the patch file to write (never one of the inputs)\n"
     "  --stub [FILE]        the Windows applier to put in front of the container\n"
     "                       (without FILE: patch-stub.exe beside selfpatch);\n"
     "                       without it OUT is the container alone\n"
     "  --elevate            the applier asks for administrator rights when it\n"
     "                       starts (Windows Vista and later); default: it runs\n"
     "                       with the rights of whoever starts it\n"
     "  --backup NAME        backup folder name (default BACKUP)\n"
     "  --notice FILE        notice text (UTF-8), shown by the Info button\n"
     "  --description FILE   description text (UTF-8), shown beside the log\n"
     "  --manifest FILE      groups, flags, CRC holes, stamps, registry scripts\n"
     "  --stored             keep the payload uncompressed\n"
     "  --level N            deflate level 0..9 (default 9)\n"
     "  --zopfli             deflate with zopfli: smallest, slowest\n"
     "  --classic-format     the original container format alone: deflate,\n"
     "                       never LZMA, no source spanning several files\n"
     "                       (default: LZMA too, the smaller kept; spans\n"
     "                       where they make an entry smaller)\n"
     "  --parse-rounds N     level 9: rounds of the shortest-path parse (0..15,\n"
     "                       default 2; 0 the lazy parse only)\n"
     "  --jobs N             files encoded at once (default: one per processor)\n"
     "  --memory LIMIT       memory for the files in flight (bytes, or K/M/G;\n"
     "                       default 96M per job)\n"
     "  --quiet              no progress and no summary\n"
     "\n"
     "Exit status: 0 written; 1 an input is unusable (the reason on stderr);\n"
     "2 usage error; 70 internal error (a delta failed its own check).\n"},
    {"info", CmdInfo, "describe a patch: texts, groups, entries, totals",
     "usage: selfpatch info PATCH [--json | --breakdown]\n"
     "\n"
     "Loads the container at the end of PATCH as the applier does and lists\n"
     "its texts, target groups, entries, sources and totals.\n"
     "\n"
     "  --json        the same facts as one JSON object\n"
     "  --breakdown   where the payload's bytes go instead: entry headers and\n"
     "                names, delta control, changed, inserted and new-file\n"
     "                bytes, raw and each compressed by itself\n"
     "\n"
     "Exit status: 0 described; 14, 15 or 16 the patch cannot be loaded\n"
     "(see `selfpatch help status`); 2 usage error.\n"},
    {"check", CmdCheck, "dry run: what apply would do, changing nothing",
     "usage: selfpatch check PATCH [FOLDER] [--registry FILE.reg] [--json]\n"
     "\n"
     "For every entry of the patch, what an apply run on FOLDER (default: the\n"
     "current folder) would find and do: the real run over a view of the\n"
     "disk that keeps every change to itself. Nothing is changed; a registry\n"
     "file is only read.\n"
     "\n"
     "  --json   the verdict, the log and each entry's outcome as one JSON object\n"
     "\n"
     "Exit status: 0 the patch would apply; otherwise the message code the\n"
     "run would end with (see `selfpatch help status`); 2 usage error.\n"},
    {"apply", CmdApply, "apply a patch to a folder",
     "usage: selfpatch apply PATCH [FOLDER] [--registry FILE.reg] [--json]\n"
     "\n"
     "Runs the patch's transaction on FOLDER (default: the current folder) as\n"
     "the Windows program does: verify, rebuild into a staging folder\n"
     "PATCHn.TMP, move old files into the backup folder and new ones into\n"
     "place; any failure moves everything back. Progress goes to stdout,\n"
     "failures, warnings and the system's cause of a failure to stderr.\n"
     "\n"
     "  --registry FILE.reg  the registry the patch reads and writes (REGEDIT4);\n"
     "                       written back after the run. Without it: empty.\n"
     "                       Linux only: on Windows the patch uses the system's\n"
     "                       registry.\n"
     "  --json               the log and each entry's outcome as one JSON object\n"
     "                       on stdout (the cause line stays on stderr)\n"
     "  --yes                Windows: answer Yes to the restart question, so the\n"
     "                       system restarts when files in use are to be replaced\n"
     "                       at the next start; Linux has none, it changes nothing\n"
     "\n"
     "SIGINT (Ctrl-C), SIGTERM and SIGHUP cancel the run (on Windows Ctrl-C,\n"
     "Ctrl-Break and closing the console): it stops at the next safe point,\n"
     "undoes every change and exits 13. A second signal stops at once (never\n"
     "between the two moves of one file); applying again then finishes the\n"
     "patch, and `selfpatch clean` removes what staging left.\n"
     "\n"
     "Windows replaces a file in use when it next starts: the run then exits\n"
     "7 or 10, and the patch is complete after the restart. Until then no run\n"
     "starts on FOLDER (7, nothing changed): the restart would undo it.\n"
     "\n"
     "Exit status: 0 applied; otherwise the message code of the failure (see\n"
     "`selfpatch help status`); 2 usage error or another run holds FOLDER;\n"
     "killed by the second signal: the shell's 128 + signal (130, 143), on\n"
     "Windows STATUS_CONTROL_C_EXIT (0xC000013A).\n"},
    {"clean", CmdClean, "list or remove staging folders left by interrupted runs",
     "usage: selfpatch clean [FOLDER] [--remove]\n"
     "\n"
     "Lists the staging folders (PATCHn.TMP) in FOLDER (default: the current\n"
     "folder) that interrupted runs left, with their size. With --remove they\n"
     "are deleted, except while an apply run is working on FOLDER and except\n"
     "a folder from which moves are still scheduled for the next Windows\n"
     "restart (the pending renames and WININIT.INI are read; on Linux Wine's).\n"
     "\n"
     "Exit status: 0 nothing left (or everything removed); 1 staging folders\n"
     "remain; 2 usage error, or FOLDER is busy or unreadable.\n"},
    {"verify", CmdVerify, "tell whether a patch is whole (its SHA-256)",
     "usage: selfpatch verify PATCH\n"
     "\n"
     "Finds the container as the applier does (before the signature, if the\n"
     "patch is signed) and checks the SHA-256 that make wrote into it,\n"
     "without inflating anything. The Windows program and info, check and\n"
     "apply make the same check and refuse a damaged patch. The signature\n"
     "itself is osslsigncode's to check (osslsigncode verify).\n"
     "\n"
     "Exit status: 0 whole; 16 damaged or not a patch, 15 cannot be opened;\n"
     "42 made without a digest, so its data cannot be checked (it may be\n"
     "damaged); 2 usage error.\n"},
};

// One text serves two places: `selfpatch help status` prints it alone, and the overview prints it
// after the command list, so a change here shows in both.
const char kStatusHelp[] =
    "Exit status of selfpatch apply and check (check predicts apply's):\n"
    "  0   success: the patch is applied (or would be)\n"
    "  1   the patch is broken: a read of its payload failed\n"
    "  2   usage error, or the command could not start (missing folder,\n"
    "      unreadable registry file, FOLDER busy with another run)\n"
    "  3   a file to be patched is there but cannot be read\n"
    "  7, 10  (Windows) files in use: the remaining moves are scheduled for\n"
    "      the next start of Windows, which completes the patch\n"
    "  7   also: moves scheduled for the next start of Windows (an earlier\n"
    "      run's; on Linux Wine's) still reach into FOLDER: nothing changed,\n"
    "      restart first\n"
    "  8   a file could not be moved aside or replaced (rights, a backup in\n"
    "      the way); everything was moved back\n"
    "  11  the staging folder PATCHn.TMP could not be created\n"
    "  12  a rebuilt file has the wrong size or checksum\n"
    "  13  cancelled (SIGINT, SIGTERM, SIGHUP): every change was undone\n"
    "  14  the patch file holds no patch texts\n"
    "  15  the patch file cannot be opened\n"
    "  16  the file is not a patch, or its container cannot be read\n"
    "  33  no known old version of a required file was found\n"
    "  37  the payload is malformed, or a new file could not be moved into\n"
    "      place (the cause line says why); everything was moved back\n"
    "  38  a write failed: the disk is full\n"
    "  39  a temporary file could not be made or filled\n"
    "  40  the registry value naming the target folder is missing\n"
    "  41  a registry key or value could not be written\n"
    "  43  a file of 4 GiB or more cannot be made on the FAT32 disk of its\n"
    "      folder; nothing changed\n"
    "  130, 143  killed by a second SIGINT or SIGTERM (as the shell shows it;\n"
    "      on Windows 0xC000013A, STATUS_CONTROL_C_EXIT)\n"
    "Any other value from 1 to 43 is that message code of the applier. After\n"
    "a failure's message, a line on stderr gives the system's cause where\n"
    "there is one (errno text and the path). make: 0 written, 1 unusable\n"
    "input, 2 usage, 70 internal error. info: 0, or 14 to 16. clean: 0\n"
    "clean, 1 staging folders remain, 2 usage or busy. verify: 0 whole,\n"
    "15 or 16 (damaged), 42 no digest to check.\n";

// Each name is padded to six columns with %-6s, so summaries line up while no name is longer than
// "verify". For example, "make" becomes "make" plus two spaces, then the one space of the format,
// then its summary.
void Overview(FILE* f) {
  fprintf(f, "usage: selfpatch [--lang en|zh] COMMAND [ARGS]\n\ncommands:\n");
  for (const Command& c : kCommands) fprintf(f, "  %-6s %s\n", c.name, c.summary);
  fprintf(f,
          "\n"
          "  selfpatch help COMMAND   the usage of one command (also COMMAND -h)\n"
          "  selfpatch help status    every exit status\n"
          "  selfpatch --version      the version\n"
          "\n"
          "--lang en|zh chooses the language of the applier's messages; by\n"
          "default Chinese when LC_ALL, LC_MESSAGES or LANG begins with \"zh\",\n"
          "English otherwise.\n\n");
  fputs(kStatusHelp, f);
}

// An exact, case-sensitive match against the static table; "Make" finds nothing. The pointer it
// returns lives as long as the program. Null means no command has that name.
const Command* Find(const char* name) {
  for (const Command& c : kCommands)
    if (!strcmp(c.name, name)) return &c;
  return nullptr;
}

// Both lines go to stderr. The return value is always 2, the exit status for usage errors, so each
// caller returns it directly.
int UsageError(const char* what) {
  fprintf(stderr, "selfpatch: %s\n", what);
  fprintf(stderr, "usage: selfpatch [--lang en|zh] COMMAND [ARGS]; "
                  "`selfpatch --help` lists the commands\n");
  return 2;
}

// A null topic means the overview. "status" is tested before the command table, so it is never
// taken for a command. Any other topic must be a command name; otherwise this is a usage error
// with status 2. Help goes to stdout with status 0.
int Help(const char* topic) {
  if (!topic) {
    Overview(stdout);
    return 0;
  }
  if (!strcmp(topic, "status")) {
    fputs(kStatusHelp, stdout);
    return 0;
  }
  const Command* c = Find(topic);
  if (!c) {
    std::string what = std::string("no help for '") + topic +
                       "': not a command";
    return UsageError(what.c_str());
  }
  fputs(c->help, stdout);
  return 0;
}

// The locale's language is the starting point. Each --lang met, in either spelling, overrides it,
// so the last one wins: `selfpatch --lang zh apply P --lang en` runs in English. Every other word
// is kept, in order, in args.
int Run(int argc, char** argv) {
  // --lang may stand anywhere; it is taken out before the command sees its
  // arguments.
  Lang lang = LangFromEnvironment();
  std::vector<char*> args;
  // The loop starts at 1 to skip the program's own name. Every word named --lang is taken out,
  // even one that stands where another option expects its value.
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    const char* value = nullptr;
    if (!strcmp(a, "--lang")) {
      // A --lang at the very end has no value, and that is an error before any command runs.
      if (i + 1 >= argc) return UsageError("--lang needs a value: en or zh");
      value = argv[++i];
    } else if (!strncmp(a, "--lang=", 7)) {
      // "--lang=" gives an empty value, which ParseLang rejects just like any unknown one.
      value = a + 7;
    } else {
      args.push_back(argv[i]);
      continue;
    }
    if (!ParseLang(value, &lang)) {
      std::string what = std::string("--lang takes en or zh, not '") + value + "'";
      return UsageError(what.c_str());
    }
  }
  // The language is set before dispatch, so the command and CliMessageTexts see the choice. Usage
  // errors printed from here on stay in English.
  SetLang(lang);

  // This also catches a command line that held only --lang, such as `selfpatch --lang en`.
  if (args.empty()) return UsageError("no command given");
  const char* cmd = args[0];
  // Only the first word is checked here. A -h after a command name is handled below and shows that
  // command's help instead.
  if (!strcmp(cmd, "-h") || !strcmp(cmd, "--help")) return Help(nullptr);
  if (!strcmp(cmd, "--version") || !strcmp(cmd, "-V")) {
    printf("selfpatch %s\n", SELFPATCH_VERSION);
    return 0;
  }
  if (!strcmp(cmd, "help")) {
    // `selfpatch help make extra` is refused, while `selfpatch help` alone gives the overview.
    if (args.size() > 2) return UsageError("help takes one command name");
    return Help(args.size() == 2 ? args[1] : nullptr);
  }
  const Command* c = Find(cmd);
  if (!c) {
    // A word that begins with '-' is reported as an unknown option rather than an unknown command,
    // since at this point no command has been named yet.
    std::string what = cmd[0] == '-'
                           ? std::string("unknown option '") + cmd + "'"
                           : std::string("unknown command '") + cmd + "'";
    return UsageError(what.c_str());
  }
  // A -h or --help anywhere among the command's arguments wins over running it, even where it
  // stands as another option's value. The command's help is then printed with status 0.
  for (size_t i = 1; i < args.size(); i++)
    if (!strcmp(args[i], "-h") || !strcmp(args[i], "--help")) return Help(cmd);
  // args.data() + 1 skips the command name, and the count drops by one to match.
  return c->run((int)args.size() - 1, args.data() + 1);
}

}  // namespace

// Run works on char pointers into the strings of args, so args must outlive Run. &a[0] gives each
// string's writable buffer. The trailing null makes pointers end like a C argv, but the count
// passed to Run leaves it out.
int main(int argc, char** argv) {
  tool_os::ConsoleSession console;
  std::vector<std::string> args = tool_os::Arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(&a[0]);
  pointers.push_back(nullptr);
  int status = Run((int)args.size(), pointers.data());
  // Both streams are flushed explicitly before the status goes back, so buffered output is out
  // before the process ends with that status.
  fflush(stdout);
  fflush(stderr);
  return status;
}
