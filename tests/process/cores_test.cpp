// The cores the engine counts its threads by: the physical cores among the CPUs the process may
// run on, so that a process confined to a few (taskset, a container's cpuset) starts no more
// threads than it can run.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shared/channel/process.h"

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

}  // namespace

#endif  // __linux__
