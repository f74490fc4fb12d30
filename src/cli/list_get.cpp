// The list and get commands: the sessions on the MyChron as a table or JSON,
// and saving chosen sessions (or all) into a folder, skipping those already
// there. Both run once and end the process.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/report.h"
#include "cli/session_table.h"
#include "link/mychron.h"
#include "store/folder.h"
#include "store/save.h"

namespace cli {

namespace {

// The listed sessions, oldest first, keeping only names that are safe to
// join to a folder path (the list parser already drops the others).
std::vector<vero::SessionInfo> sortedSessions(const std::vector<vero::SessionInfo>& listed) {
  std::vector<vero::SessionInfo> safe;
  for (const auto& s : listed) {
    if (vero::IsSessionFileName(s.Name)) safe.push_back(s);
  }
  return vero::BySequence(std::move(safe));
}

// The sessions the names ask for, in the order given; every name is checked
// before anything is downloaded.
std::vector<vero::SessionInfo> choose(const std::vector<vero::SessionInfo>& sessions,
                                      const std::vector<std::string>& names) {
  if (names.size() == 1 && vero::AsciiLower(names.front()) == "all") return sessions;
  std::vector<vero::SessionInfo> chosen;
  for (std::string name : names) {
    if (name.find('.') == std::string::npos) name += ".xrz";
    auto found = std::ranges::find_if(sessions,
                                      [&](const auto& s) { return vero::EqualsIgnoringAsciiCase(s.Name, name); });
    if (found == sessions.end()) {
      fail(1, "The MyChron has no session called {}. `tarvel-link list` shows what it has.", name);
    }
    chosen.push_back(*found);
  }
  return chosen;
}

void warnIfNotCompressed(const vero::SessionInfo& session, vero::ByteView data) {
  std::string name = vero::AsciiLower(session.Name);
  if (!name.ends_with(".xrz") || vero::LooksLikeZlib(data)) return;
  vero::ByteView head(data.data(), std::min<std::size_t>(data.size(), 4));
  vero::Warnf("get",
              "{} does not start like a compressed AiM session ({}). Saved anyway; run `tarvel-link diagnose` and "
              "send the report.",
              session.Name, vero::Hex(head, 4));
}

// What get prints of each session: a line on standard output for each one
// skipped or saved, the progress line on a terminal, a warning for each one
// left out or damaged.
class GetPrinter : public vero::SaveObserver {
 public:
  GetPrinter(std::string dir, bool showProgress) : dir_(std::move(dir)), showProgress_(showProgress) {}

  void Skipped(const vero::SessionInfo& session, const std::string&) override {
    writeOut(vero::Tr("{}: already in {}, skipped\n", session.Name, dir_));
    ++skipped;
  }
  void Downloading(const vero::SessionInfo& session) override { progress_.emplace(session.Name, showProgress_); }
  void Downloaded(const vero::SessionInfo&) override {
    if (showProgress_) vero::EndStatusLine();
  }
  void Arrived(const vero::SessionInfo& session, vero::ByteView data) override { warnIfNotCompressed(session, data); }
  void FileFault(const vero::SessionInfo& session, const vero::DeviceError& err) override {
    vero::Warnf("get", "{}", err.Message);
    unsaved.push_back(session.Name);
  }
  void Damaged(const vero::SessionInfo& session, const std::string& fault) override {
    vero::Warnf("get", "{} Saved all the same: it may be the only copy.", fault);
    damaged.push_back(session.Name);
  }
  void Saved(const vero::SessionInfo& session, const std::string& path, vero::ByteView data) override {
    writeOut(vero::Tr("{}: saved {} to {}\n", session.Name, vero::HumanBytes(std::int64_t(data.size())), path));
    ++saved;
  }

  // Through the log, which blanks and redraws it around its entries.
  void Progress(std::int64_t received, std::int64_t total) {
    if (!progress_) return;
    if (auto line = progress_->Update(received, total)) vero::ShowStatusLine(*line);
  }

  int saved = 0, skipped = 0;
  std::vector<std::string> unsaved, damaged;

 private:
  std::string dir_;
  bool showProgress_;
  std::optional<ProgressLine> progress_;
};

}  // namespace

void list(const Options& opts) {
  std::vector<vero::SessionInfo> listed;
  {
    vero::MyChron client(opts.config);
    auto result = client.ListSessions();
    client.Finish();
    if (!result) reportFailure(result.error());
    listed = std::move(*result);
  }
  auto sessions = vero::BySequence(std::move(listed));
  if (opts.json) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& s : sessions) array.push_back(vero::toJSON(s));
    writeOut(vero::encodeJSONIndented(array) + "\n");
  } else if (sessions.empty()) {
    writeOut(_("The MyChron has no sessions.\n"));
  } else {
    std::string table = std::string(_(tableHeader.data())) + "\n";
    for (const auto& s : sessions) table += sessionLine(s) + "\n";
    writeOut(table);
  }
  exitProcess(0);
}

void get(const Options& opts) {
  if (opts.positional.size() < 2) {
    fail(2, "Which session? For example: tarvel-link get a_0012.xrz, or tarvel-link get all");
  }
  // Ctrl-C or a SIGTERM while a session is written removes its ".part":
  // the session is held whole in memory until then, so a part file is
  // never a start to resume from, and the next run writes it afresh.
  vero::RemovePartsOnStopSignals();
  std::string dir = folder(opts);
  vero::SessionFolder target{dir};
  if (auto made = target.Create(); !made) fail(1, "Could not create {}: {}", dir, made.error().Error());

  // One client for the listing and every download; ending the process
  // closes its connection and keepalive.
  vero::MyChron client(opts.config);
  auto listed = client.ListSessions();
  if (!listed) reportFailure(listed.error());
  std::vector<std::string> names(opts.positional.begin() + 1, opts.positional.end());
  auto chosen = choose(sortedSessions(*listed), names);
  if (chosen.empty()) {
    writeOut(_("The MyChron has no sessions.\n"));
    exitProcess(0);
  }

  GetPrinter out(dir, isTerminal(STDERR_FILENO));
  auto progress = [&](std::int64_t received, std::int64_t total) { out.Progress(received, total); };
  auto fetch = [&](const vero::SessionInfo& session) {
    return vero::DownloadWhole(session,
                               [&](vero::HeldBytesWatch* watch) { return client.Download(session, progress, watch); });
  };
  auto done = vero::SaveSessions(target, chosen, fetch, out);
  if (!done && !done.error().Session.empty()) {
    fail(1, "Could not save {}: {}", done.error().Session, vero::errorText(done.error().Error));
  }
  if (!done) reportFailure(std::get<vero::DeviceError>(done.error().Error));
  auto [saved, skipped, unsaved, damaged] = std::tie(out.saved, out.skipped, out.unsaved, out.damaged);
  std::string already = skipped ? vero::Tr(", {} already there", skipped) : "";
  writeOut(vero::Tr("Done: {} saved{}. Drop the .xrz files onto Tarvel to open them.\n", saved, already));
  std::string failures;
  if (!unsaved.empty()) failures = vero::Tr("Not saved: {}.", vero::Join(unsaved, ", "));
  if (!damaged.empty()) {
    failures += vero::Tr("{}Saved but damaged as the MyChron sent it: {}.", failures.empty() ? "" : " ",
                         vero::Join(damaged, ", "));
  }
  if (!failures.empty()) failText(1, failures);
  exitProcess(0);
}

}  // namespace cli
