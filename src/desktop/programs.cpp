// Starting desktop programs: dialogs (zenity, kdialog) that are waited for,
// and openers (xdg-open) that are not. Children get the null device for their
// standard streams and default signal handling (this process ignores
// SIGPIPE, and an ignored signal would stay ignored across exec).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/language.h"
#include "base/log.h"
#include "base/thread.h"
#include "desktop/desktop.h"

extern char** environ;

namespace desktop {
namespace {

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Starts program, a full path, and returns its id.
std::expected<pid_t, SystemError> spawn(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  SpawnSetup setup;
  pid_t pid = -1;
  int err = posix_spawn(&pid, program.c_str(), setup.Actions(), setup.Attr(), argv.data(), environ);
  if (err != 0) return std::unexpected(SystemError::FromErrno(err));
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program's full path in an absolute folder of $PATH. Relative entries
// are passed over: nothing we start may be picked up from the current folder.
std::optional<std::string> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string candidate = std::string(dir) + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

bool answeredYes(const std::string& program, const std::vector<std::string>& arguments) {
  auto pid = spawn(program, arguments);
  return pid && waitExit(*pid) == 0;
}

}  // namespace

std::expected<void, SystemError> startDetached(const std::string& program, const std::vector<std::string>& arguments) {
  std::optional<std::string> path = program;
  if (program.find('/') == std::string::npos) path = findOnPath(program);
  if (!path) return std::unexpected(SystemError::FromErrno(ENOENT));
  pid_t pid = TRY(spawn(*path, arguments));
  // The child may outlive this process (xdg-open can become the opened
  // program), so nothing joins this thread; it only reaps the child.
  try {
    std::thread([pid] {
      vero::NameThread("child-reaper");
      waitExit(pid);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the program runs all the same and is left for the
    // system to reap when this process ends.
  }
  return {};
}

bool Ask(std::string_view title, std::string_view text, std::stop_token stop, std::string_view otherwise) {
  if (auto zenity = findOnPath("zenity")) {
    return answeredYes(*zenity,
                       {"--question", "--title=" + std::string(title), "--text=" + markup(text), "--width=460"});
  }
  if (auto kdialog = findOnPath("kdialog")) {
    return answeredYes(*kdialog, {"--title", std::string(title), "--yesno", std::string(text)});
  }
  // Most notification servers draw buttons: the question can be answered
  // there. Where none does, it is only told, and that counts as no; a
  // question nobody can answer there gives way to the other way of doing it.
  if (auto chosen = Choose(title, text, {{"yes", _("Yes")}, {"no", _("Not now")}}, stop)) return *chosen == "yes";
  if (otherwise.empty()) {
    Tell(title, text);
  } else {
    auto question = text.rfind("\n\n");
    std::string told(question == std::string_view::npos ? std::string_view() : text.substr(0, question + 2));
    Tell(title, told + std::string(otherwise));
  }
  return false;
}

void Open(std::string_view target) {
  if (auto started = startDetached("xdg-open", {std::string(target)}); !started)
    vero::Warnf("tray", "could not open {} with xdg-open: {}", target, started.error().text);
}

}  // namespace desktop
