// The save loop shared by `get` and the save job.
#include "store/save.h"

#include "link/mychron.h"

namespace vero {

void SaveObserver::Skipped(const SessionInfo&, const std::string&) {}
void SaveObserver::Downloading(const SessionInfo&) {}
void SaveObserver::Downloaded(const SessionInfo&) {}
void SaveObserver::Arrived(const SessionInfo&, ByteView) {}
void SaveObserver::FileFault(const SessionInfo&, const DeviceError&) {}
void SaveObserver::Damaged(const SessionInfo&, const std::string&) {}
void SaveObserver::Saved(const SessionInfo&, const std::string&, ByteView) {}

std::expected<void, SaveStop> SaveSessions(const SessionFolder& folder, const std::vector<SessionInfo>& sessions,
                                           const SessionFetch& fetch, SaveObserver& observer) {
  for (const auto& session : sessions) {
    if (auto existing = folder.Existing(session)) {
      observer.Skipped(session, *existing);
      continue;
    }
    observer.Downloading(session);
    auto data = fetch(session);
    observer.Downloaded(session);
    if (!data && IsFileFault(data.error(), session)) {
      // Only this file is concerned: the next one may well arrive.
      observer.FileFault(session, data.error());
      continue;
    }
    if (!data) return std::unexpected(SaveStop{.Error = data.error()});
    observer.Arrived(session, data->bytes);
    // A copy damaged twice is kept all the same: it may be the only one.
    if (!data->fault.empty()) observer.Damaged(session, data->fault);
    auto path = folder.Save(data->bytes, session.Name);
    if (!path) return std::unexpected(SaveStop{.Error = path.error(), .Session = session.Name});
    observer.Saved(session, *path, data->bytes);
  }
  return {};
}

}  // namespace vero
