// Running programs from tests: a one-shot run that captures exit status,
// standard output and standard error, and a background process whose output
// is drained by a reader thread so that it never blocks on a full pipe.
// Children get default signal dispositions, an empty signal mask and their
// own process group; a background process is killed (with its group) and
// reaped when its handle goes away. Also a temporary folder that removes
// itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

struct Spawn {
  // Variables set (or replaced) on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables removed from the inherited environment.
  std::vector<std::string> unset;
  // Working directory of the child; empty keeps ours.
  std::filesystem::path cwd;
};

struct RunResult {
  int exitCode = -1;      // -1 when the child ended by a signal or was killed
  int termSignal = 0;     // the signal that ended it, else 0
  bool timedOut = false;  // killed because it outlived the time limit
  std::string out;
  std::string err;
};

struct RunOptions : Spawn {
  std::optional<std::string> input;  // standard input; /dev/null when absent
  std::chrono::milliseconds timeout = 30s;
};

// Runs path (searched on PATH when it has no slash) with args and waits for
// it, killing it after the time limit. Fails only when it cannot be started.
std::expected<RunResult, std::string> run(const std::string& path, const std::vector<std::string>& args,
                                          const RunOptions& options = {});

// run that a test expects to start: a program that cannot be started is a
// test failure, and its result is then empty.
RunResult MustRun(const std::string& path, const std::vector<std::string>& args, const RunOptions& options);
RunResult MustRun(const std::string& path, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(120));

enum class Stream { Out, Err };

struct ExitStatus {
  int exitCode = -1;
  int termSignal = 0;
};

class Process {
 public:
  static std::expected<Process, std::string> Start(const std::string& path, const std::vector<std::string>& args,
                                                   const Spawn& spawn = {});
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t Pid() const;

  // The next whole line of standard output (without its line feed), or
  // nothing when none arrives before the time limit or the output ends.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 10s);
  // Waits until the text appears anywhere in the stream's output so far.
  bool WaitFor(Stream stream, std::string_view text, std::chrono::milliseconds timeout = 10s);
  // Everything the stream has carried so far.
  std::string Output(Stream stream) const;

  bool SendSignal(int sig);
  // The exit status once the process has ended, or nothing on time-out.
  std::optional<ExitStatus> WaitForExit(std::chrono::milliseconds timeout = 10s);

 private:
  struct State;
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A fresh folder under $TMPDIR (or /tmp), removed with its content on
// destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& Path() const { return path_; }
  // Writes content to a file at the relative path (folders made as needed)
  // and returns its full path.
  std::filesystem::path Write(const std::filesystem::path& relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
