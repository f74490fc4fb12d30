// The controller's two jobs, saving new sessions and checking the connection.
// Both run on the worker thread, take the logger through the gate (so they
// never collide with a download for the web page), note a short outcome in
// the gate and hand their result to the caller on the loop thread.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "app/controller.h"
#include "base/language.h"
#include "base/log.h"
#include "base/text.h"
#include "base/wording.h"
#include "check/diagnose.h"
#include "link/mychron.h"
#include "store/folder.h"
#include "store/save.h"

namespace app {

namespace {

constexpr const char* busySentence = N_("The MyChron was busy with a download for Tarvel. Try again when it finishes.");
constexpr const char* stayedBusySentence = N_("The MyChron stayed busy with a download for Tarvel.");

// What the job keeps of a save as it goes: the files saved, the sessions
// skipped, and the error of every file left out (each naming its file).
struct SaveNotes : vero::SaveObserver {
  SaveResult& result;
  std::vector<std::string> unsaved;

  explicit SaveNotes(SaveResult& r) : result(r) {}

  void Skipped(const vero::SessionInfo&, const std::string&) override { ++result.Skipped; }
  void FileFault(const vero::SessionInfo&, const vero::DeviceError& err) override {
    vero::Warnf("app", "save new sessions: {}", err.Message);
    unsaved.push_back(err.Message);
  }
  void Damaged(const vero::SessionInfo&, const std::string& fault) override {
    vero::Warnf("app", "save new sessions: {} Saved all the same.", fault);
  }
  void Saved(const vero::SessionInfo& session, const std::string& path, vero::ByteView data) override {
    result.Files.push_back(path);
    vero::Infof("app", "saved {} ({}) to {}", session.Name, vero::HumanBytes(std::int64_t(data.size())), result.Folder);
  }
};

// How a save ended, as the job saw it: everything its outcome depends on.
struct SaveEnd {
  std::optional<std::string> folderFault;  // the folder could not be made: a whole sentence
  bool ran = false;                        // the logger was had
  std::optional<std::string> loggerFault;  // the use of the logger failed: its text
  bool turnMissed = false;                 // a turn with the logger never came
  std::optional<vero::SaveStop> stop;
  std::vector<std::string> unsaved;  // the error of every file left out
  std::int64_t saved = 0;
  std::int64_t skipped = 0;
};

// What the job reports of it: the result's kind, message and count skipped,
// the note it leaves in the gate (failed unless done), and whether the
// message also goes to the log as a warning.
struct SaveTold {
  JobOutcome Kind = JobOutcome::Failed;
  std::string Message;
  std::int64_t Skipped = 0;
  std::string Note;
  bool Warned = false;
};

// The save's outcome ladder, first match wins; folderWords names the folder.
SaveTold tellSave(const SaveEnd& end, std::string_view folderWords) {
  // message is a whole sentence: the note and the result both use it as it is.
  auto stopped = [&](std::string message) {
    std::string note = vero::Tr("Save stopped: {}", message);
    if (end.saved > 0) note = fmt::format("{} {}", note, SavedSentence(end.saved, 0, folderWords));
    return SaveTold{.Kind = JobOutcome::Failed, .Message = std::move(message), .Note = std::move(note), .Warned = true};
  };
  if (end.folderFault) return stopped(*end.folderFault);
  if (!end.ran) return {.Kind = JobOutcome::Busy, .Note = _(busySentence)};
  if (end.loggerFault) return stopped(*end.loggerFault);
  if (end.turnMissed) return stopped(_(stayedBusySentence));
  if (end.stop && !end.stop->Session.empty()) {
    return stopped(
        vero::Tr("Could not save {} to {}: {}.", end.stop->Session, folderWords, vero::errorText(end.stop->Error)));
  }
  if (end.stop) return stopped(vero::errorText(end.stop->Error));
  if (!end.unsaved.empty()) {
    // Every session was tried; the ones the logger could not give are named.
    std::string message = vero::Join(end.unsaved, " ");
    std::string note = vero::Tr("Not every session was saved: {}", message);
    if (end.saved > 0) note = fmt::format("{} {}", note, SavedSentence(end.saved, end.skipped, folderWords));
    return {.Kind = JobOutcome::Failed, .Message = std::move(message), .Note = std::move(note)};
  }
  return {.Kind = JobOutcome::Done, .Skipped = end.skipped, .Note = SavedSentence(end.saved, end.skipped, folderWords)};
}

}  // namespace

std::string_view CheckResult::Finding() const {
  std::string_view verdict = Verdict;
  if (verdict.starts_with("Result: ")) verdict.remove_prefix(8);
  return verdict;
}

std::string CheckResult::Sentence() const { return vero::Capitalize(Finding()); }

void Controller::SaveNewSessions(std::string folder, std::function<void(const SaveResult&)> done) {
  queueJob([this, folder = std::move(folder), done = std::move(done)] { saveJob(folder, done); });
}

void Controller::CheckConnection(std::string folder, std::function<void(const CheckResult&)> done) {
  queueJob([this, folder = std::move(folder), done = std::move(done)] { checkJob(folder, done); });
}

vero::LoggerRun Controller::saveAtOnce(const vero::SessionFolder& folder, vero::SaveObserver& notes,
                                       std::optional<vero::SaveStop>& stop) {
  return Gate->WithLogger(hooks_.jobWait, [&](vero::MyChron& client) -> std::expected<void, vero::LoggerError> {
    auto listed = TRY(client.ListSessions());
    auto fetch = [&](const vero::SessionInfo& session) { return Gate->DownloadWhole(client, session); };
    if (auto saved = vero::SaveSessions(folder, vero::BySequence(std::move(listed)), fetch, notes); !saved) {
      stop = saved.error();
    }
    return {};
  });
}

vero::LoggerRun Controller::saveFileByFile(const vero::SessionFolder& folder, vero::SaveObserver& notes,
                                           std::optional<vero::SaveStop>& stop, bool& turnMissed) {
  constexpr auto turn = vero::LoggerTurn::AfterOthers;
  std::vector<vero::SessionInfo> listed;
  auto list = Gate->WithLogger(
      hooks_.eachTimeWait,
      [&](vero::MyChron& client) -> std::expected<void, vero::LoggerError> {
        listed = TRY(client.ListSessions());
        return {};
      },
      turn);
  if (!list.ran || !list.result) return list;
  for (const auto& session : vero::BySequence(std::move(listed))) {
    // What the folder holds needs no turn with the logger.
    if (auto existing = folder.Existing(session)) {
      notes.Skipped(session, *existing);
      continue;
    }
    auto one = Gate->WithLogger(
        hooks_.eachTimeWait,
        [&](vero::MyChron& client) -> std::expected<void, vero::LoggerError> {
          auto fetch = [&](const vero::SessionInfo& s) { return Gate->DownloadWhole(client, s); };
          if (auto saved = vero::SaveSessions(folder, {session}, fetch, notes); !saved) stop = saved.error();
          return {};
        },
        turn);
    if (!one.ran) {
      turnMissed = true;
      break;
    }
    if (stop) break;
  }
  return list;
}

void Controller::saveJob(const std::string& folderPath, const std::function<void(const SaveResult&)>& done,
                         bool eachFile) {
  SaveResult result{.Kind = JobOutcome::Failed, .Folder = folderPath};
  vero::SessionFolder folder{folderPath};
  const std::string words = vero::FolderWords(folderPath);
  SaveNotes notes(result);
  SaveEnd end;
  if (auto made = folder.Create(); !made) {
    end.folderFault = vero::Tr("Could not create the folder {}: {}.", words, made.error().Error());
  } else {
    auto used = eachFile ? saveFileByFile(folder, notes, end.stop, end.turnMissed)
                         : saveAtOnce(folder, notes, end.stop);
    end.ran = used.ran;
    if (used.ran && !used.result) end.loggerFault = vero::errorText(used.result.error());
  }
  end.saved = std::int64_t(result.Files.size());
  end.skipped = result.Skipped;
  end.unsaved = std::move(notes.unsaved);

  SaveTold told = tellSave(end, words);
  result.Kind = told.Kind;
  result.Message = told.Message;
  result.Skipped = told.Skipped;
  if (told.Kind == JobOutcome::Busy) result.Files.clear();
  if (told.Warned) vero::Warnf("app", "save new sessions: {}", told.Message);
  Gate->Note(std::move(told.Note), told.Kind != JobOutcome::Done);
  finishJob([done, result] { done(result); });
}

void Controller::checkJob(const std::string& folder, const std::function<void(const CheckResult&)>& done) {
  CheckResult result;
  std::optional<vero::Diagnose> check;
  // The report and its capture are named after the same moment.
  const auto started = std::chrono::system_clock::now();
  // The check opens its own connections; holding the logger only keeps the
  // web page and other jobs away meanwhile.
  auto used = Gate->WithLogger(hooks_.jobWait, [&](vero::MyChron&) -> std::expected<void, vero::LoggerError> {
    check = vero::NewDiagnose(Gate->Config);
    check->Echo = false;
    // The watcher's cached list, like the sighting's.
    if (Gate->localAddresses) check->addresses = Gate->localAddresses;
    (void)check->CaptureBeside(folder, started);
    check->Run();
    if (hooks_.checked) hooks_.checked(*check);
    return {};
  });
  if (!used.ran || !check) {
    result.Kind = JobOutcome::Busy;
  } else if (auto path = check->SaveReport(folder, started); !path) {
    result.Kind = JobOutcome::Failed;
    result.Message = path.error().Error();
  } else {
    result.Kind = JobOutcome::Done;
    result.Path = path->string();
    result.Verdict = check->Verdict();
    result.Passed = check->Passed();
    if (result.Passed) {
      Gate->Note(_("Connection check passed."), false);
    } else {
      Gate->Note(vero::Tr("Connection check: {}", result.Finding()), true);
    }
  }
  finishJob([done, result] { done(result); });
}

}  // namespace app
