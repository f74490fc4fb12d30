// posix_spawn with pipes and poll; see process.h for the contract.
#include "support/process.h"

#include <gtest/gtest.h>
#include "base/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

using vero::Fd;

struct Pipe {
  Fd read, write;
};

std::expected<Pipe, std::string> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::vector<std::string> childEnvironment(const Spawn& spawn) {
  auto dropped = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    if (std::ranges::find(spawn.unset, name) != spawn.unset.end()) return true;
    return std::ranges::any_of(spawn.env, [&](const auto& kv) { return kv.first == name; });
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (!dropped(*e)) env.emplace_back(*e);
  }
  for (const auto& [name, value] : spawn.env) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts the child with the three descriptors as its standard streams.
std::expected<pid_t, std::string> spawnChild(const std::string& path, const std::vector<std::string>& args,
                                             const Spawn& spawn, int in, int out, int err) {
  // Checked before spawning: under qemu-user (the arm64 test run)
  // posix_spawn cannot report a failed exec, and the child just ends with 127.
  if (path.find('/') != std::string::npos && ::access(path.c_str(), X_OK) != 0) {
    return std::unexpected(path + ": " + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (!spawn.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spawn.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = childEnvironment(spawn);
  auto argp = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(path + ": " + std::strerror(rc));
  return pid;
}

ExitStatus decode(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {};
}

// Reaps the child if it has ended; polls until the deadline.
std::optional<ExitStatus> reapBy(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode(status);
    if (r < 0 && errno != EINTR) return ExitStatus{};
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Appends what the descriptor has; false at end of stream or on error.
bool drain(int fd, std::string& into) {
  std::array<char, 8192> buf;
  ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  into.append(buf.data(), std::size_t(n));
  return true;
}

// Writes to a pipe whose reader may be gone without taking a SIGPIPE: the
// signal is blocked on this thread and any pending one is consumed.
ssize_t writeNoSigpipe(int fd, std::string_view data) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data.data(), data.size());
  if (n < 0 && errno == EPIPE) {
    timespec zero{};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n;
}

Fd devNull() { return Fd(::open("/dev/null", O_RDWR | O_CLOEXEC)); }

}  // namespace

std::expected<RunResult, std::string> run(const std::string& path, const std::vector<std::string>& args,
                                          const RunOptions& options) {
  auto out = makePipe();
  auto err = makePipe();
  if (!out || !err) return std::unexpected(out ? err.error() : out.error());
  Fd inRead, inWrite;
  if (options.input) {
    auto in = makePipe();
    if (!in) return std::unexpected(in.error());
    inRead = std::move(in->read);
    inWrite = std::move(in->write);
    ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  } else {
    inRead = devNull();
  }
  auto pid = spawnChild(path, args, options, inRead.get(), out->write.get(), err->write.get());
  if (!pid) return std::unexpected(pid.error());
  inRead.reset();
  out->write.reset();
  err->write.reset();

  RunResult result;
  auto deadline = Clock::now() + options.timeout;
  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
  if (pending.empty()) inWrite.reset();
  while (out->read || err->read || inWrite) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      killGroup(*pid);
      break;
    }
    std::array<pollfd, 3> fds{pollfd{out->read.get(), POLLIN, 0}, pollfd{err->read.get(), POLLIN, 0},
                              pollfd{inWrite.get(), POLLOUT, 0}};
    if (::poll(fds.data(), fds.size(), int(std::min<long long>(left, 100))) < 0 && errno != EINTR) break;
    if (fds[0].revents && !drain(out->read.get(), result.out)) out->read.reset();
    if (fds[1].revents && !drain(err->read.get(), result.err)) err->read.reset();
    if (fds[2].revents) {
      ssize_t n = writeNoSigpipe(inWrite.get(), pending);
      if (n > 0) pending.remove_prefix(std::size_t(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) inWrite.reset();
    }
  }
  auto status = reapBy(*pid, result.timedOut ? Clock::time_point::max() : deadline);
  if (!status) {
    result.timedOut = true;
    killGroup(*pid);
    status = reapBy(*pid, Clock::time_point::max());
  }
  result.exitCode = status->exitCode;
  result.termSignal = status->termSignal;
  return result;
}

struct Process::State {
  pid_t pid = -1;
  bool reaped = false;
  ExitStatus status;

  mutable std::mutex lock;
  std::condition_variable changed;
  std::string out, err;                     // guarded by lock
  bool outEnded = false, errEnded = false;  // guarded by lock
  std::size_t lineStart = 0;                // start of the next unread stdout line

  std::jthread reader;

  // Runs on the reader thread until both streams end or a stop is asked.
  void DrainLoop(std::stop_token stop, Fd outFd, Fd errFd) {
    while (!stop.stop_requested() && (outFd || errFd)) {
      std::array<pollfd, 2> fds{pollfd{outFd.get(), POLLIN, 0}, pollfd{errFd.get(), POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents) continue;
        Fd& fd = i == 0 ? outFd : errFd;
        std::string chunk;
        bool open = drain(fd.get(), chunk);
        std::lock_guard guard(lock);
        (i == 0 ? out : err) += chunk;
        if (!open) {
          fd.reset();
          (i == 0 ? outEnded : errEnded) = true;
        }
        changed.notify_all();
      }
    }
    std::lock_guard guard(lock);
    outEnded = errEnded = true;
    changed.notify_all();
  }
};

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

Process::~Process() {
  if (!state_) return;
  if (!state_->reaped) {
    killGroup(state_->pid);
    reapBy(state_->pid, Clock::time_point::max());
  }
  state_->reader.request_stop();
}

std::expected<Process, std::string> Process::Start(const std::string& path, const std::vector<std::string>& args,
                                                   const Spawn& spawn) {
  auto out = makePipe();
  auto err = makePipe();
  if (!out || !err) return std::unexpected(out ? err.error() : out.error());
  Fd in = devNull();
  auto pid = spawnChild(path, args, spawn, in.get(), out->write.get(), err->write.get());
  if (!pid) return std::unexpected(pid.error());
  out->write.reset();
  err->write.reset();
  auto state = std::make_unique<State>();
  state->pid = *pid;
  State* s = state.get();
  state->reader = std::jthread([s, o = std::move(out->read), e = std::move(err->read)](std::stop_token stop) mutable {
    s->DrainLoop(stop, std::move(o), std::move(e));
  });
  return Process(std::move(state));
}

pid_t Process::Pid() const { return state_->pid; }

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock guard(s.lock);
  auto complete = [&] { return s.out.find('\n', s.lineStart) != std::string::npos; };
  s.changed.wait_for(guard, timeout, [&] { return complete() || s.outEnded; });
  auto end = s.out.find('\n', s.lineStart);
  if (end == std::string::npos) {
    // A last line without a line feed counts once the output has ended.
    if (!s.outEnded || s.lineStart == s.out.size()) return std::nullopt;
    end = s.out.size();
  }
  std::string line = s.out.substr(s.lineStart, end - s.lineStart);
  s.lineStart = std::min(end + 1, s.out.size());
  return line;
}

bool Process::WaitFor(Stream stream, std::string_view text, std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock guard(s.lock);
  const std::string& buf = stream == Stream::Out ? s.out : s.err;
  const bool& ended = stream == Stream::Out ? s.outEnded : s.errEnded;
  s.changed.wait_for(guard, timeout, [&] { return buf.find(text) != std::string::npos || ended; });
  return buf.find(text) != std::string::npos;
}

std::string Process::Output(Stream stream) const {
  std::lock_guard guard(state_->lock);
  return stream == Stream::Out ? state_->out : state_->err;
}

bool Process::SendSignal(int sig) { return !state_->reaped && ::kill(state_->pid, sig) == 0; }

std::optional<ExitStatus> Process::WaitForExit(std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (!s.reaped) {
    auto status = reapBy(s.pid, Clock::now() + timeout);
    if (!status) return std::nullopt;
    s.reaped = true;
    s.status = *status;
  }
  return s.status;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::filesystem::path dir = base && *base && std::filesystem::is_directory(base) ? base : "/tmp";
  std::string pattern = (dir / "tarvel-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::filesystem::path& relative, std::string_view content) const {
  auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary | std::ios::trunc).write(content.data(), std::streamsize(content.size()));
  return full;
}

RunResult MustRun(const std::string& path, const std::vector<std::string>& args, const RunOptions& options) {
  auto ran = run(path, args, options);
  EXPECT_TRUE(ran) << path << ": " << ran.error();
  if (!ran) return {};
  return *ran;
}

RunResult MustRun(const std::string& path, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  return MustRun(path, args, RunOptions{.timeout = timeout});
}

}  // namespace testsupport
