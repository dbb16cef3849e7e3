// The engine's threads where the host names no count: one a physical core of the CPUs the
// process may run on, less a core for each core's worth of them that other work took lately.
//
// ggml's threads wait for one another at every node of a computation, spinning: a thread that
// shares its core with another busy process loses its turn for a scheduler slice, and every
// other thread waits it out, node after node (a step beside one busy process on one of its four
// cores measured 19 times its time alone). So the engine asks before each evaluation how many
// threads it should run, and the answer follows what the other work on its CPUs takes:
// their busy time (the system's per-CPU counters) minus the process's own CPU time, over the
// last WINDOW_SECONDS at least. A call that begins after a wait keeps the count the last call
// ended with until its own window has filled. Reading the counters costs tens of microseconds, at most once a
// SAMPLE_SECONDS, and only while the engine evaluates: nothing at all while it waits for work.
// Where the system gives no counters (elsewhere than on Linux), the count stays the cores'.
#pragma once

#include <deque>
#include <functional>
#include <optional>

#include "shared/platform/platform.h"

namespace sidecar {

inline constexpr double CORE_SHARE_SAMPLE_SECONDS = 0.1;
inline constexpr double CORE_SHARE_WINDOW_SECONDS = 0.3;
// Readings further apart than this (the sidecar waited for work between them) start a new window.
inline constexpr double CORE_SHARE_GAP_SECONDS = 1.0;
// Other work that took more than this share of a core on average takes the core: 0.5 is what
// one busy process takes of a core it shares with one of ours.
inline constexpr double CORE_TAKEN_SHARE = 0.35;

// The threads for `cores` cores when other work took `others` cores' worth of time of the
// CPUs (0 or more): at least 1.
int _threads_beside(int cores, double others);

class CoreShare {
 public:
  // `fixed` > 0: always that many threads. Otherwise up to `cores`, following the free ones;
  // `read` gives the counters (cpu_times), `clock` the monotonic seconds.
  CoreShare(int fixed, int cores, std::function<std::optional<CpuTimes>()> read = cpu_times,
            std::function<double()> clock = monotonic_seconds,
            std::function<void(double seconds)> sleep = nullptr);

  bool follows() const { return fixed_ == 0; }
  int most() const { return cores_; }
  // The threads for the next evaluation. Cheap; reads the counters at most once a SAMPLE.
  int threads();
  // As threads(), after waiting for the window to fill where it has not yet (at most a
  // WINDOW from the first reading): for the evaluation at load, which would otherwise run
  // on every core whatever the other work (the first reading is taken at construction).
  int settled_threads();
  // What other work took at the last reading that measured it, in cores (for the log and tests).
  double others() const { return others_; }

 private:
  struct Sample {
    double at;
    CpuTimes times;
  };
  int fixed_;
  int cores_;
  int current_;
  double others_ = 0;
  double last_read_ = -1e300;
  // What other work took between two readings, and the count for it; the count as it was where
  // they are less than a window apart.
  int measure(const Sample& from, const Sample& to);

  std::deque<Sample> samples_;
  std::function<std::optional<CpuTimes>()> read_;
  std::function<double()> clock_;
  std::function<void(double seconds)> sleep_;
};

}  // namespace sidecar
