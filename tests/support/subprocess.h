// Runs a program with the given arguments and standard input, and collects its standard
// output, standard error and exit status. Input and output are pumped together through
// poll(2), so a large request or a chatty log never deadlocks the pipes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, if any
  bool timed_out = false;
};

// How run_process drives the child's pipes beyond writing the input and collecting output.
struct RunOptions {
  int timeout_seconds = 600;
  // Standard output closed before anything is read, or once it has given this many lines.
  bool close_stdout_early = false;
  size_t close_stdout_after_lines = 0;
  // false: standard error is never read (the pipe fills up and stays full).
  bool read_err = true;
  // Standard error on the standard output pipe (both collected in `out`).
  bool err_to_out = false;
  // Bytes per read of standard output, and a pause after each read (a slow reader).
  size_t out_chunk = 65536;
  int out_pause_ms = 0;
  // Standard error is not read before standard output has given this many lines.
  size_t err_after_out_lines = 0;
  // Bytes per read of standard error, and a pause after each read (a slow reader).
  size_t err_chunk = 65536;
  int err_pause_ms = 0;
  // When set, standard input stays open after the input while this holds for what was
  // collected so far (the child keeps waiting for requests meanwhile).
  std::function<bool(const ProcessResult&)> keep_stdin_open;
  // When nonzero, the child's address space (RLIMIT_AS) is limited to so many bytes before it
  // runs the program.
  rlim_t address_space_limit = 0;
};

// In a forked child: runs the program with the arguments; exit status 127 when it cannot.
[[noreturn]] inline void exec_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

inline size_t _count_lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

inline ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& input, const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(options.err_to_out ? out_pipe[1] : err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    if (options.address_space_limit != 0) {
      const rlimit limit{options.address_space_limit, options.address_space_limit};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    exec_program(program, args);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  signal(SIGPIPE, SIG_IGN);
  int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
  if (options.err_to_out) {
    close(err_fd);
    err_fd = -1;
  }
  if (options.close_stdout_early) {
    close(out_fd);
    out_fd = -1;
  }
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  ProcessResult result;
  auto input_done = [&] {
    return written >= input.size() && !(options.keep_stdin_open && options.keep_stdin_open(result));
  };
  if (input_done()) {
    close(in_fd);
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  std::vector<char> buf(std::max({options.err_chunk, options.out_chunk, size_t{65536}}));
  while (out_fd >= 0 || (err_fd >= 0 && options.read_err)) {
    const bool err_wanted = err_fd >= 0 && options.read_err && _count_lines(result.out) >= options.err_after_out_lines;
    std::vector<pollfd> fds;
    if (in_fd >= 0 && written < input.size()) fds.push_back({in_fd, POLLOUT, 0});
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    if (err_wanted) fds.push_back({err_fd, POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // A short wait when nothing is polled (input written, stdin held open, stderr not yet read).
    int wait_ms = fds.empty() ? 10 : static_cast<int>(std::min<long long>(left.count(), 100));
    if (fds.empty()) {
      poll(nullptr, 0, wait_ms);
    } else {
      poll(fds.data(), fds.size(), wait_ms);
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in_fd) {
        ssize_t n = write(in_fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN) written = input.size();  // the child closed its input
      } else {
        const size_t want = p.fd == err_fd ? options.err_chunk : options.out_chunk;
        ssize_t n = read(p.fd, buf.data(), want);
        std::string& sink = p.fd == out_fd ? result.out : result.err;
        if (n > 0) {
          sink.append(buf.data(), static_cast<size_t>(n));
          if (p.fd == err_fd && options.err_pause_ms > 0) poll(nullptr, 0, options.err_pause_ms);
          if (p.fd == out_fd && options.out_pause_ms > 0) poll(nullptr, 0, options.out_pause_ms);
        } else {
          close(p.fd);
          (p.fd == out_fd ? out_fd : err_fd) = -1;
        }
      }
    }
    if (out_fd >= 0 && options.close_stdout_after_lines > 0 &&
        _count_lines(result.out) >= options.close_stdout_after_lines) {
      close(out_fd);
      out_fd = -1;
    }
    if (in_fd >= 0 && input_done()) {
      close(in_fd);
      in_fd = -1;
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  // The child may outlive its pipes; it is waited for until the deadline, then killed.
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    poll(nullptr, 0, 10);
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

inline ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& input, int timeout_seconds = 600, bool close_stdout_early = false,
                                 rlim_t address_space_limit = 0) {
  RunOptions options;
  options.timeout_seconds = timeout_seconds;
  options.close_stdout_early = close_stdout_early;
  options.address_space_limit = address_space_limit;
  return run_process(program, args, input, options);
}

// A program started with its standard input and output on pipes, and its standard error on a
// third pipe (`err_pipe`) or on /dev/null (err is then -1). SIGPIPE is ignored here, so that a
// write to a program that has gone fails instead of ending the test.
struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};
inline Spawned spawn_piped(const std::string& program, const std::vector<std::string>& args, bool err_pipe) {
  int in_pipe[2], out_pipe[2], err_fds[2] = {-1, -1};
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  if (err_pipe && pipe(err_fds) != 0) throw std::runtime_error("pipe failed");
  Spawned child;
  child.pid = fork();
  if (child.pid < 0) throw std::runtime_error("fork failed");
  if (child.pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    const int err = err_pipe ? err_fds[1] : open("/dev/null", O_WRONLY);
    dup2(err, 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_fds[0], err_fds[1], err}) {
      if (fd > 2) close(fd);
    }
    exec_program(program, args);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (err_pipe) close(err_fds[1]);
  signal(SIGPIPE, SIG_IGN);
  child.in = in_pipe[1];
  child.out = out_pipe[0];
  child.err = err_fds[0];
  return child;
}

// A program started with pipes to its standard streams (spawn_piped): its process id and
// pipes, what its output gave that no line has been taken of, and its exit status once waited
// for. What Conversation and LiveProcess share.
class PipedChild {
 public:
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  pid_t pid() const { return pid_; }

 protected:
  PipedChild(const std::string& program, const std::vector<std::string>& args, bool err_pipe) {
    const Spawned child = spawn_piped(program, args, err_pipe);
    pid_ = child.pid;
    in_fd_ = child.in;
    out_fd_ = child.out;
    err_fd_ = child.err;
  }
  ~PipedChild() = default;

  // Takes the first whole line of what the output gave (without its line feed); false when
  // there is none yet.
  bool _take_line(std::string& line) {
    const size_t nl = pending_.find('\n');
    if (nl == std::string::npos) return false;
    line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return true;
  }

  // Waits for the program; its exit status (-1 when killed).
  int _wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int status_ = -1;
  std::string pending_;
};

// A program started with pipes to its standard input and output, spoken to one line at a
// time: for what must be looked at between two requests. Standard error goes to /dev/null,
// or with `unread_log` to a pipe that nobody reads before finish() (it fills up and stays
// full while the conversation lasts).
class Conversation : public PipedChild {
 public:
  Conversation(const std::string& program, const std::vector<std::string>& args, bool unread_log = false)
      : PipedChild(program, args, unread_log) {}
  ~Conversation() { finish(); }

  // The program's standard error, once finish() has read it (with `unread_log`).
  const std::string& log() const { return log_; }

  // Writes the line and its line feed, then reads one line back (without its line feed);
  // empty when the program closed its output.
  std::string exchange(const std::string& line) {
    const std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(in_fd_, data.data() + done, data.size() - done);
      if (n <= 0) return "";
      done += static_cast<size_t>(n);
    }
    for (std::string answer;;) {
      if (_take_line(answer)) return answer;
      char buf[65536];
      const ssize_t n = read(out_fd_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Closes the program's input, reads what is left of its log (when it goes to a pipe) and
  // waits for it; its exit status (-1 when killed).
  int finish() {
    if (pid_ <= 0) return status_;
    close(in_fd_);
    close(out_fd_);
    if (err_fd_ >= 0) {
      char buf[65536];
      ssize_t n;
      while ((n = read(err_fd_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) log_.append(buf, static_cast<size_t>(n));
      }
      close(err_fd_);
      err_fd_ = -1;
    }
    return _wait();
  }

 private:
  std::string log_;
};

// A program started with pipes to all three standard streams, written to whenever the test
// likes and read line by line with a deadline; standard error is collected meanwhile (so it
// never fills up). For what must arrive while the program is busy.
class LiveProcess : public PipedChild {
 public:
  LiveProcess(const std::string& program, const std::vector<std::string>& args) : PipedChild(program, args, true) {}
  ~LiveProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      finish();
    }
  }

  // Writes the text whole (standard error is read meanwhile); false when the program closed
  // its input.
  bool send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      pollfd fds[2] = {{in_fd_, POLLOUT, 0}, {err_fd_, POLLIN, 0}};
      poll(fds, err_fd_ >= 0 ? 2 : 1, 100);
      if (fds[1].revents != 0) _read_err();
      if (fds[0].revents == 0) continue;
      const ssize_t n = write(in_fd_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next line of standard output (without its line feed); empty when none came within
  // the time or the program closed its output.
  std::string read_line(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (std::string line;;) {
      if (_take_line(line)) return line;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || out_fd_ < 0) return "";
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      poll(fds, err_fd_ >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 100)));
      if (fds[1].revents != 0) _read_err();
      if (fds[0].revents != 0) _read_out();
    }
  }

  // Standard error so far (read for up to `settle_ms` more first).
  const std::string& err(int settle_ms = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settle_ms);
    do {
      pollfd p{err_fd_, POLLIN, 0};
      if (err_fd_ >= 0 && poll(&p, 1, 10) > 0) _read_err();
    } while (std::chrono::steady_clock::now() < deadline);
    return err_;
  }

  // Waits until standard error holds `text` `count` times (a log line the program writes when
  // it reaches a phase); false when it did not within the time or the program closed it.
  bool wait_for_err(const std::string& text, int count, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int found = 0;
      for (size_t at = err_.find(text); at != std::string::npos; at = err_.find(text, at + text.size())) ++found;
      if (found >= count) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || err_fd_ < 0) return false;
      pollfd fds[2] = {{err_fd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
      poll(fds, out_fd_ >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 100)));
      if (fds[0].revents != 0) _read_err();
      if (out_fd_ >= 0 && fds[1].revents != 0) _read_out();
    }
  }

  // Closes standard input, collects the rest of both outputs, and waits for the program; its
  // exit status (-1 when killed).
  int finish() {
    if (pid_ <= 0) return status_;
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      std::vector<pollfd> fds;
      if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
      if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
      poll(fds.data(), fds.size(), 100);
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == err_fd_) {
          _read_err();
        } else {
          _read_out();
        }
      }
    }
    return _wait();
  }

  // What standard output gave that read_line has not returned.
  const std::string& rest() const { return pending_; }

 private:
  // Reads what the pipe holds into `sink`; closes it at its end.
  static void _read_into(int& fd, std::string& sink) {
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      close(fd);
      fd = -1;
    } else {
      sink.append(buf, static_cast<size_t>(n));
    }
  }
  void _read_out() { _read_into(out_fd_, pending_); }
  void _read_err() { _read_into(err_fd_, err_); }

  std::string err_;
};

// Whether the tests (and so the programs they run, built alike) run under AddressSanitizer,
// whose allocator keeps freed memory for a while on purpose.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// The resident set of a running process in bytes, from /proc/<pid>/status (Linux).
inline size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmRSS for process " << pid;
  return 0;
}

// Splits a stream into its lines (without line feeds); a last line without one counts too.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace testsupport
