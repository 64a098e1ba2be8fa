// Pumping by the clock: how the time since the last pump decides, across
// the clock's wrap.
#include <gtest/gtest.h>

#include <memory>

#include "core/session.h"

namespace {

uint32_t g_now = 0;
uint32_t Now(void) { return g_now; }

int g_pumps = 0;
void CountPump(void*) { g_pumps++; }

TEST(Pump, WhenDueCountsFromTheLastPumpOfAnyKind) {
  Platform clocked = *PlatformNative();
  clocked.tick_count = Now;
  std::unique_ptr<Session> owner(new Session);  // too large for the stack
  Session& s = *owner;
  SessionInit(&s, &clocked);
  s.hooks.pump = CountPump;

  struct Step {
    uint32_t now;
    bool due;  // true: a pump when due; false: a pump now
    int pumps_after;
  } steps[] = {
      {1000, false, 1},  // a pump now sets the mark
      {1014, true, 1},   // 14 ms later: not yet
      {1015, true, 2},   // 15 ms: due, and the mark moves
      {1029, true, 2},
      {1030, false, 3},  // the log's pump moves the mark too
      {1040, true, 3},
      {0xFFFFFFF8u, false, 4},
      {5, true, 4},   // 13 ms across the wrap
      {7, true, 5},   // 15 ms across the wrap
  };
  for (const Step& st : steps) {
    g_now = st.now;
    if (st.due) SessionPumpWhenDue(&s);
    else SessionPump(&s);
    EXPECT_EQ(g_pumps, st.pumps_after) << st.now;
  }

  // Without a clock every call pumps; without a pump nothing happens.
  clocked.tick_count = nullptr;
  SessionPumpWhenDue(&s);
  EXPECT_EQ(g_pumps, 6);
  s.hooks.pump = nullptr;
  SessionPumpWhenDue(&s);
  SessionPump(&s);
  EXPECT_EQ(g_pumps, 6);
}

}  // namespace
