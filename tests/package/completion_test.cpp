// Shell completion: a real interactive zsh and bash, driven through a
// pseudo-terminal as a user's Tab drives them, must list the commands, the
// options each command reads, folders after -o and "all" for get. The bash
// function is also run on typed lines directly, and whatever it offers the
// option parser must accept; the zsh function is held to the same rule on
// the options it names.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "cli/options.h"
#include "support/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Words = std::set<std::string>;

const fs::path completionDir = fs::path(TARVEL_SOURCE_DIR) / "data" / "completion";

std::string quoted(const std::string& word) { return "'" + word + "'"; }

// What the bash completion offers for the typed words, the last one being
// the word under the cursor.
Words offered(const std::vector<std::string>& typed, const fs::path& cwd = {}) {
  std::string words = "tarvel-link";
  for (const auto& w : typed) words += " " + quoted(w);
  std::string script = fmt::format(
      "source {}; COMP_WORDS=({}); COMP_CWORD={}; COMP_LINE=\"${{COMP_WORDS[*]}}\"; _tarvel_link; "
      "printf '%s\\n' \"${{COMPREPLY[@]}}\"",
      quoted((completionDir / "tarvel-link.bash").string()), words, typed.size());
  testsupport::RunOptions options;
  options.cwd = cwd;
  auto ran = testsupport::run("bash", {"--norc", "--noprofile", "-c", script}, options);
  EXPECT_TRUE(ran) << ran.error();
  if (!ran) return {};
  EXPECT_EQ(ran->exitCode, 0) << ran->err;
  EXPECT_EQ(ran->err, "");
  Words out;
  std::istringstream lines(ran->out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

bool takesValue(const std::string& option) {
  return option == "--device" || option == "-o" || option == "--output" || option == "--port" || option == "--capture";
}

// The parser accepts the option after the words before it (a value is added
// when the option takes one).
void expectAccepted(std::vector<std::string> before, const std::string& option) {
  before.push_back(option);
  if (takesValue(option)) before.push_back(option == "--port" ? "47815" : "x");
  auto parsed = cli::parseArgs(before, vero::DefaultConfig());
  bool wrongUse = !parsed && parsed.error().code == 2;
  EXPECT_FALSE(wrongUse) << option << ": " << (parsed ? "" : parsed.error().text);
}

TEST(BashCompletion, OffersTheCommandsFirst) {
  EXPECT_EQ(offered({""}), (Words{"diagnose", "get", "help", "list", "serve"}));
  EXPECT_EQ(offered({"d"}), (Words{"diagnose"}));
  // After a global option the command word is still the next one.
  EXPECT_EQ(offered({"--device", "127.0.0.1", "l"}), (Words{"list"}));
}

TEST(BashCompletion, OffersWhatEachCommandReads) {
  struct Case {
    std::vector<std::string> typed;
    Words want;
  } cases[] = {
      {{"-"}, {"--device", "-v", "--verbose", "--capture", "--version", "-h", "--help"}},
      {{"list", "-"}, {"--device", "-v", "--verbose", "--capture", "--json"}},
      {{"get", "-"}, {"--device", "-v", "--verbose", "--capture", "-o", "--output"}},
      {{"diagnose", "--"}, {"--device", "--verbose", "--capture", "--output"}},
      {{"serve", "--p"}, {"--port"}},
      {{"get", ""}, {"all"}},
      {{"get", "-o", "/tmp", "a"}, {"all"}},
      {{"get", "all", ""}, {}},
      {{"list", ""}, {}},
      {{"serve", "--port", ""}, {}},
      {{"--device", ""}, {}},
      {{"list", "--capture", "a.pcap", "--j"}, {"--json"}},
  };
  for (const auto& c : cases) EXPECT_EQ(offered(c.typed), c.want) << fmt::format("{}", fmt::join(c.typed, " "));
}

TEST(BashCompletion, OffersFoldersAfterOutput) {
  testsupport::TempDir dir;
  fs::create_directories(dir.Path() / "sessions");
  dir.Write("notes.txt", "not a folder");
  EXPECT_EQ(offered({"get", "all", "-o", ""}, dir.Path()), (Words{"sessions"}));
  EXPECT_EQ(offered({"diagnose", "--output", "s"}, dir.Path()), (Words{"sessions"}));
}

TEST(BashCompletion, EverythingOfferedIsAccepted) {
  Words seen;
  for (const std::vector<std::string>& before :
       {std::vector<std::string>{}, {"list"}, {"get", "all"}, {"diagnose"}, {"serve"}}) {
    auto typed = before;
    typed.push_back("-");
    for (const auto& option : offered(typed)) {
      expectAccepted(before, option);
      seen.insert(option);
    }
  }
  // And every option of the usage text is offered somewhere.
  for (const char* option :
       {"--device", "-o", "--output", "--port", "--json", "-v", "--verbose", "--capture", "--version"}) {
    EXPECT_TRUE(seen.contains(option)) << option;
  }
}

TEST(ZshCompletion, ParsesAndNamesOnlyAcceptedOptions) {
  fs::path script = completionDir / "_tarvel-link";
  auto syntax = testsupport::run("zsh", {"-n", script.string()});
  if (!syntax) GTEST_SKIP() << "zsh is not installed; ./dev deps installs it";
  EXPECT_EQ(syntax->exitCode, 0) << syntax->err;

  std::ifstream in(script);
  std::stringstream text;
  text << in.rdbuf();
  std::string body = text.str();
  // Options of the _arguments specs: '--json[...]', '(- *)--version[...]'
  // and brace lists such as {-o,--output}'[...]'.
  Words named;
  auto oneOf = [](char c, std::string_view set) { return set.find(c) != std::string_view::npos; };
  for (std::size_t at = body.find('-'); at != std::string::npos; at = body.find('-', at + 1)) {
    if (at == 0 || !oneOf(body[at - 1], "'{,)")) continue;
    std::size_t end = at + 1;
    while (end < body.size() && (std::islower(static_cast<unsigned char>(body[end])) || body[end] == '-')) ++end;
    if (end == body.size() || !oneOf(body[end], "[,}")) continue;
    std::string word = body.substr(at, end - at);
    bool isLong = word.starts_with("--");
    if ((isLong && word.size() > 2) || (!isLong && word.size() == 2)) named.insert(word);
  }
  EXPECT_EQ(named, (Words{"--device", "-v", "--verbose", "--capture", "--version", "-h", "--help", "-o", "--output",
                          "--json", "--port"}));
  for (const auto& option : named) expectAccepted({}, option);
}

// ---- A real interactive shell on a pseudo-terminal ----

constexpr std::string_view prompt = "READY> ";

// An interactive shell on the child side of a pseudo-terminal; the test
// types on the parent side and reads what the shell draws. The shell and
// everything it starts are killed when the handle goes away.
class ShellOnPty {
 public:
  static std::optional<ShellOnPty> Start(std::vector<std::string> argv,
                                         const std::vector<std::pair<std::string, std::string>>& vars) {
    vero::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::nullopt;
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) return std::nullopt;
    // Wide enough that no listing wraps.
    winsize size{.ws_row = 50, .ws_col = 200, .ws_xpixel = 0, .ws_ypixel = 0};
    ::ioctl(master.get(), TIOCSWINSZ, &size);

    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry = *e;
      std::string_view key = entry.substr(0, entry.find('='));
      bool replaced = std::ranges::any_of(vars, [&](const auto& kv) { return kv.first == key; });
      if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [key, value] : vars) env.push_back(key + "=" + value);
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      ::setsid();
      int tty = ::open(name, O_RDWR);
      if (tty < 0) ::_exit(127);
      ::ioctl(tty, TIOCSCTTY, 0);
      ::dup2(tty, 0);
      ::dup2(tty, 1);
      ::dup2(tty, 2);
      if (tty > 2) ::close(tty);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    return ShellOnPty(std::move(master), pid);
  }

  ShellOnPty(ShellOnPty&& o) noexcept
      : master_(std::move(o.master_)), pid_(std::exchange(o.pid_, -1)), out_(std::move(o.out_)) {}
  ShellOnPty& operator=(ShellOnPty&&) = delete;
  ~ShellOnPty() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  void Type(std::string_view keys) {
    while (!keys.empty()) {
      ssize_t n = ::write(master_.get(), keys.data(), keys.size());
      if (n <= 0) return;
      keys.remove_prefix(std::size_t(n));
    }
  }

  // Waits until text shows in what the shell drew from offset on.
  bool WaitFor(std::string_view text, std::size_t from = 0,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_.find(text, std::min(from, out_.size())) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{.fd = master_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(master_.get(), chunk, sizeof chunk);
      if (n <= 0) return false;  // the shell ended
      out_.append(chunk, std::size_t(n));
    }
    return true;
  }

  const std::string& Output() const { return out_; }

 private:
  ShellOnPty(vero::Fd master, pid_t pid) : master_(std::move(master)), pid_(pid) {}
  vero::Fd master_;
  pid_t pid_ = -1;
  std::string out_;
};

// The text a terminal would show, without its control sequences: CSI and OSC
// sequences and two-byte escapes go, as do control characters other than
// line feed and carriage return.
std::string withoutControls(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == 0x1b && i + 1 < raw.size()) {
      char kind = raw[++i];
      if (kind == '[') {
        while (i + 1 < raw.size() && !(raw[i + 1] >= 0x40 && raw[i + 1] <= 0x7e)) ++i;
        ++i;
      } else if (kind == ']') {
        while (i + 1 < raw.size() && raw[i + 1] != '\a' && raw[i + 1] != 0x1b) ++i;
        ++i;
      }
      continue;
    }
    if (c < 0x20 && c != '\n' && c != '\r') continue;
    out += char(c);
  }
  return out;
}

// What one Tab offered: the candidates listed under the line, and the line
// as it stands afterwards (where a single candidate is written straight in).
struct Offer {
  Words listed;
  std::string line;
};

std::ostream& operator<<(std::ostream& os, const Offer& o) {
  return os << "listed {" << fmt::format("{}", fmt::join(o.listed, " ")) << "}, line \"" << o.line << "\"";
}

// The words of a listing line: the candidates before a zsh description
// ("--output  -o  -- the folder to save to"), or a row of columns. A
// directory's trailing "/" is dropped.
void addCandidates(std::string_view line, Words& out) {
  if (auto description = line.find(" -- "); description != std::string_view::npos) line = line.substr(0, description);
  std::istringstream words{std::string(line)};
  for (std::string w; words >> w;) {
    if (w.size() > 1 && w.ends_with('/')) w.pop_back();
    out.insert(w);
  }
}

// Ctrl-X Ctrl-P is bound in each shell to print the line between << and >>.
constexpr std::string_view showLine = "\x18\x10";

// Types the line, presses Tab, and reads what the shell shows until the
// line is printed back.
std::optional<Offer> pressTab(ShellOnPty& shell, const std::string& typed) {
  if (!shell.WaitFor(prompt)) return std::nullopt;
  shell.Type(typed);
  std::size_t mark = shell.Output().size();
  if (!shell.WaitFor(typed, mark)) return std::nullopt;
  mark = shell.Output().size();
  shell.Type("\t");
  shell.Type(showLine);
  if (!shell.WaitFor(">>\r\n", mark)) return std::nullopt;
  std::string shown = withoutControls(std::string_view(shell.Output()).substr(mark));
  Offer offer;
  std::istringstream lines(shown);
  bool first = true;  // the rest of the edited line, where a single candidate is written
  for (std::string line; std::getline(lines, line); first = false) {
    if (auto open = line.find("<<"); open != std::string::npos) {
      offer.line = line.substr(open + 2, line.rfind(">>") - open - 2);
      break;
    }
    if (first) continue;
    // What the line shows before the cursor went back to its start.
    std::string shownFirst;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, '\r');) {
      if (!part.empty()) {
        shownFirst = part;
        break;
      }
    }
    if (shownFirst.empty() || shownFirst.find(prompt) != std::string::npos) continue;
    addCandidates(shownFirst, offer.listed);
  }
  return offer;
}

struct Shell {
  std::string name;
  bool bashCompletion = false;  // with Debian's bash-completion loaded first
};

void PrintTo(const Shell& shell, std::ostream* os) {
  *os << shell.name << (shell.bashCompletion ? " with bash-completion" : "");
}

std::string shellLabel(const ::testing::TestParamInfo<Shell>& info) {
  return info.param.name + (info.param.bashCompletion ? "WithBashCompletion" : "");
}

constexpr const char* debianBashCompletion = "/usr/share/bash-completion/bash_completion";

class CompletionInAShell : public ::testing::TestWithParam<Shell> {
 protected:
  void SetUp() override {
    const Shell& shell = GetParam();
    std::string path = "/usr/bin/" + shell.name;
    if (!fs::exists(path)) path = "/bin/" + shell.name;
    if (!fs::exists(path)) GTEST_SKIP() << shell.name << " is not installed; ./dev deps installs it";
    if (shell.bashCompletion && !fs::exists(debianBashCompletion))
      GTEST_SKIP() << "bash-completion is not installed; ./dev deps installs it";
    shellPath_ = path;
    fs::create_directories(home_.Path() / "target/sessions");
    fs::create_directories(home_.Path() / "target/laps");
    home_.Write("target/notes.txt", "not a folder");
    if (shell.name == "zsh") {
      home_.Write("zdot/.zshrc", fmt::format("fpath=({} $fpath)\n"
                                             "autoload -Uz compinit && compinit -u -D\n"
                                             "PS1='{}'\n"
                                             "unsetopt list_types\n"
                                             "show-line() {{ print -rn -- $'\\n<<'\"$BUFFER\"$'>>\\n' }}\n"
                                             "zle -N show-line\n"
                                             "bindkey '^X^P' show-line\n",
                                             quoted(completionDir.string()), prompt));
    } else {
      std::string rc = fmt::format(
          "PS1='{}'\n"
          "bind 'set completion-display-width 0'\n"
          "bind 'set show-all-if-ambiguous on'\n"
          "bind 'set completion-query-items 0'\n"
          "bind 'set page-completions off'\n"
          "bind 'set bell-style none'\n"
          "bind 'set enable-bracketed-paste off'\n",
          prompt);
      if (shell.bashCompletion) rc += fmt::format(". {}\n", debianBashCompletion);
      rc += fmt::format(". {}\n", quoted((completionDir / "tarvel-link.bash").string()));
      rc += "bind -x '\"\\C-x\\C-p\": printf \"<<%s>>\\n\" \"$READLINE_LINE\"'\n";
      home_.Write("bashrc", rc);
    }
  }

  std::optional<Offer> tab(const std::string& typed) {
    std::vector<std::string> argv = {shellPath_, "-i"};
    if (GetParam().name == "bash")
      argv = {shellPath_, "--noprofile", "--rcfile", (home_.Path() / "bashrc").string(), "-i"};
    auto shell = ShellOnPty::Start(argv, {{"HOME", home_.Path().string()},
                                          {"ZDOTDIR", (home_.Path() / "zdot").string()},
                                          {"HISTFILE", "/dev/null"},
                                          {"TERM", "xterm"},
                                          {"LC_ALL", "C.UTF-8"}});
    EXPECT_TRUE(shell) << "the shell could not be started on a pseudo-terminal";
    if (!shell) return std::nullopt;
    auto offer = pressTab(*shell, typed);
    EXPECT_TRUE(offer) << "no answer to Tab after \"" << typed << "\"; the shell showed:\n"
                       << withoutControls(shell->Output());
    return offer;
  }

  testsupport::TempDir home_;
  std::string shellPath_;
};

TEST_P(CompletionInAShell, TabOffersWhatTheCommandLineReads) {
  std::string folder = (home_.Path() / "target").string() + "/";
  struct Case {
    std::string typed;
    Words listed;
    std::string line;  // the line after Tab; the typed line when empty
  } cases[] = {
      {"tarvel-link ", {"diagnose", "get", "help", "list", "serve"}, ""},
      // One candidate: written straight into the line.
      {"tarvel-link get ", {}, "tarvel-link get all "},
      // Folders only, not the file beside them.
      {"tarvel-link get -o " + folder, {"laps", "sessions"}, ""},
      {"tarvel-link diagnose -", {"--device", "-v", "--verbose", "--capture", "-o", "--output"}, ""},
      {"tarvel-link serve --", {"--device", "--verbose", "--capture", "--port"}, ""},
  };
  for (const auto& c : cases) {
    auto offer = tab(c.typed);
    if (!offer) continue;
    EXPECT_EQ(offer->listed, c.listed) << c.typed << " -> " << *offer;
    EXPECT_EQ(offer->line, c.line.empty() ? c.typed : c.line) << c.typed << " -> " << *offer;
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, CompletionInAShell,
                         ::testing::Values(Shell{"zsh"}, Shell{"bash"}, Shell{"bash", true}), shellLabel);

}  // namespace
