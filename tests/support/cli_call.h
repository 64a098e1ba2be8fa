// Runs one subcommand of the command-line tool in-process and captures its
// exit status and both output streams.
#ifndef SELFPATCH_TESTS_SUPPORT_CLI_CALL_H
#define SELFPATCH_TESTS_SUPPORT_CLI_CALL_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

struct Outcome {
  int status;
  std::string out, err;
};

// Reads a temporary stream from its start and closes it.
inline std::string DrainStream(FILE* f) {
  std::string s;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// main_fn takes (argc, argv, out, err) as the commands' *Main functions do.
inline Outcome CallCli(int (*main_fn)(int, char**, FILE*, FILE*),
                       std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  Outcome r;
  r.status = main_fn((int)argv.size(), argv.data(), out, err);
  r.out = DrainStream(out);
  r.err = DrainStream(err);
  return r;
}

#ifdef SP_BUILD_DIR
// Runs the built program (build/host/selfpatch) with args, its environment
// changed by env: "NAME=value" sets, "-NAME" removes. The status is 128 +
// the signal when one ended it.
inline Outcome RunTool(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}) {
  static const std::string tool = std::string(SP_BUILD_DIR) + "/selfpatch";
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    for (const std::string& e : env) {
      if (e[0] == '-')
        unsetenv(e.c_str() + 1);
      else
        putenv(strdup(e.c_str()));
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = DrainStream(out);
  r.err = DrainStream(err);
  return r;
}
#endif

#endif
