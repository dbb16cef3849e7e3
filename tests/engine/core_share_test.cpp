// The engine's threads beside other work: the count for the cores other work leaves, and the
// readings it is taken from (at most one a sample interval, over a window of them).
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "shared/engine/llama/core_share.h"

namespace {

using sidecar::CoreShare;
using sidecar::CpuTimes;

TEST(CoreShare, ThreadsBesideOtherWork) {
  struct Case {
    int cores;
    double others;
    int threads;
  };
  const std::vector<Case> cases = {
      {4, 0.0, 4},   {4, 0.2, 4},  {4, 0.35, 4}, {4, 0.36, 3}, {4, 0.5, 3},  // one process sharing a core: 0.5
      {4, 1.0, 3},   {4, 1.3, 3}, {4, 1.5, 2},  {4, 2.0, 2},  {4, 3.5, 1},  {4, 40.0, 1},
      {1, 0.9, 1},   {15, 2.0, 13}, {4, -1.0, 4}, {4, NAN, 4},  {0, 0.0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cores << " cores, others " << c.others);
    EXPECT_EQ(sidecar::_threads_beside(c.cores, c.others), c.threads);
  }
}

// A machine of 4 CPUs whose other work is set by the test; the process's own time grows with
// what it runs. The clock is the test's.
struct FakeMachine {
  double now = 100.0;
  double others = 0.0;  // cores other work takes
  double own = 3.0;     // cores the process runs on
  int cpus = 4;
  CpuTimes times{};
  double last = 100.0;
  int reads = 0;
  bool tells = true;

  void advance(double seconds) {
    times.busy_seconds += (others + own) * seconds;
    times.own_seconds += own * seconds;
    now += seconds;
  }
  CoreShare share(int fixed = 0) {
    return CoreShare(
        fixed, 4,
        [this]() -> std::optional<CpuTimes> {
          ++reads;
          if (!tells) return std::nullopt;
          CpuTimes t = times;
          t.cpus = cpus;
          return t;
        },
        [this] { return now; }, [this](double seconds) { advance(seconds); });
  }
};

TEST(CoreShare, FollowsOtherWorkOverAWindowOfReadings) {
  FakeMachine m;
  CoreShare share = m.share();
  EXPECT_TRUE(share.follows());
  EXPECT_EQ(m.reads, 1);  // the first reading, at construction
  m.others = 1.0;
  // Less than a window: the cores' count.
  for (int i = 0; i < 5; ++i) {
    m.advance(0.05);
    EXPECT_EQ(share.threads(), 4) << i;
  }
  EXPECT_EQ(m.reads, 3);  // one a sample interval: at 0.1 and 0.2 s
  m.advance(0.06);        // 0.31 s
  EXPECT_EQ(share.threads(), 3);
  EXPECT_NEAR(share.others(), 1.0, 1e-9);
  // Between readings nothing is read and the count holds.
  m.advance(0.01);
  EXPECT_EQ(share.threads(), 3);
  EXPECT_EQ(m.reads, 4);
  // Two other processes: two cores fewer once the window holds mostly them.
  m.others = 2.0;
  for (int i = 0; i < 4; ++i) {
    m.advance(0.1);
    share.threads();
  }
  EXPECT_EQ(share.threads(), 2);
  // The other work ends: all cores again, a window later.
  m.others = 0.0;
  for (int i = 0; i < 4; ++i) {
    m.advance(0.1);
    share.threads();
  }
  EXPECT_EQ(share.threads(), 4);
  // A long pause between calls (nothing read meanwhile): the count the last call ended with
  // holds until the new call's own window has filled, whatever happened during the pause.
  m.others = 3.0;
  m.advance(60.0);
  m.others = 1.0;
  EXPECT_EQ(share.threads(), 4);
  m.advance(0.2);
  EXPECT_EQ(share.threads(), 4);
  m.advance(0.1);
  EXPECT_EQ(share.threads(), 3);
}

TEST(CoreShare, OtherCpusStartANewWindow) {
  FakeMachine m;
  CoreShare share = m.share();
  m.others = 1.0;
  m.advance(0.4);
  EXPECT_EQ(share.threads(), 3);
  m.cpus = 2;  // the host moved the process to other CPUs
  m.advance(0.1);
  EXPECT_EQ(share.threads(), 3);  // no window on the new CPUs yet: the count holds
  m.others = 0.0;
  for (int i = 0; i < 3; ++i) {
    m.advance(0.1);
    share.threads();
  }
  EXPECT_EQ(share.threads(), 4);
}

TEST(CoreShare, SettledThreadsWaitForTheFirstWindow) {
  FakeMachine m;
  m.others = 1.0;
  CoreShare share = m.share();
  m.advance(0.1);
  EXPECT_EQ(share.settled_threads(), 3);
  EXPECT_NEAR(m.now, 100.3, 1e-9);  // waited the rest of the window
  const double at = m.now;
  EXPECT_EQ(share.settled_threads(), 3);  // a window is there: no wait
  EXPECT_NEAR(m.now, at, 1e-9);

  // A load that took longer than a pause between calls: still measured from the first reading.
  FakeMachine slow;
  slow.others = 2.0;
  CoreShare loading = slow.share();
  slow.advance(5.0);
  EXPECT_EQ(loading.settled_threads(), 2);
  EXPECT_NEAR(slow.now, 105.0, 1e-9);
}

TEST(CoreShare, AFixedCountReadsNothing) {
  FakeMachine m;
  m.others = 3.0;
  CoreShare share = m.share(6);
  EXPECT_FALSE(share.follows());
  for (int i = 0; i < 10; ++i) {
    m.advance(0.2);
    EXPECT_EQ(share.threads(), 6);
  }
  EXPECT_EQ(share.settled_threads(), 6);
  EXPECT_EQ(m.reads, 0);
}

TEST(CoreShare, NoCountersKeepTheCores) {
  FakeMachine m;
  m.tells = false;
  m.others = 3.0;
  CoreShare share = m.share();
  for (int i = 0; i < 10; ++i) {
    m.advance(0.2);
    EXPECT_EQ(share.threads(), 4);
  }
  EXPECT_EQ(share.settled_threads(), 4);
}

}  // namespace
