// The MyChron client: the retry loop around one connection and keepalive,
// the session list and look-up, downloads that resume across attempts, and
// the checks on a downloaded session file.
#include "link/mychron.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"

namespace vero {

using std::chrono::steady_clock;

namespace {

DeviceError emptyFile(const SessionInfo& session) {
  return deviceErr(DeviceErrorKind::UnexpectedReply, "The MyChron sent an empty file for {}.", session.Name);
}

}  // namespace

MyChron::MyChron(Config config) : config_(std::move(config)), stop_(std::make_shared<std::atomic<bool>>(false)) {}

MyChron::~MyChron() { Finish(); }

void MyChron::Cancel() { stop_->store(true); }

void MyChron::stopKeepalive() {
  if (keepalive_) keepalive_->Stop();
  keepalive_.reset();
}

void MyChron::Finish() {
  if (conn_) conn_->Close();
  conn_.reset();
  stopKeepalive();
}

DeviceResult<DeviceConnection*> MyChron::open() {
  if (conn_) return conn_.get();
  // The keepalive starts before the TCP connect and runs across reconnects
  // until a retry or Finish stops it.
  if (!keepalive_) {
    keepalive_ = std::make_unique<Keepalive>(config_.DeviceHost, config_.KeepalivePort, config_.KeepaliveInterval,
                                             config_.Capture);
    keepalive_->Start();
  }
  auto conn = std::make_unique<DeviceConnection>(config_, keepalive_.get(), stop_);
  if (auto opened = conn->Open(); !opened) {
    conn->Close();
    return std::unexpected(std::move(opened).error());
  }
  conn_ = std::move(conn);
  return conn_.get();
}

void MyChron::pause(Duration span) const {
  auto deadline = steady_clock::now() + span;
  while (!stop_->load()) {
    auto left = deadline - steady_clock::now();
    if (left <= Duration::zero()) return;
    std::this_thread::sleep_for(std::min<Duration>(left, std::chrono::milliseconds(200)));
  }
}

// The actions of this client fail only with DeviceError, so every error is
// weighed for a retry here.
DeviceResult<void> MyChron::withDevice(std::string_view what, const Action& act) {
  const int attempts = std::max(config_.Attempts, 1);
  DeviceError last;
  for (int n = 1; n <= attempts; ++n) {
    if (stop_->load()) return std::unexpected(stoppedError());
    auto result = [&]() -> DeviceResult<void> {
      DeviceConnection* conn = TRY(open());
      return act(*conn);
    }();
    if (result) return {};
    last = std::move(result).error();
    if (conn_) conn_->Close();
    conn_.reset();
    if (!last.Retryable() || n >= attempts) break;
    Duration wait = config_.RetryDelay * n;
    std::string_view message = last.Message;
    if (message.ends_with('.')) message.remove_suffix(1);
    Warnf("device", "{} failed: {}. Reconnecting in {:.1f} s (attempt {} of {}).", what, message,
          std::chrono::duration<double>(wait).count(), n + 1, config_.Attempts);
    stopKeepalive();
    pause(wait);
  }
  return std::unexpected(std::move(last));
}

DeviceResult<std::vector<SessionInfo>> MyChron::ListSessions() {
  ParsedList parsed;
  TRYV(withDevice("Reading the session list", [&](DeviceConnection& conn) -> DeviceResult<void> {
    // The list is small and never resumed: each attempt starts afresh.
    TransferTrace trace;
    Bytes buffer;
    Bytes list = TRY(conn.Transfer(ReadRequest{}, trace, buffer, {}));
    lastTrace_ = std::move(trace);
    parsed = parseSessionList(list);
    return {};
  }));
  // Rows and not one session among them is no empty logger but a reply that
  // is not a list (binary bytes, another file's): an empty list has no row,
  // at most its header.
  if (parsed.sessions.empty() && parsed.rows > 0) {
    Warnf("device", "the session list holds {} row{} and no session", parsed.rows, plural(parsed.rows));
    return std::unexpected(deviceErr(DeviceErrorKind::UnexpectedReply,
                                     "The MyChron's session list could not be read: none of its {} row{} names a "
                                     "session file.",
                                     parsed.rows, plural(parsed.rows)));
  }
  std::vector<SessionInfo> sessions = std::move(parsed.sessions);
  Infof("device", "the MyChron lists {} session{}", sessions.size(), plural(std::int64_t(sessions.size())));
  lastList_ = sessions;
  return sessions;
}

DeviceResult<SessionInfo> MyChron::Session(std::string_view name) {
  if (!IsSessionFileName(name)) {
    return std::unexpected(deviceErr(DeviceErrorKind::NotFound, "{} is not a session file name.", name));
  }
  auto find = [&]() -> const SessionInfo* {
    // Session file names are ASCII by rule, so ASCII folding is all the
    // folding there is to do.
    auto it = std::ranges::find_if(lastList_,
                                   [&](const SessionInfo& s) { return EqualsIgnoringAsciiCase(s.Name, name); });
    return it == lastList_.end() ? nullptr : &*it;
  };
  if (const SessionInfo* known = find()) return *known;
  TRY(ListSessions());
  if (const SessionInfo* listed = find()) return *listed;
  return std::unexpected(deviceErr(DeviceErrorKind::NotFound, "The MyChron has no session called {}.", name));
}

DeviceResult<Bytes> MyChron::Download(const SessionInfo& session, const ProgressFunc& progress, HeldBytesWatch* watch) {
  const auto began = steady_clock::now();
  // One resume buffer for all attempts: a broken attempt leaves in it what
  // arrived, and the next one asks for the rest.
  if (!Requestable(session.Name)) {
    return std::unexpected(deviceErr(DeviceErrorKind::NotFound,
                                     "{} cannot be downloaded: the MyChron's read request carries at most {} "
                                     "characters of a session name, and this one has {}.",
                                     session.Name, maxReadPath - SessionPath("").size(), session.Name.size()));
  }
  Bytes buffer;
  // Declared after the buffer, so ended before it: on every way out but
  // success the watch lets go of the buffer before it is freed.
  struct LetGo {
    HeldBytesWatch* watch;
    ~LetGo() {
      if (watch) watch->Dropping();
    }
  } held{watch};
  Bytes file;
  const ReadRequest request{SessionPath(session.Name)};
  TRYV(withDevice("Downloading " + session.Name, [&](DeviceConnection& conn) -> DeviceResult<void> {
    TransferTrace trace;
    file = TRY(conn.Transfer(request, trace, buffer, progress, watch));
    lastTrace_ = std::move(trace);
    return {};
  }));
  if (file.empty()) return std::unexpected(emptyFile(session));
  // The file is the storage the watch was reading; it goes to the caller whole.
  held.watch = nullptr;
  if (session.Bytes && *session.Bytes != std::int64_t(file.size())) {
    Warnf("device", "{}: the list says {} bytes, {} arrived", session.Name, *session.Bytes, file.size());
  }
  Infof("device", "{}: {} in {:.1f} s", session.Name, HumanBytes(std::int64_t(file.size())),
        std::chrono::duration<double>(steady_clock::now() - began).count());
  return file;
}

std::string SessionPath(std::string_view name) { return fmt::format("1:/mem/{}", name); }

bool Requestable(std::string_view name) { return SessionPath(name).size() <= maxReadPath; }

bool IsFileFault(const DeviceError& err, const SessionInfo& session) {
  if (err.Kind == DeviceErrorKind::NotFound) return true;
  return err.Kind == DeviceErrorKind::UnexpectedReply && err.Message == emptyFile(session).Message;
}

bool LooksLikeZlib(ByteView bytes) {
  if (bytes.size() < 2) return false;
  return (bytes[0] & 0x0f) == 8 && ((unsigned(bytes[0]) << 8) | bytes[1]) % 31 == 0;
}

std::optional<Bytes> inflateZlib(ByteView bytes) {
  if (bytes.size() <= 6) return std::nullopt;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  struct Ender {
    z_stream* z;
    ~Ender() { inflateEnd(z); }
  } end{&z};
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = uInt(std::min<std::size_t>(bytes.size(), UINT32_MAX));
  Bytes out;
  std::size_t produced = 0;
  for (;;) {
    if (out.size() - produced < 16384) out.resize(std::max<std::size_t>(out.size() * 2, 65536));
    z.next_out = out.data() + produced;
    z.avail_out = uInt(std::min<std::size_t>(out.size() - produced, UINT32_MAX));
    int rc = inflate(&z, Z_NO_FLUSH);
    produced = out.size() - z.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR with input left means no progress was possible: truncated.
    if (rc != Z_OK) return std::nullopt;
    if (z.avail_in == 0 && z.avail_out != 0) return std::nullopt;
  }
  out.resize(produced);
  return out;
}

std::string_view plural(std::int64_t count) { return count == 1 ? "" : "s"; }

}  // namespace vero
