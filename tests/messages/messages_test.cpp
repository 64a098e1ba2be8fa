/*
 * Checks the message layer against hand-written Big5 samples, and checks the rules for filling in
 * templates. Each test builds a fresh session through SessionBox and sets the session strings that
 * the placeholders read: own_path for %p, entry.name for %m and target_folder for %s. MessageText
 * and ExpandTemplate write into a fixed-capacity Str, and the Text and Expand helpers copy exactly
 * out.len bytes of it into a std::string for comparison. AskQuestion is reached through the
 * session's hooks, and RecordAsk stands in for the window so that its arguments can be checked.
 */
#include "messages/messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "messages/big5_samples.h"
#include "texts_big5.h"

namespace {

// Owns a heap Session and runs SessionInit on it with a null second argument, so every test starts
// from the same empty state; operator-> lets tests set fields such as s->entry.name directly.
struct SessionBox {
  std::unique_ptr<Session> s{new Session};
  SessionBox() { SessionInit(s.get(), nullptr); }
  Session* operator->() { return s.get(); }
  Session* get() { return s.get(); }
};

// Copies by out.len rather than stopping at a terminator, so a byte count that is off shows up in
// the comparison.
std::string Text(Session* s, MsgCode code) {
  Str out;
  MessageText(s, code, &out);
  return std::string(out.s, (size_t)out.len);
}

std::string Expand(Session* s, const std::string& tmpl) {
  Str out;
  ExpandTemplate(s, tmpl.c_str(), &out);
  return std::string(out.s, (size_t)out.len);
}

// Sets a Str from a std::string with its exact length, where StrSetZ takes a C string.
void Set(Str* d, const std::string& v) { StrSet(d, v.data(), (int32_t)v.size()); }

TEST(MessageBytes, RepresentativeTextsMatchIndependentBytes) {
  SessionBox s;
  EXPECT_EQ(Text(s.get(), kMsgCancelled), big5::kCancelled);
  EXPECT_EQ(big5::kCancelled.size(), 83u);
  // Templates may hold no CR or LF (checked below), so these '\r' bytes can only come from %n
  // expanding to a lone carriage return.
  EXPECT_EQ(Text(s.get(), kMsgSuccess), "\r" + big5::kSuccess + "\r");
  EXPECT_EQ(Text(s.get(), kMsgUsage), big5::kUsage + "\r");
  EXPECT_EQ(Text(s.get(), kMsgDone), big5::kDone + "\r");
  EXPECT_EQ(Text(s.get(), kMsgChecking), big5::kChecking + " :\r\r");
  EXPECT_EQ(Text(s.get(), kMsgRequiredMissing),
            big5::kRequiredMissing + "\r ");

  // kMsgUpdating reads the entry name through %m, so this name appears between the open and close
  // marks of the expected text.
  Set(&s->entry.name, "A.DLL");
  EXPECT_EQ(Text(s.get(), kMsgUpdating), big5::kDoing + " " + big5::kOpen +
                                             "A.DLL" + big5::kClose + " " +
                                             big5::kFileUpdate + " : ");
}

TEST(MessageBytes, NamedTextsMatchIndependentBytes) {
  struct Case {
    const char* name;
    std::string generated;
    std::string expected;
  } cases[] = {
      {"current folder", kTextCurrentFolder, big5::kCurrentFolder},
      {"usage caption", kTextUsageCaption, big5::kUsageCaption},
      {"exit at creation", kTextExitCancel, big5::kExitCancel},
      {"fallback head", kTextBrowserFallbackHead, big5::kFallbackHead},
      {"fallback tail", kTextBrowserFallbackTail, big5::kFallbackTail},
      {"error caption", kTextErrorCaption, big5::kErrorCaption},
      {"window title", kTextWindowTitle, big5::kWindowTitle},
      {"restart caption", kTextRestartCaption, big5::kRestartCaption},
  };
  for (const Case& c : cases) EXPECT_EQ(c.generated, c.expected) << c.name;
  // sizeof minus one counts the bytes before the terminator, which fixes the length of each
  // generated array: 17, 76 and 10 bytes here.
  EXPECT_EQ(sizeof kTextCurrentFolder - 1, 17u);
  EXPECT_EQ(sizeof kTextBrowserFallbackHead - 1, 76u);
  EXPECT_EQ(sizeof kTextBrowserFallbackTail - 1, 10u);
}

// Every template must be well-formed double-byte text (a lead byte
// 0x81..0xFE followed by a trail byte 0x40..0x7E or 0xA1..0xFE) and may use
// only the four placeholders. A table that slipped into UTF-8, lost a byte
// or carries a typo such as "%S" fails here.
TEST(MessageTable, EveryTemplateIsWellFormedBig5WithKnownPlaceholders) {
  // Codes 2 and 42 lie inside the range but are gaps whose template must stay empty; every other
  // code must hold text.
  for (MsgCode code = kMsgFirst; code <= kMsgLast; ++code) {
    const unsigned char* t =
        reinterpret_cast<const unsigned char*>(MessageTemplate(code));
    std::string where = "code " + std::to_string(code);
    if (code == 2 || code == 42) {
      EXPECT_STREQ(MessageTemplate(code), "") << where;
      continue;
    }
    ASSERT_NE(t[0], 0) << where;
    for (size_t i = 0; t[i]; ++i) {
      unsigned char b = t[i];
      // A lead byte takes the next byte as its trail, and ++i skips that trail, so a trail of
      // 0x40..0x7E such as '%' or '\\' is never read as ASCII. A lead byte in the last position
      // meets the terminator, which fails the range check.
      if (b >= 0x81 && b <= 0xFE) {
        unsigned char trail = t[i + 1];
        bool ok = (trail >= 0x40 && trail <= 0x7E) ||
                  (trail >= 0xA1 && trail <= 0xFE);
        ASSERT_TRUE(ok) << where << " byte " << i;
        ++i;
      } else {
        // Outside the lead range only 7-bit bytes may stand, so a stray 0x80 or 0xFF fails here.
        ASSERT_LT(b, 0x80) << where << " byte " << i;
        ASSERT_NE(b, '\r') << where;
        ASSERT_NE(b, '\n') << where;
        // A '%' at the end sees the terminator, and find('\0') in "npms" returns npos, so a
        // trailing '%' fails too.
        if (b == '%') {
          ASSERT_NE(std::string("npms").find((char)t[i + 1]),
                    std::string::npos)
              << where << " byte " << i;
        }
      }
    }
  }
}

TEST(MessageTable, CodesOutsideTheTableAreEmpty) {
  // Covers both kinds of missing code: -1, 0 and 1000 lie outside the range, while 2 and 42 are
  // gaps inside it.
  for (MsgCode code : {-1, 0, 2, 42, 1000}) {
    EXPECT_STREQ(MessageTemplate(code), "") << code;
  }
  SessionBox s;
  EXPECT_EQ(Text(s.get(), 0), "");
  EXPECT_EQ(Text(s.get(), 42), "");
}

TEST(MessageTable, RestartResultSharesTheRestartQuestion) {
  // STREQ compares the contents, so the two codes may point at different storage as long as the
  // text is the same.
  EXPECT_STREQ(MessageTemplate(kMsgRestartDeclined),
               MessageTemplate(kMsgRestartPrompt));
  EXPECT_EQ(sizeof kTextMsg09 - 1, 197u);
}

TEST(ExpandTemplate, Rules) {
  const std::string here = big5::kCurrentFolder;
  struct Case {
    const char* tmpl;
    const char* own_path;
    const char* entry;
    const char* target;
    std::string expected;
  } cases[] = {
      // Line breaks.
      {"a%nb", "", "", "", "a\rb"},
      {"%n%n", "", "", "", "\r\r"},
      // Folder values naming the current folder read as the phrase.
      {"[%s]", "", "", ".", "[" + here + "]"},
      {"[%s]", "", "", ".\\", "[" + here + "]"},
      {"[%m]", "", ".", "", "[" + here + "]"},
      {"[%p]", ".", "", "", "[" + here + "]"},
      // A ".\" prefix is dropped from longer values only.
      {"[%s]", "", "", ".\\Game", "[Game]"},
      {"[%s]", "", "", ".\\x", "[x]"},
      {"[%s]", "", "", ".\\\\x", "[\\x]"},
      {"[%s]", "", "", "..", "[..]"},
      {"[%s]", "", "", "..\\x", "[..\\x]"},
      {"[%s]", "", "", "a.\\b", "[a.\\b]"},
      {"[%s]", "", "", "C:\\Game\\Data", "[C:\\Game\\Data]"},
      // Empty values give nothing: "%m" before any entry was read.
      {"[%m]", "", "", "", "[]"},
      // Values are copied, never expanded again.
      {"%p", "C:\\100%s\\%n.exe", "", "X", "C:\\100%s\\%n.exe"},
      {"%m", "", "%p%%", "", "%p%%"},
      // A '%' that names no placeholder stands for itself and the byte after
      // it is read normally, so "%%n" is a '%' and a line break.
      {"%N%x", "", "", "", "%N%x"},
      {"%%n", "", "", "", "%\r"},
      {"%%", "", "", "", "%%"},
      {"100%", "", "", "", "100%"},
      {"%", "", "", "", "%"},
      {"%%s", "", "", "T", "%T"},
      {"%%%", "", "", "", "%%%"},
      // All placeholders together.
      {"%p|%m|%s%n", "C:\\P.EXE", "A.DLL", "D:\\G", "C:\\P.EXE|A.DLL|D:\\G\r"},
  };
  // A new session for each case keeps a value set by one case out of the next.
  for (const Case& c : cases) {
    SessionBox s;
    StrSetZ(&s->own_path, c.own_path);
    StrSetZ(&s->entry.name, c.entry);
    StrSetZ(&s->target_folder, c.target);
    EXPECT_EQ(Expand(s.get(), c.tmpl), c.expected)
        << "template " << c.tmpl << " path " << c.own_path << " entry "
        << c.entry << " folder " << c.target;
  }
}

TEST(ExpandTemplate, FolderPhraseInsideAMessage) {
  SessionBox s;
  StrSetZ(&s->target_folder, ".");
  // kMsgCanApply uses %s, so a target of "." must come out as the current-folder phrase inside the
  // open and close marks.
  std::string t = Text(s.get(), kMsgCanApply);
  EXPECT_NE(t.find(big5::kOpen + big5::kCurrentFolder + big5::kClose),
            std::string::npos);
}

// Values come from the payload and the file system; an expansion that would
// pass the string's capacity is cut, and nothing past the buffer is touched.
TEST(ExpandTemplate, LongValuesAreCutNotOverflowed) {
  // Worked: "x" plus the folder takes kStrCap-9 bytes, %m then fills the rest up to kStrCap-1 with
  // kStrCap-2-(kStrCap-10) = 8 'E's, and the second %s and the %n are dropped.
  SessionBox s;
  std::string folder(kStrCap - 10, 'F');
  Set(&s->target_folder, folder);
  Set(&s->entry.name, std::string(kStrCap - 1, 'E'));
  // The guard bytes sit right after the Str, so any write past its buffer would change the 0x5A
  // pattern.
  struct Guarded {
    Str out;
    char guard[64];
  };
  std::unique_ptr<Guarded> g(new Guarded);
  memset(g->guard, 0x5A, sizeof g->guard);
  ExpandTemplate(s.get(), "x%s%m%s%n", &g->out);
  EXPECT_EQ(g->out.len, kStrCap - 1);
  EXPECT_TRUE(g->out.overflow);
  EXPECT_EQ(g->out.s[kStrCap - 1], 0);
  EXPECT_EQ(std::string(g->out.s, 1 + folder.size()), "x" + folder);
  EXPECT_EQ(std::string(g->out.s + 1 + folder.size()),
            std::string(kStrCap - 2 - folder.size(), 'E'));
  for (char c : g->guard) ASSERT_EQ(c, 0x5A);

  // A cut message still logs as a message of the capacity's length.
  Str text;
  // The message route shares the cut: kMsgCanApply carries the same long folder, and its length
  // stops at kStrCap-1.
  MessageText(s.get(), kMsgCanApply, &text);
  EXPECT_EQ(text.len, kStrCap - 1);
}

// Captures the last call made to the ask hook and holds the answer that the hook returns.
struct AskRecord {
  int calls = 0;
  std::string text, caption;
  uint32_t style = 0;
  bool answer = false;
};

// Has the shape of hooks.ask; ctx is the AskRecord that the test stores in hooks.ctx.
bool RecordAsk(void* ctx, const char* text, const char* caption,
               uint32_t style) {
  AskRecord* r = static_cast<AskRecord*>(ctx);
  ++r->calls;
  r->text = text;
  r->caption = caption;
  r->style = style;
  return r->answer;
}

TEST(AskQuestion, ShowsTheExpandedTextWithTheQuestionIcon) {
  // Runs with both answers, to show that AskQuestion returns whatever the hook answered.
  for (bool yes : {true, false}) {
    SessionBox s;
    AskRecord rec;
    rec.answer = yes;
    s->hooks.ctx = &rec;
    s->hooks.ask = RecordAsk;
    // The style passed in is 4 and the box receives 0x24, so the question icon is added to it.
    EXPECT_EQ(AskQuestion(s.get(), kMsgRestartPrompt, kTextRestartCaption, 4),
              yes);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.text, Text(s.get(), kMsgRestartPrompt));
    EXPECT_EQ(rec.text.substr(0, 1), "\r");  // CRs reach the box unchanged
    EXPECT_EQ(rec.caption, big5::kRestartCaption);
    EXPECT_EQ(rec.style, 0x24u);  // MB_YESNO | MB_ICONQUESTION
  }
}

// SessionInit leaves no ask hook, and with none set the question reads as a no.
TEST(AskQuestion, NoWindowMeansNo) {
  SessionBox s;
  EXPECT_FALSE(AskQuestion(s.get(), kMsgRestartPrompt, kTextRestartCaption, 4));
}

}  // namespace
