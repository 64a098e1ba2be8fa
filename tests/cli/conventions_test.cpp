// The selfpatch program as a Unix tool: help, version and usage errors,
// which stream says what, and the language of the messages. These run the
// built program, since main() is what they are about.
#include <fcntl.h>
#include <string.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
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

// The cases of tests/cli/usage_cases.txt, which the Windows suite runs
// against selfpatch.exe too.
TEST(Conventions, HelpVersionAndUsageErrors) {
  std::ifstream table(std::string(SP_SOURCE_DIR) + "/tests/cli/usage_cases.txt");
  ASSERT_TRUE(table.good());
  std::string line;
  int cases = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> field;
    std::stringstream fields(line);
    for (std::string f; std::getline(fields, f, '\t');) field.push_back(f);
    ASSERT_GE(field.size(), 3u) << line;
    std::vector<std::string> args;
    std::stringstream words(field.size() > 3 ? field[3] : "");
    for (std::string w; words >> w;) args.push_back(w);
    SCOPED_TRACE(line);
    Outcome r = RunTool(args);
    bool on_stdout = field[1] == "out";
    EXPECT_EQ(r.status, std::stoi(field[0])) << r.out << r.err;
    const std::string& said = on_stdout ? r.out : r.err;
    const std::string& quiet = on_stdout ? r.err : r.out;
    EXPECT_NE(said.find(field[2]), std::string::npos) << said;
    EXPECT_EQ(quiet, "");
    cases++;
  }
  EXPECT_GT(cases, 0);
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
