// The engine's threads beside other work (shared/engine/llama/core_share.h).
#include "shared/engine/llama/core_share.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace sidecar {

namespace {
constexpr double EPSILON = 1e-6;  // of the clock's seconds: intervals that are equal count so
}  // namespace

int _threads_beside(int cores, double others) {
  const int most = std::max(cores, 1);
  if (!(others > CORE_TAKEN_SHARE)) return most;  // NaN too: nothing known is taken
  const double taken = std::floor(others + 1.0 - CORE_TAKEN_SHARE);
  if (taken >= most) return 1;
  return std::max(1, most - static_cast<int>(taken));
}

CoreShare::CoreShare(int fixed, int cores, std::function<std::optional<CpuTimes>()> read,
                     std::function<double()> clock, std::function<void(double seconds)> sleep)
    : fixed_(std::max(fixed, 0)),
      cores_(fixed > 0 ? fixed : std::max(cores, 1)),
      current_(cores_),
      read_(std::move(read)),
      clock_(std::move(clock)),
      sleep_(std::move(sleep)) {
  if (!sleep_) {
    sleep_ = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  }
  if (follows()) threads();  // the first reading
}

int CoreShare::settled_threads() {
  if (!follows() || samples_.empty()) return threads();
  // From the first reading (at construction: the load ran since, however long it took).
  const double wait = samples_.front().at + CORE_SHARE_WINDOW_SECONDS - clock_();
  if (wait > 0) sleep_(wait);
  const std::optional<CpuTimes> times = read_ ? read_() : std::nullopt;
  const double now = clock_();
  last_read_ = now;
  if (!times || times->cpus != samples_.front().times.cpus) return current_;
  const Sample first = samples_.front();
  samples_ = {first, {now, *times}};
  return measure(first, samples_.back());
}

int CoreShare::measure(const Sample& from, const Sample& to) {
  const double span = to.at - from.at;
  if (span < CORE_SHARE_WINDOW_SECONDS - EPSILON) return current_;
  const double busy = to.times.busy_seconds - from.times.busy_seconds;
  const double own = to.times.own_seconds - from.times.own_seconds;
  others_ = std::max(0.0, (busy - own) / span);
  current_ = _threads_beside(cores_, others_);
  return current_;
}

int CoreShare::threads() {
  if (fixed_ > 0) return fixed_;
  const double now = clock_();
  if (now - last_read_ < CORE_SHARE_SAMPLE_SECONDS - EPSILON) return current_;
  last_read_ = now;
  const std::optional<CpuTimes> times = read_ ? read_() : std::nullopt;
  if (!times) return current_;
  // Other CPUs, or readings that stopped between calls: the window starts anew, and until it has
  // filled the count stays the one the last call ended with (what other work did while the
  // sidecar waited, its peers' turns included, says little of what it does now).
  if (!samples_.empty() &&
      (samples_.back().times.cpus != times->cpus || now - samples_.back().at > CORE_SHARE_GAP_SECONDS)) {
    samples_.clear();
  }
  samples_.push_back({now, *times});
  // The window: from the latest reading at least WINDOW before this one.
  while (samples_.size() > 2 && samples_[1].at <= now - CORE_SHARE_WINDOW_SECONDS + EPSILON) samples_.pop_front();
  return measure(samples_.front(), samples_.back());
}

}  // namespace sidecar
