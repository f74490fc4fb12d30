// The device errors, and the device connection: connect, greet, send, wait
// for the next frame with the stop and keepalive-stall rules, and the words
// for every way that can fail.
#include "link/device.h"

#include "base/log.h"
#include "base/wording.h"
#include "link/capture.h"
#include "link/keepalive.h"
#include "link/socket.h"

namespace vero {

using std::chrono::steady_clock;

// The default arm stands for Cancelled and for any value without a case of its own, so a kind
// added to the enum reports "cancelled" until it gets one.
std::string_view DeviceError::Code() const {
  switch (Kind) {
    case DeviceErrorKind::Unreachable: return "unreachable";
    case DeviceErrorKind::Stalled: return "stalled";
    case DeviceErrorKind::Dropped: return "dropped";
    case DeviceErrorKind::UnexpectedReply: return "unexpected-reply";
    case DeviceErrorKind::NotFound: return "not-found";
    default: return "cancelled";
  }
}

// Goes by the enumerator's number, not its name: kinds 0 to 3 may be tried again. Inserting or
// reordering kinds in DeviceErrorKind therefore changes the answer with no compile error.
bool DeviceError::Retryable() const {
  int k = int(Kind);
  return k >= 0 && k <= 3;
}

std::string DeviceError::Advice() const {
  const Words& words = ActiveWords();
  switch (Kind) {
    case DeviceErrorKind::Unreachable:
      return fmt::format(
          "Check {} is joined to the MyChron's Wi-Fi (AiM-MYC5- and its serial number on a MyChron 5), that the "
          "logger is on with Menu > Wi-Fi set to AUTO or ON, and that Race Studio is closed on every computer: the "
          "MyChron accepts one connection at a time. Then try again. For a step-by-step check, {}.",
          words.Machine, words.Diagnose);
    case DeviceErrorKind::Stalled:
    case DeviceErrorKind::Dropped:
      return "The MyChron's Wi-Fi stopped answering, which it sometimes does. Switch the logger off and on, rejoin "
             "its Wi-Fi, and try again.";
    case DeviceErrorKind::UnexpectedReply:
      return fmt::format(
          "The MyChron answered in a way this helper does not recognise. At the car, {} and send the report it "
          "saves; it shows exactly what the logger said.",
          words.Diagnose);
    case DeviceErrorKind::NotFound: return "List the sessions again; the logger may have been cleared or renumbered.";
    default: return "Choose the session again when you want it.";
  }
}

namespace {

// The TCP socket as a device transport, written into the capture when one
// is on.
class TCPTransport final : public DeviceTransport {
 public:
  TCPTransport(TCPSocket socket, const Config& config) : socket_(std::move(socket)) {
    if (config.Capture) {
      capture_ = std::make_unique<CaptureFlow>(config.Capture, CaptureFlow::Kind::Tcp, config.DeviceHost,
                                               config.TCPPort);
    }
  }
  std::expected<std::size_t, SockError> Receive(std::span<std::uint8_t> into, Duration limit,
                                                const StopCheck& stop) override {
    if (capture_) capture_->WriteHeld();
    auto got = socket_.Receive(into, limit, stop);
    if (capture_) capture_->Hold(got, into);
    return got;
  }
  std::expected<void, SockError> SendAll(ByteView bytes, Duration limit) override {
    auto sent = socket_.SendAll(bytes, limit);
    if (capture_ && sent) capture_->Sent(bytes);
    return sent;
  }
  void Settle() override {
    if (capture_) capture_->WriteHeld();
  }

 private:
  TCPSocket socket_;
  // Declared after the socket, so it is destroyed first and the flow's closing handshake is
  // recorded before the socket goes.
  std::unique_ptr<CaptureFlow> capture_;
};

DeviceError notOpen() { return deviceErr(DeviceErrorKind::Dropped, "The connection to the MyChron is not open."); }

// Turns the outcome of a wait into a device error. The text in what completes the sentence, as in
// "waiting for the reply to HELLO". An error that matches none of the four known ones counts as
// Dropped and keeps its own words.
DeviceError waitError(const SockError& err, std::string_view what) {
  if (err.Is(errTimedOut)) {
    return deviceErr(DeviceErrorKind::Stalled, "The MyChron went quiet while this helper was waiting for {}.", what);
  }
  if (err.Is(errStopped)) return stoppedError();
  if (err.Is(errStalled)) {
    return deviceErr(DeviceErrorKind::Stalled,
                     "The MyChron stopped answering its keepalive while this helper was waiting for {}.", what);
  }
  if (err.Is(errPeerClosed)) {
    return deviceErr(DeviceErrorKind::Dropped,
                     "The MyChron closed the connection while this helper was waiting for {}.", what);
  }
  return deviceErr(DeviceErrorKind::Dropped, "The connection failed while waiting for {}: {}.", what, err.Error());
}

}  // namespace

DeviceError stoppedError() { return deviceErr(DeviceErrorKind::Cancelled, "Stopped from the Tarvel Vero menu."); }

// Counting silence from construction gives a new connection two seconds before the stall rule can
// apply. The check holds this object's address, so the object must stay where it was built.
DeviceConnection::DeviceConnection(Config config, Keepalive* ka, std::shared_ptr<const std::atomic<bool>> stop)
    : config_(std::move(config)),
      keepalive_(ka),
      stop_(std::move(stop)),
      lastBytes_(steady_clock::now()),
      check_([this] { return stopCheck(); }) {}

// Starts with a transport that is already open: nothing is dialled and no HELLO is sent, so frames
// can be exchanged at once. The transport must not be null, because attach dereferences it.
DeviceConnection::DeviceConnection(Config config, std::unique_ptr<DeviceTransport> opened, Keepalive* ka,
                                   std::shared_ptr<const std::atomic<bool>> stop)
    : DeviceConnection(std::move(config), ka, std::move(stop)) {
  attach(std::move(opened));
}

DeviceConnection::~DeviceConnection() { Close(); }

void DeviceConnection::attach(std::unique_ptr<DeviceTransport> transport) {
  transport_ = std::move(transport);
  // The reader is given a reference to the transport, so the transport has to be in place first.
  reader_ = std::make_unique<FrameReader>(*transport_);
  // Feeds the silence test in stopCheck.
  reader_->onBytes = [this] { lastBytes_ = steady_clock::now(); };
}

DeviceResult<void> DeviceConnection::Open() {
  Debugf("device", "connecting to {}:{}", config_.DeviceHost, config_.TCPPort);
  auto began = steady_clock::now();
  auto socket = dialTCP(config_.DeviceHost, config_.TCPPort, config_.ConnectTimeout);
  if (!socket) {
    return std::unexpected(
        DeviceError{DeviceErrorKind::Unreachable, explainConnect(socket.error(), config_.DeviceHost, config_.TCPPort)});
  }
  attach(std::make_unique<TCPTransport>(std::move(*socket), config_));
  Debugf("device", "connected in {:.0f} ms; sending HELLO",
         std::chrono::duration<double, std::milli>(steady_clock::now() - began).count());
  TRYV(Send(helloMessage()));
  auto answered = NextFrame("the reply to HELLO");
  Settle();
  Frame reply = TRY(std::move(answered));
  std::string summary = reply.Summary();
  helloReply_ = std::move(reply.Payload);
  // Any well-formed frame counts as the answer, whatever its tag.
  if (familiarHello(helloReply_)) {
    Debugf("device", "HELLO answered ({}, {})", summary, Hex(helloReply_, 32));
  } else {
    Warnf("device", "HELLO was answered with an unfamiliar reply: {}, {}", summary, Hex(helloReply_, 32));
  }
  return {};
}

void DeviceConnection::Settle() {
  if (transport_) transport_->Settle();
}

void DeviceConnection::Close() {
  // The reader goes first because it refers to the transport. Closing twice does no harm, and
  // afterwards Send and NextFrame answer that the connection is not open.
  reader_.reset();
  transport_.reset();
}

// No stop check is passed here, so a stop requested during a send is noticed at the next wait or
// CheckStop.
DeviceResult<void> DeviceConnection::Send(ByteView bytes) {
  if (!transport_) return std::unexpected(notOpen());
  auto sent = transport_->SendAll(bytes, config_.FrameTimeout);
  if (sent) return {};
  if (sent.error().Is(errTimedOut)) {
    return std::unexpected(deviceErr(DeviceErrorKind::Stalled, "The MyChron stopped accepting data."));
  }
  return std::unexpected(
      deviceErr(DeviceErrorKind::Dropped, "The MyChron closed the connection ({}).", sent.error().Error()));
}

// Null means keep waiting. The stop flag is tested first, so a user's stop is reported as
// Cancelled even when the keepalive has stalled too. A null stop flag or keepalive switches its
// rule off.
const FixedError* DeviceConnection::stopCheck() const {
  if (stop_ && stop_->load()) return &errStopped;
  // Both conditions matter: a logger busy sending data is never stalled, and
  // one that has never answered a keepalive (a MyChron 5) never is either.
  if (keepalive_ && keepalive_->IsStalled(config_.KeepaliveStall) &&
      steady_clock::now() - lastBytes_ > std::chrono::seconds(2)) {
    // With a stalled keepalive, bytes that came 1.5 s ago keep the wait going; after 2.5 s of
    // silence it ends here.
    return &errStalled;
  }
  return nullptr;
}

DeviceError DeviceConnection::readError(const ReadError& err, std::string_view what) {
  if (auto* bad = std::get_if<FrameError>(&err)) {
    return deviceErr(DeviceErrorKind::UnexpectedReply, "The MyChron's reply could not be read: {}.", bad->Error());
  }
  return waitError(std::get<SockError>(err), what);
}

DeviceResult<Frame> DeviceConnection::NextFrame(std::string_view what) {
  if (!reader_) return std::unexpected(notOpen());
  auto frame = reader_->Next(config_.FrameTimeout, check_);
  if (frame) return std::move(*frame);
  return std::unexpected(readError(frame.error(), what));
}

DeviceResult<FrameView> DeviceConnection::NextFrameView(std::string_view what) {
  if (!reader_) return std::unexpected(notOpen());
  auto frame = reader_->NextView(config_.FrameTimeout, check_);
  if (frame) return *frame;
  return std::unexpected(readError(frame.error(), what));
}

// Looks at the stop flag alone, not at the keepalive.
DeviceResult<void> DeviceConnection::CheckStop() const {
  if (stop_ && stop_->load()) return std::unexpected(stoppedError());
  return {};
}

std::string explainConnect(const ConnectError& err, std::string_view host, int port) {
  std::string_view detail = err.detail;
  // The sentences below add their own full stop, so "timed out." is cut to "timed out".
  if (detail.ends_with('.')) detail.remove_suffix(1);
  switch (err.kind) {
    case ConnectKind::TimedOut: return fmt::format("Nothing answered at {}:{} within the time allowed.", host, port);
    case ConnectKind::Refused:
      return fmt::format(
          "{} refused the connection on port {}. The MyChron takes one connection at a time, so Race Studio (or "
          "another copy of this helper) may be holding it.",
          host, port);
    case ConnectKind::Unreachable: {
      const Words& words = ActiveWords();
      return fmt::format("{} has no route to {} ({}). It is probably not on the MyChron's Wi-Fi, or {}.",
                         Capitalize(words.Machine), host, detail, words.NoRoute);
    }
    default: return fmt::format("Could not connect to {}:{}: {}.", host, port, detail);
  }
}

// The reference points into err, so err must outlive its use.
const std::string& errorText(const LoggerError& err) {
  return std::visit([](const auto& e) -> const std::string& { return e.Error(); }, err);
}

std::string explainConnect(std::string_view errorText, std::string_view host, int port) {
  return fmt::format("Could not connect to {}:{}: {}.", host, port, errorText);
}

// The size test comes first because bytes 4 and 5 are read; a 5-byte reply is simply unfamiliar.
bool familiarHello(ByteView reply) { return reply.size() >= 6 && reply[4] == 6 && (reply[5] == 9 || reply[5] == 0x19); }

// The limit caps each step, not the whole call: with 2 s, connecting and waiting for the reply may
// each take 2 s. A shorter configured timeout stays. The copied config keeps its capture, so this
// attempt is recorded as well.
bool Greets(const Config& config, Duration limit) {
  Config quick = config;
  quick.ConnectTimeout = std::min(quick.ConnectTimeout, limit);
  quick.FrameTimeout = std::min(quick.FrameTimeout, limit);
  DeviceConnection conn(std::move(quick), nullptr, nullptr);
  bool ok = conn.Open().has_value();
  conn.Close();
  return ok;
}

}  // namespace vero
