// The program's own files: where the log, the configuration folder, the
// first-run marker, the lock and the start-at-login entry live (after the XDG
// variables), and the operations on them. Also the pure text helpers.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "desktop/desktop.h"
#include "icon/icon.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// The variable's value when it is set and not empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string home() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
  // Without $HOME the account's own entry still names the home folder.
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return {};
}

// $XDG_CONFIG_HOME when absolute, else ~/.config when $HOME is set; empty
// when neither determines it.
std::string userConfigDir() {
  std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg.starts_with('/') ? xdg : std::string();
  std::string h = env("HOME");
  return h.empty() ? std::string() : h + "/.config";
}

std::string tempDir() {
  std::string t = env("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

std::string firstRunMarker() { return (fs::path(ConfigDir()) / "welcome-shown").string(); }

std::mutex loginArgumentsMu;
std::vector<std::string> loginArguments;  // guarded by loginArgumentsMu

std::string loginExec() {
  std::string exec = desktopExec(ExePath());
  std::lock_guard lock(loginArgumentsMu);
  for (const auto& a : loginArguments) {
    exec.push_back(' ');
    exec.append(desktopExec(a));
  }
  return exec;
}

std::string loginEntry() {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tarvel Vero\n"
         "Comment=Download MyChron sessions over Wi-Fi for Tarvel\n"
         "Exec=" +
         loginExec() +
         "\n"
         // Without the program (after it was removed) the desktop skips the
         // entry instead of failing to start it at every login.
         "TryExec=" +
         desktopString(ExePath()) +
         "\n"
         "Icon=tarvel-link\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Letters and digits of any script, judged by the C.UTF-8 classification
// (whose "alnum" holds the digits of other scripts too).
bool plainExecPath(std::string_view path) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::mbstate_t state{};
  for (std::size_t at = 0; at < path.size();) {
    unsigned char c = static_cast<unsigned char>(path[at]);
    if (c < 0x80) {
      if (!std::isalnum(c) && std::string_view("/._-+").find(char(c)) == std::string_view::npos) return false;
      ++at;
      continue;
    }
    if (utf8 == nullptr) return false;
    wchar_t wc = 0;
    locale_t old = uselocale(utf8);
    std::size_t n = std::mbrtowc(&wc, path.data() + at, path.size() - at, &state);
    bool ok = n != 0 && n <= path.size() - at && iswalnum_l(static_cast<wint_t>(wc), utf8);
    uselocale(old);
    if (!ok) return false;  // not a letter or digit, or not UTF-8 at all
    at += n;
  }
  return true;
}

}  // namespace

std::string ExePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) {
    // The first command-line word, as the process was started.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    return first;
  }
  fs::path resolved = fs::canonical(exe, ec);
  return ec ? exe.string() : resolved.string();
}

std::string LogPath() {
  std::string state = env("XDG_STATE_HOME");
  if (state.empty()) state = home() + "/.local/state";
  return state + "/tarvel-vero/tarvel-vero.log";
}

std::string ConfigDir() {
  std::string config = userConfigDir();
  return (config.empty() ? tempDir() : config) + "/tarvel-link";
}

std::string autostartPath() {
  std::string config = userConfigDir();
  if (config.empty()) config = home() + "/.config";
  return config + "/autostart/tarvel-vero.desktop";
}

std::string lockPath() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    std::string dir = env(name);
    if (!dir.empty()) return dir + "/tarvel-vero.lock";
  }
  return "/tmp/tarvel-vero.lock";
}

bool FirstRun() {
  std::string marker = firstRunMarker();
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) return false;
  if (vero::makeDirs(fs::path(marker).parent_path())) (void)vero::writeFile(marker, "1\n");
  return true;
}

bool SingleInstance() {
  // Close-on-exec: a program we start (a file manager through xdg-open) must
  // not inherit the descriptor and keep the lock after we are gone.
  vero::Fd fd(::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return true;  // unprotected, but running
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Held, deliberately never closed: the lock ends with the process.
  [[maybe_unused]] int held = fd.release();
  return true;
}

bool inTemporaryFolder(std::string_view exePath) {
  if (exePath.starts_with("/tmp/")) return true;
  std::string t = tempDir();
  while (!t.empty() && t.back() == '/') t.pop_back();
  t += '/';
  return exePath.starts_with(t);
}

bool RunningFromTemp() { return inTemporaryFolder(ExePath()); }

bool LoginEnabled() {
  // Read with the system's own calls: a stream opens a folder without
  // complaint and then reads nothing, which would count as an empty entry,
  // and waits for ever on a FIFO.
  auto read = vero::ReadRegularFile(autostartPath(), 1 << 20);
  if (!read) return false;
  const std::string& entry = *read;
  return entry.find("\nHidden=true") == std::string::npos &&
         entry.find("X-GNOME-Autostart-enabled=false") == std::string::npos;
}

void SetLoginArguments(std::vector<std::string> arguments) {
  std::lock_guard lock(loginArgumentsMu);
  loginArguments = std::move(arguments);
}

std::expected<void, SystemError> SetLogin(bool on) {
  fs::path path = autostartPath();
  if (!on) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(SystemError::FromErrno());
  }
  TRYV(vero::makeDirs(path.parent_path()));
  return vero::writeFile(path, loginEntry());
}

std::string desktopExec(std::string_view path) {
  if (!path.empty() && plainExecPath(path)) return std::string(path);
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '"':
      case '$':
      case '`':
        out += '\\';
        out += c;
        break;
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      // A line break would end the Exec line and start a line of the path's
      // choosing; the entry's own escapes keep it inside the value.
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string desktopString(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    switch (value[i]) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Leading spaces of a value are dropped unless escaped.
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += value[i];
    }
  }
  return out;
}

std::string EscapeMenu(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

std::string markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

std::string TrayIcon(icon::Kind kind) { return icon::PNG(icon::Tray(kind, 48)); }

}  // namespace desktop
