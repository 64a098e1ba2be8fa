// The selfpatch program as a Unix tool: help, version and usage errors,
// which stream says what, and the language of the messages. These run the
// built program, since main() is what they are about.
#include <fcntl.h>
#include <string.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cli/output.h"
#include "messages/messages.h"
#include "support/cli_call.h"

namespace {

// The program with the locale variables cleared and then set from env.
Outcome RunTool(const std::vector<std::string>& args,
                const std::vector<std::string>& env = {}) {
  std::vector<std::string> all = {"-LC_ALL", "-LC_MESSAGES", "-LANG"};
  all.insert(all.end(), env.begin(), env.end());
  return ::RunTool(args, all);
}

TEST(Conventions, HelpVersionAndUsageErrors) {
  const struct {
    std::vector<std::string> args;
    int status;
    bool on_stdout;    // where the text is expected (nothing on the other)
    const char* text;  // a part of it
  } cases[] = {
      {{"--version"}, 0, true, "selfpatch 1."},
      {{"--help"}, 0, true, "130, 143  killed by a second SIGINT"},
      {{"-h"}, 0, true, "usage: selfpatch [--lang en|zh] COMMAND"},
      {{"help"}, 0, true, "clean  list or remove staging folders"},
      {{"help", "status"}, 0, true, "13  cancelled (SIGINT, SIGTERM, SIGHUP)"},
      {{"help", "make"}, 0, true, "usage: selfpatch make --old DIR"},
      {{"make", "--help"}, 0, true, "usage: selfpatch make --old DIR"},
      {{"check", "-h"}, 0, true, "usage: selfpatch check PATCH"},
      {{"apply", "p.exe", "--help"}, 0, true, "usage: selfpatch apply PATCH"},
      {{"info", "-h"}, 0, true, "usage: selfpatch info PATCH"},
      {{"clean", "--help"}, 0, true, "usage: selfpatch clean [FOLDER]"},
      {{}, 2, false, "selfpatch: no command given"},
      {{"frob"}, 2, false, "selfpatch: unknown command 'frob'"},
      {{"--frob"}, 2, false, "selfpatch: unknown option '--frob'"},
      {{"help", "frob"}, 2, false, "no help for 'frob': not a command"},
      {{"--lang", "fr", "info"}, 2, false, "--lang takes en or zh, not 'fr'"},
      {{"info", "--lang"}, 2, false, "--lang needs a value"},
      {{"apply"}, 2, false, "selfpatch apply: no PATCH given"},
      {{"apply", "--frob", "p"}, 2, false, "unknown option '--frob'"},
      {{"check", "p", "f", "x"}, 2, false, "unexpected argument 'x'"},
      {{"apply", "p", "--registry"}, 2, false, "--registry needs a file"},
      {{"apply", "p", "/no/such/folder"}, 2, false, "no such folder"},
      {{"info"}, 2, false, "selfpatch info: no PATCH given"},
      {{"info", "a", "b"}, 2, false, "unexpected argument 'b'"},
      {{"clean", "a", "b"}, 2, false, "unexpected argument 'b'"},
      {{"clean", "--all"}, 2, false, "unknown option '--all'"},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    Outcome r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string& said = c.on_stdout ? r.out : r.err;
    const std::string& quiet = c.on_stdout ? r.err : r.out;
    EXPECT_NE(said.find(c.text), std::string::npos) << said;
    EXPECT_EQ(quiet, "");
  }
}

// The applier's messages follow --lang, else the first locale variable
// that is set; Chinese only for a "zh" locale.
TEST(Conventions, LanguageFromTheLocaleOrLang) {
  const std::string kEnglish = "Cannot open the patch program file";
  const std::string kChinese =
      "\xe7\x84\xa1\xe6\xb3\x95\xe9\x96\x8b\xe5\x95\x9f";  // 無法開啟
  const struct {
    std::vector<std::string> env;
    std::vector<std::string> lang;
    bool chinese;
  } cases[] = {
      {{}, {}, false},
      {{"LANG=C.UTF-8"}, {}, false},
      {{"LANG=zh_TW.UTF-8"}, {}, true},
      {{"LANG=en_US.UTF-8", "LC_MESSAGES=zh_TW.Big5"}, {}, true},
      {{"LC_ALL=de_DE.UTF-8", "LANG=zh_TW.UTF-8"}, {}, false},
      {{"LANG=zh_TW.UTF-8"}, {"--lang", "en"}, false},
      {{}, {"--lang=zh"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.lang;
    for (const char* a : {"apply", "/no/such/patch.exe", "/"}) args.push_back(a);
    Outcome r = RunTool(args, c.env);
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.status, 15);
    EXPECT_EQ(r.err.find(c.chinese ? kChinese : kEnglish) != std::string::npos,
              true);
    EXPECT_EQ(r.err.find(c.chinese ? kEnglish : kChinese), std::string::npos);
  }
}

// The English table answers for every code the Big5 one has a text for,
// with the same placeholders, in plain ASCII (which the log and the code
// page 950 conversion pass unchanged).
TEST(Conventions, EveryMessageHasItsEnglishText) {
  SetLang(Lang::kEn);
  const MessageTexts* en = CliMessageTexts();
  SetLang(Lang::kZh);
  ASSERT_NE(en, nullptr);
  EXPECT_EQ(CliMessageTexts(), nullptr);
  auto placeholders = [](const std::string& t) {
    std::string found;
    for (size_t i = 0; i + 1 < t.size(); i++)
      if (t[i] == '%' && strchr("mps", t[i + 1])) found += t[i + 1];
    std::sort(found.begin(), found.end());
    return found;
  };
  for (MsgCode code = 0; code <= kMsgLast; code++) {
    SCOPED_TRACE(code);
    std::string big5 = MessageTemplate(code);
    std::string english = en->templates[code];
    EXPECT_EQ(big5.empty(), english.empty());
    EXPECT_EQ(placeholders(big5), placeholders(english));
    for (char c : english) EXPECT_LT((unsigned char)c, 0x80u);
  }
}

}  // namespace
