// The cores the engine counts its threads by: the physical cores among the CPUs the process may
// run on, so that a process confined to a few (taskset, a container's cpuset) starts no more
// threads than it can run.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shared/channel/process.h"
#include "shared/platform/platform.h"

namespace {

// _physical_cores() in a child confined to the first `count` CPUs this process may run on.
int cores_confined_to(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  cpu_set_t confined;
  CPU_ZERO(&confined);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &confined);
      ++taken;
    }
  }
  const pid_t child = fork();
  if (child == 0) {
    if (sched_setaffinity(0, sizeof confined, &confined) != 0) _exit(255);
    _exit(sidecar::_physical_cores());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(PhysicalCores, OnlyThoseOfTheCpusTheProcessMayRunOn) {
  const int all = sidecar::_physical_cores();
  EXPECT_GE(all, 1);
  EXPECT_EQ(cores_confined_to(1), 1);
  if (sysconf(_SC_NPROCESSORS_ONLN) >= 2) {
    // Two CPUs are two cores, or one core's two hardware threads.
    const int two = cores_confined_to(2);
    EXPECT_GE(two, 1);
    EXPECT_LE(two, 2);
    EXPECT_LE(two, all);
  }
}

// The counters the engine's threads follow: the process's own time as it runs, and the busy
// time of its CPUs as another process takes one of them.
// Runs until this process has used `seconds` of CPU time (however long a loaded machine makes it).
void spin_cpu(double seconds) {
  auto used = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  const double start = used();
  volatile unsigned long spin = 0;
  while (used() - start < seconds) spin = spin + 1;
}

TEST(CpuTimes, OwnTimeAndOtherWorkOnTheProcessCpus) {
  const auto before = sidecar::cpu_times();
  ASSERT_TRUE(before.has_value());
  EXPECT_GE(before->cpus, 1);
  EXPECT_GE(before->busy_seconds, before->own_seconds - 1.0);  // ticks against nanoseconds
  // Half a second of this process's own work.
  spin_cpu(0.5);
  const auto after = sidecar::cpu_times();
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(after->own_seconds - before->own_seconds, 0.5);
  EXPECT_GE(after->busy_seconds - before->busy_seconds, 0.3);

  // Half a second of a child's work, beside this process waiting: busy time it is not.
  const pid_t child = fork();
  if (child == 0) {
    spin_cpu(0.5);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const auto later = sidecar::cpu_times();
  ASSERT_TRUE(later.has_value());
  EXPECT_LT(later->own_seconds - after->own_seconds, 0.2);
  EXPECT_GE((later->busy_seconds - after->busy_seconds) - (later->own_seconds - after->own_seconds), 0.3);
}

}  // namespace

#endif  // __linux__
