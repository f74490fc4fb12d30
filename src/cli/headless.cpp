// The hidden headless mode: the application core without a desktop. It keeps
// the bridge up for the web page and looks for the logger, prints the state
// as one line whenever its label changes, saves new sessions once at the
// first found state when asked to (or, with --save-each-time, at every new
// appearance of the logger, which the controller judges), stops the
// transfer in progress on SIGUSR1 and ends on SIGINT or SIGTERM. The log
// goes to standard error only.
//
// Threads: the state and save callbacks run on the controller's loop thread,
// which alone touches the last label and the started flag; the SIGUSR1
// listener only calls Stop; the main thread prints the ready line and waits
// for the quit signal. The first look may end before Start has returned, so
// lines from the loop are held back (under outMu_) until the ready line is out.
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "app/controller.h"
#include "app/signals.h"
#include "base/files.h"
#include "cli/commands.h"
#include "cli/report.h"
#include "wifi/nm.h"

namespace cli {

namespace {

// One formatted write per line, so lines never interleave with each other.
void printLine(const std::string& line) { vero::writeFd(STDOUT_FILENO, line); }

std::string label(const app::State& state) {
  std::string text(state.Tag());
  if (auto percent = state.Percent()) text += fmt::format(" {}%", *percent);
  if (state.Stopping) text += " stopping";
  return text;
}

class Printer {
 public:
  // eachTime: the controller saves at each appearance; this only reports.
  Printer(app::Controller& controller, std::string saveNewTo, bool eachTime)
      : controller_(controller), saveNewTo_(eachTime ? std::string() : std::move(saveNewTo)) {}

  // Writes the ready line (none when empty), then every line held back.
  void Open(const std::string& ready) {
    std::lock_guard lock(outMu_);
    printLine(ready + held_);
    held_.clear();
    opened_ = true;
  }

  void OnState(const app::State& state) {
    std::string now = label(state);
    if (now != lastLabel_) {
      lastLabel_ = now;
      emit(fmt::format("state: {}: {}\n", now, state.Headline()));
    }
    if (state.Found() && !saveNewTo_.empty() && !saveStarted_) {
      saveStarted_ = true;
      controller_.SaveNewSessions(expandHome(saveNewTo_), [this](const app::SaveResult& r) { OnSaved(r); });
    }
  }

  void OnWifi(const app::WifiEvent& e) {
    using Kind = app::WifiStep;
    switch (e.Kind) {
      case Kind::Joining: emit(fmt::format("wifi: joining {}\n", e.Network)); break;
      case Kind::Joined: emit(fmt::format("wifi: joined {}\n", e.Network)); break;
      case Kind::Saved:
        if (e.Save) OnSaved(*e.Save);
        break;
      case Kind::Back: emit(fmt::format("wifi: back on {}\n", e.Left)); break;
      case Kind::Left: emit(fmt::format("wifi: left {}\n", e.Network)); break;
      case Kind::BackFailed: emit(fmt::format("wifi: could not come back from {}: {}\n", e.Network, e.Reason)); break;
      case Kind::CouldNotJoin:
        // NetworkManager's refusal comes again at every appearance: it is told once.
        if (e.Join == app::JoinKind::Refused && !e.FirstRefusal) break;
        emit(fmt::format("wifi: could not join {}: {}\n", e.Network, e.Reason));
        if (e.FirstRefusal) {
          emit(
              "note: NetworkManager does not let this user activate connections; the polkit rule in "
              "tarvel-link(1) lets it\n");
        }
        break;
    }
  }

  void OnSaved(const app::SaveResult& result) {
    switch (result.Kind) {
      case app::JobOutcome::Done:
        emit(fmt::format("save: saved {}, skipped {}\n", result.Files.size(), result.Skipped));
        break;
      case app::JobOutcome::Busy: emit("save: busy\n"); break;
      default: emit(fmt::format("save: failed after {}: {}\n", result.Files.size(), result.Message));
    }
    auto last = controller_.Gate->Snapshot().Last;
    emit(fmt::format("note: {}\n", last ? last->Text : ""));
  }

 private:
  void emit(const std::string& line) {
    std::lock_guard lock(outMu_);
    if (opened_) {
      printLine(line);
    } else {
      held_ += line;
    }
  }

  app::Controller& controller_;
  std::string saveNewTo_;
  std::string lastLabel_;
  bool saveStarted_ = false;
  std::mutex outMu_;  // guards the two fields below
  bool opened_ = false;
  std::string held_;
};

}  // namespace

std::string NetworkFolderName(std::string_view network) {
  // A network's name comes from the radio: it never names a path of its own.
  std::string name(network);
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "_" + name;
  return name;
}

int runHeadless(const Options& opts) {
  app::BlockSignals(app::Signals::QuitAndStop);  // before the controller starts its threads
  // Both live until the process ends: a quit signal ends it at once, with
  // nothing stopped or joined first.
  auto* controller = app::NewController(opts.port, opts.config).release();
  auto* lines = new Printer(*controller, opts.saveNewTo, opts.saveEachTime);
  controller->OnState = [lines](const app::State& s) { lines->OnState(s); };
  if (opts.saveEachTime) {
    controller->SaveEachTime(expandHome(opts.saveNewTo), [lines](const app::SaveResult& r) { lines->OnSaved(r); });
  }
  if (opts.joinWifi) {
    auto* networks = wifi::OpenNetworkManager().release();
    controller->UseNetworks(*networks);
    controller->OnWifi = [lines](const app::WifiEvent& e) { lines->OnWifi(e); };
    controller->JoinByItself(true, [dir = expandHome(opts.saveNewTo)](const std::string& network) {
      return (std::filesystem::path(dir) / NetworkFolderName(network)).string();
    });
  }
  app::OnStopSignal([controller] { controller->Stop(); });
  controller->Start();
  lines->Open(controller->BridgeRunning() ? fmt::format("ready: http://127.0.0.1:{}\n", controller->Port()) : "");
  app::WaitForQuit();
  return 0;
}

}  // namespace cli
