// The controller's two jobs, saving new sessions and checking the connection.
// Both run on the worker thread, take the logger through the bridge (so they
// never collide with a download for the web page), note a short outcome in
// the bridge and hand their result to the caller on the loop thread.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "app/controller.h"
#include "base/log.h"
#include "check/diagnose.h"
#include "link/mychron.h"
#include "link/whole_file.h"
#include "store/folder.h"

namespace app {

namespace {

constexpr std::string_view busySentence = "The MyChron was busy with a download for Tarvel. Try again when it finishes.";
constexpr std::string_view passingWords = "everything Tarvel Vero needs works";

std::vector<vero::SessionInfo> bySequence(std::vector<vero::SessionInfo> sessions) {
  std::ranges::stable_sort(sessions, {}, [](const vero::SessionInfo& s) { return vero::Sequence(s); });
  return sessions;
}

std::string joined(const std::vector<std::string>& sentences) {
  std::string out;
  for (const auto& s : sentences) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The session folder and the running totals of one save.
struct saveRun {
  vero::SessionFolder folder;
  SaveResult& result;
  std::vector<std::string> unsaved;  // the error of every file left out, each naming its file

  // Keeps one downloaded session in the folder: the one place where the
  // bytes from the logger become a file.
  std::expected<void, vero::LoggerError> keep(const vero::SessionInfo& session, const vero::Bytes& data) {
    auto path = folder.Save(data, session.Name);
    if (!path) return std::unexpected(path.error());
    result.Files.push_back(*path);
    vero::Infof("app", "saved {} ({}) to {}", session.Name, vero::HumanBytes(std::int64_t(data.size())),
                folder.Path);
    return {};
  }

  std::expected<void, vero::LoggerError> all(vero::BridgeServer& server, vero::MyChron& client) {
    auto listed = client.ListSessions();
    if (!listed) return std::unexpected(listed.error());
    for (const auto& session : bySequence(*listed)) {
      if (folder.Existing(session)) {
        ++result.Skipped;
        continue;
      }
      auto data = vero::DownloadWhole(
          session, [&](vero::HeldBytesWatch* watch) { return server.Download(client, session, watch); });
      if (!data && vero::IsFileFault(data.error(), session)) {
        vero::Warnf("app", "save new sessions: {}", data.error().Message);
        unsaved.push_back(data.error().Message);
        continue;
      }
      if (!data) return std::unexpected(data.error());
      // A copy damaged twice is kept all the same: it may be the only one.
      if (!data->fault.empty()) vero::Warnf("app", "save new sessions: {} Saved all the same.", data->fault);
      TRYV(keep(session, data->bytes));
    }
    return {};
  }
};

}  // namespace

void Controller::SaveNewSessions(std::string folder, std::function<void(const SaveResult&)> done) {
  queueJob([this, folder = std::move(folder), done = std::move(done)] { saveJob(folder, done); });
}

void Controller::CheckConnection(std::string folder, std::function<void(const CheckResult&)> done) {
  queueJob([this, folder = std::move(folder), done = std::move(done)] { checkJob(folder, done); });
}

void Controller::saveJob(const std::string& folderPath, const std::function<void(const SaveResult&)>& done) {
  SaveResult result{.Kind = SaveKind::SaveFailed, .Folder = folderPath};
  saveRun run{.folder = {folderPath}, .result = result};
  auto failed = [&](const std::string& error) {
    result.Kind = SaveKind::SaveFailed;
    result.Skipped = 0;
    result.Message = error;
    std::string note = "Save stopped: " + error;
    if (!result.Files.empty()) note += " " + SavedSentence(std::int64_t(result.Files.size()), 0);
    Server->Note(std::move(note), true);
    vero::Warnf("app", "save new sessions: {}", error);
  };

  if (auto made = run.folder.Create(); !made) {
    failed(made.error().Error());
  } else {
    auto used = Server->WithLogger(hooks_.jobWait, [&](vero::MyChron& client) { return run.all(*Server, client); });
    auto saved = std::int64_t(result.Files.size());
    if (!used.ran) {
      result = SaveResult{.Kind = SaveKind::SaveBusy, .Folder = folderPath};
      Server->Note(std::string(busySentence), true);
    } else if (!used.result) {
      failed(vero::errorText(used.result.error()));
    } else if (!run.unsaved.empty()) {
      // Every session was tried; the ones the logger could not give are named.
      result.Kind = SaveKind::SaveFailed;
      result.Message = joined(run.unsaved);
      std::string note = "Not every session was saved: " + result.Message;
      if (saved > 0) note += " " + SavedSentence(saved, result.Skipped);
      result.Skipped = 0;
      Server->Note(std::move(note), true);
    } else {
      result.Kind = SaveKind::SaveDone;
      Server->Note(SavedSentence(saved, result.Skipped), false);
    }
  }
  finishJob([done, result] { done(result); });
}

void Controller::checkJob(const std::string& folder, const std::function<void(const CheckResult&)>& done) {
  CheckResult result;
  std::optional<vero::Diagnose> check;
  // The report and its capture are named after the same moment.
  const auto started = std::chrono::system_clock::now();
  // The check opens its own connections; holding the logger only keeps the
  // web page and other jobs away meanwhile.
  auto used = Server->WithLogger(hooks_.jobWait, [&](vero::MyChron&) -> std::expected<void, vero::LoggerError> {
    check = vero::NewDiagnose(Server->Config);
    check->Echo = false;
    (void)check->CaptureBeside(folder, started);
    check->Run();
    return {};
  });
  if (!used.ran || !check) {
    result.Kind = CheckKind::CheckBusy;
  } else if (auto path = check->SaveReport(folder, started); !path) {
    result.Kind = CheckKind::CheckFailed;
    result.Message = path.error().Error();
  } else {
    result.Kind = CheckKind::CheckDone;
    result.Path = path->string();
    result.Verdict = check->Verdict();
    result.Passed = result.Verdict.find(passingWords) != std::string::npos;
    if (result.Passed) {
      Server->Note("Connection check passed.", false);
    } else {
      Server->Note("Connection check: " + std::string(result.Sentence()), true);
    }
  }
  finishJob([done, result] { done(result); });
}

}  // namespace app
