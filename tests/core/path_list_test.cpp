// The folder sets a run gathers: every name found again after the index has
// grown many times over, names that are prefixes of one another kept apart,
// and the items left in the order they came for the walks that follow.
#include "core/path_list.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> Walk(const PathList& l) {
  std::vector<std::string> out;
  for (int32_t at = 0; at < l.len;) {
    const char* name = l.bytes + at + 1;
    out.push_back(std::string(1, l.bytes[at]) + name);
    at += (int32_t)strlen(name) + 2;
  }
  return out;
}

int32_t Add(PathList* l, const std::string& name, char mark = '+') {
  return PathListAdd(l, name.data(), (int32_t)name.size(), mark);
}

int32_t Find(const PathList& l, const std::string& name) {
  return PathListFind(&l, name.data(), (int32_t)name.size());
}

TEST(PathList, FindsEveryNameAfterManyGrowths) {
  PathList l = {};
  EXPECT_EQ(Find(l, "C:\\app"), -1);
  std::vector<int32_t> at;
  for (int i = 0; i < 5000; i++)
    at.push_back(Add(&l, "C:\\app\\d" + std::to_string(i)));
  EXPECT_EQ(l.items, 5000);
  for (int i = 0; i < 5000; i++) {
    ASSERT_EQ(Find(l, "C:\\app\\d" + std::to_string(i)), at[i]) << i;
    // A second add finds the first and adds nothing.
    ASSERT_EQ(Add(&l, "C:\\app\\d" + std::to_string(i), '-'), at[i]) << i;
  }
  EXPECT_EQ(l.items, 5000);
  EXPECT_EQ(l.bytes[at[42]], '+');
  EXPECT_EQ(Find(l, "C:\\app\\d5000"), -1);
  PathListFree(&l);
}

TEST(PathList, PrefixesAndBig5NamesAreDistinctItemsInOrder) {
  PathList l = {};
  // "\xA5\x5C" is a Big5 character whose trail byte is a backslash.
  const std::vector<std::string> names = {"C:\\a", "C:\\ab", "C:\\a\\b",
                                          "C:\\\xA5\x5C", "C:\\\xA5"};
  for (const std::string& n : names) Add(&l, n);
  // Part of a listed name only: not found.
  EXPECT_EQ(PathListFind(&l, "C:\\ab", 4), 0);
  EXPECT_EQ(Find(l, "C:\\"), -1);
  EXPECT_EQ(Walk(l), (std::vector<std::string>{"+C:\\a", "+C:\\ab", "+C:\\a\\b",
                                                "+C:\\\xA5\x5C", "+C:\\\xA5"}));
  PathListClear(&l);
  EXPECT_EQ(l.len, 0);
  for (const std::string& n : names) EXPECT_EQ(Find(l, n), -1) << n;
  Add(&l, "C:\\ab", '-');
  EXPECT_EQ(Walk(l), std::vector<std::string>{"-C:\\ab"});
  PathListFree(&l);
}

}  // namespace
