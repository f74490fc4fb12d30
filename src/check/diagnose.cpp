// The connection check's steps, its verdict and the saved report. Every
// line goes through addLine, so that what is echoed to the terminal and what
// is saved are always the same text.
#include "check/diagnose.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/gcc_bugs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/wording.h"
#include "link/capture.h"
#include "link/device.h"
#include "link/keepalive.h"
#include "link/mychron.h"
#include "link/sessions.h"

namespace vero {

using std::chrono::steady_clock;

namespace {

// Reads the steady clock, so a change of the wall clock during a step cannot distort the time
// reported. The result keeps its fraction; callers round it when they format it.
double millisSince(steady_clock::time_point began) {
  return std::chrono::duration<double, std::milli>(steady_clock::now() - began).count();
}

// The first three dotted parts of the host (all of them when it has fewer).
std::string networkPrefix(std::string_view host) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.emplace_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 3) parts.resize(3);
  return Join(parts, ".");
}

// Hex of at most the first n bytes, so that no " ..." is added.
std::string hexHead(ByteView bytes, std::size_t n, std::size_t limit) {
  // The min keeps first() within the bytes there are, so a reply shorter than n is shown in full.
  return Hex(bytes.first(std::min(n, bytes.size())), limit);
}

std::string rfc3339UTC(std::chrono::system_clock::time_point when) {
  // Fractions of a second are dropped here. tm counts years from 1900 and months from 0, hence the
  // additions below: tm_year 124 with tm_mon 0 prints as 2024-01.
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// The session with the largest sequence number, the first of equal ones.
const SessionInfo& newest(const std::vector<SessionInfo>& sessions) {
  // The list must not be empty, as front() has no meaning then; checkList calls this only with a
  // count above zero. The result refers into the list and is valid only as long as the list is
  // left alone.
  const SessionInfo* best = &sessions.front();
  for (const auto& s : sessions) {
    if (Sequence(s) > Sequence(*best)) best = &s;
  }
  return *best;
}

// The session with the smallest listed size; one without a size counts as
// larger than any, and of equal ones the first in the list wins.
const SessionInfo& smallest(const std::vector<SessionInfo>& sessions) {
  // Needs a list with at least one session, which checkList ensures before testDownload runs.
  const SessionInfo* best = &sessions.front();
  for (const auto& s : sessions) {
    // With sizes none, 500, 200, 200 the choice moves to 500 and then to the first 200. When no
    // session has a size, the first in the list stays chosen.
    if (s.Bytes && (!best->Bytes || *s.Bytes < *best->Bytes)) best = &s;
  }
  return *best;
}

std::string newestLine(const SessionInfo& s) {
  return fmt::format("newest: {}, {} {}, {}, best {}, {}", s.Name, s.Date.value_or("no date"), s.Time.value_or(""),
                     s.Laps ? fmt::format("{} laps", *s.Laps) : std::string("laps not listed"),
                     s.BestLap.value_or("not listed"), s.Bytes ? HumanBytes(*s.Bytes) : std::string("size not listed"));
}

std::string sizeRemark(const SessionInfo& s, std::int64_t got) {
  if (!s.Bytes) return "the list gives no size";
  if (*s.Bytes == got) return "matches the list";
  return fmt::format("the list said {}", *s.Bytes);
}

}  // namespace

// Each word is four characters wide, "OK" being padded, so that the text after it starts in the
// same column on every step.
std::string_view statusWord(StepStatus status) {
  switch (status) {
    case StepStatus::Passed: return "OK  ";
    case StepStatus::Failed: return "FAIL";
    default: return "NOTE";
  }
}

StepStatus okIf(bool condition) { return condition ? StepStatus::Passed : StepStatus::Failed; }

std::string_view chunkWord(std::int64_t n) { return n == 1 ? "chunk" : "chunks"; }

Diagnose NewDiagnose(vero::Config config) {
  Diagnose d;
  d.Config = std::move(config);
  return d;
}

void Diagnose::addLine(std::string line) {
  // Echoing comes before the line is moved into Lines, which leaves it empty. The flush makes each
  // line visible at once, even while the next step waits for the logger. Lines holds the text
  // without its newline; SaveReport puts those back.
  if (Echo) {
    std::string out = line + '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  Lines.push_back(std::move(line));
}

void Diagnose::step(int number, std::string_view title, StepStatus status, std::string_view text) {
  say("{}. {}", number, title);
  say("   {} {}", statusWord(status), text);
}

bool Diagnose::finish(std::string_view stoppedAt) {
  say("");
  passed_ = stoppedAt.empty();
  if (passed_) {
    say("Result: everything Tarvel Vero needs works with this MyChron.");
    return true;
  }
  std::string tail = " The advice under that step says what to try next.";
  if (failedStep_ == "1") {
    tail = fmt::format(" Step 1 is the likely reason: {} is not on the MyChron's Wi-Fi.",
                       AsciiLower(ActiveWords().Machine));
  }
  say("Result: stopped at step {}.{}", stoppedAt, tail);
  return false;
}

std::string Diagnose::Verdict() const {
  // Searches backwards because sendBack may add lines after the verdict. Before finish has run
  // there is no such line, and the fallback is returned.
  for (auto it = Lines.rbegin(); it != Lines.rend(); ++it) {
    if (it->starts_with("Result:")) return *it;
  }
  return "Result: see the report.";
}

void Diagnose::opening() {
  say("Tarvel Vero diagnose");
  say("{} {}, {}, {}", ActiveWords().Runner, TARVEL_VERSION, osDescription(), rfc3339UTC(now()));
  say("Logger address: {}, TCP {}, keepalive UDP {}{}", Config.DeviceHost, Config.TCPPort, Config.KeepalivePort,
      Config.Overridden ? " (overridden)" : "");
  say("");
}

bool Diagnose::checkNetwork() {
  const Words& words = ActiveWords();
  const std::string title = Capitalize(words.Machine) + " on the MyChron's network";
  const std::vector<LocalAddress> local = addresses();
  const NetworkMatch match = matchDeviceNetwork(Config.DeviceHost, local);
  // A match is looked for before the override is considered, so an overridden address on a joined
  // network still passes. Without a match an override is only noted: failedStep_ stays unset, and
  // the false returned merely withholds the extra advice in checkDevice.
  if (match.found) {
    step(1, title, StepStatus::Passed, fmt::format("{} on {}.", match.Address, match.Interface));
    return true;
  }
  if (Config.Overridden) {
    step(1, title, StepStatus::Noted, "Skipped: the logger address was overridden to " + Config.DeviceHost + ".");
    return false;
  }
  step(1, title, StepStatus::Failed,
       fmt::format("No {}.x address, so {} is not on the MyChron's Wi-Fi.", networkPrefix(Config.DeviceHost),
                   AsciiLower(words.Machine)));
  std::vector<std::string> listed;
  bool linkLocal = false;
  for (const auto& a : local) {
    listed.push_back(fmt::format("{} ({})", a.Address, a.Interface));
    linkLocal = linkLocal || a.Address.starts_with("169.254.");
  }
  detail("Addresses {} has: {}.", words.Machine, listed.empty() ? std::string("none") : Join(listed, ", "));
  if (linkLocal) detail("An address starting 169.254 means a network was joined but handed out no address.");
  for (const auto& line : words.JoinWiFi) detail("{}", line);
  for (const auto& line : words.ManualAddress) detail("{}", line);
  VERO_GCC_RESTRICT_OFF  // GCC bug 105329
      if (failedStep_.empty()) failedStep_ = "1";
  VERO_GCC_RESTRICT_ON
  return false;
}

void Diagnose::checkKeepalive() {
  const std::string title = fmt::format("Keepalive (UDP {})", Config.KeepalivePort);
  // This step passes or is noted, never failed, and returns nothing: whether the logger is usable
  // is decided by the TCP connection in checkDevice.
  KeepaliveProbe probe = probeKeepalive(Config.DeviceHost, Config.KeepalivePort, 3, probeWait, Config.Capture);
  if (!probe.ok) {
    step(2, title, StepStatus::Noted,
         "No answer to three keepalives. Not fatal: the original MyChron 5 never answers it, and the connection "
         "test below decides.");
    return;
  }
  const Bytes& reply = probe.reply;
  // The size is compared first, so reply[0] is never read from an empty reply. The outcome only
  // changes the wording; any answer passes the step.
  const bool usual = reply.size() == 236 && reply[0] == 0xEC;
  step(2, title, StepStatus::Passed,
       fmt::format("The MyChron answered in {:.0f} ms: {} bytes, starting {}{}.",
                   std::chrono::duration<double, std::milli>(probe.roundTrip).count(), reply.size(),
                   hexHead(reply, 4, 4),
                   usual ? ""
                         : " (the MyChron 5S sends 236 bytes starting ec 00 00 00; this is different but may be "
                           "normal for this model)"));
}

bool Diagnose::Run() {
  passed_ = false;
  opening();
  const bool onNetwork = checkNetwork();
  checkKeepalive();
  // Declared in this order so that the connection is closed before the
  // keepalive is stopped, on every way out.
  Keepalive ka(Config.DeviceHost, Config.KeepalivePort, Config.KeepaliveInterval, Config.Capture);
  ka.Start();
  DeviceConnection conn(Config, &ka, nullptr);
  const bool result = checkDevice(conn, onNetwork);
  conn.Close();
  ka.Stop();
  sendBack();
  return result;
}

bool Diagnose::checkDevice(DeviceConnection& conn, bool onNetwork) {
  const std::string title = fmt::format("Connection (TCP {})", Config.TCPPort);
  auto began = steady_clock::now();
  if (auto opened = conn.Open(); !opened) {
    const DeviceError& err = opened.error();
    step(3, title, StepStatus::Failed, err.Message);
    detail("{}", err.Advice());
    // This advice is added only when step 1 found an address on the logger's network. Otherwise
    // the missing network already accounts for an unreachable logger.
    if (err.Kind == DeviceErrorKind::Unreachable && onNetwork) {
      for (const auto& line : ActiveWords().Blocked) detail("{}", line);
    }
    return finish("3");
  }
  step(3, title, StepStatus::Passed, fmt::format("Connected and greeted in {:.0f} ms.", millisSince(began)));

  const Bytes& hello = conn.HelloReply();
  // An unfamiliar answer is noted and the check goes on, so that a model with another greeting
  // still gets its list and download tried.
  if (familiarHello(hello)) {
    step(4, "Handshake", StepStatus::Passed,
         fmt::format("The MyChron answered HELLO as expected ({}).", Hex(hello, 32)));
  } else {
    step(4, "Handshake", StepStatus::Noted,
         fmt::format("The MyChron answered HELLO with {}; a 5S answers ... 06 09 ... and an original MyChron 5 ... "
                     "06 19 .... Carrying on.",
                     Hex(hello, 32)));
  }

  std::vector<SessionInfo> sessions;
  // A value from checkList is the final result, with the verdict already written. Without one,
  // sessions is filled and the download can be tried.
  if (auto ended = checkList(conn, sessions)) return *ended;
  return testDownload(conn, sessions);
}

// Returns nothing only when sessions has been filled with at least one entry, which smallest
// relies on. Otherwise it returns what finish gave: false for a failed or unusable list, true for
// a logger that has no sessions.
std::optional<bool> Diagnose::checkList(DeviceConnection& conn, std::vector<SessionInfo>& sessions) {
  auto began = steady_clock::now();
  TransferTrace trace;
  Bytes buffer;
  // A ReadRequest without a path fetches the session list; testDownload makes the same call with a
  // session's path.
  auto list = conn.Transfer(ReadRequest{}, trace, buffer, {});
  if (!list) {
    step(5, "Session list", StepStatus::Failed, list.error().Message);
    detail("{}", list.error().Advice());
    return finish("5");
  }
  ParsedList parsed = parseSessionList(*list);
  const auto count = std::int64_t(parsed.sessions.size());
  // An empty list is a pass, rows without a usable name are not: 0 rows give OK, 3 rows with 2
  // sessions give OK, 3 rows with none give FAIL.
  step(5, "Session list", okIf(count > 0 || parsed.rows == 0),
       fmt::format("{} session{} listed ({} bytes of CSV in {} {}, {:.1f} s).", count, plural(count), list->size(),
                   trace.Chunks, chunkWord(trace.Chunks), SecondsSince(began)));
  for (const auto& h : trace.Headers) detail("header: {}", h);
  if (parsed.header) {
    detail("columns: {}", Join(*parsed.header, ","));
  } else {
    detail("columns: no header row; read in the 5S order {}", Join(fiveSColumns(), ","));
  }
  if (parsed.skipped > 0) {
    detail("{} row{} did not name a session file and were skipped.", parsed.skipped, plural(parsed.skipped));
  }
  if (count > 0) {
    // The line is built before the sessions are moved out, as newest returns a reference into
    // them.
    detail("{}", newestLine(newest(parsed.sessions)));
    sessions = std::move(parsed.sessions);
    return std::nullopt;
  }
  if (parsed.rows > 0) {
    detail("The list had rows but none named a session file. First bytes: {}", Hex(*list, 48));
    return finish("5");
  }
  // A logger without recordings has still shown that connection and list work, so the check ends
  // here as a success.
  step(6, "Test download", StepStatus::Noted,
       "Skipped: the MyChron has no sessions yet. Record one and run this again.");
  return finish("");
}

bool Diagnose::testDownload(DeviceConnection& conn, const std::vector<SessionInfo>& sessions) {
  // The smallest file is enough to try the transfer and keeps the test short.
  const SessionInfo& chosen = smallest(sessions);
  auto began = steady_clock::now();
  TransferTrace trace;
  Bytes buffer;
  // The bytes are only looked at, never saved.
  auto file = conn.Transfer(ReadRequest{SessionPath(chosen.Name)}, trace, buffer, {});
  if (!file) {
    step(6, "Test download (" + chosen.Name + ")", StepStatus::Failed, file.error().Message);
    detail("{}", file.error().Advice());
    return finish("6");
  }
  const double seconds = SecondsSince(began);
  const auto got = std::int64_t(file->size());
  // Guards against dividing by zero when no time was measured. 512000 bytes in 2 s are 500 KB, so
  // 250 KB/s.
  const double rate = seconds > 0 ? double(got) / 1024 / seconds : 0;
  step(6, "Test download (" + chosen.Name + ", not saved)", okIf(got > 0),
       fmt::format("{} in {} {}, {:.1f} s ({:.0f} KB/s); {}.", HumanBytes(got), trace.Chunks, chunkWord(trace.Chunks),
                   seconds, rate, sizeRemark(chosen, got)));
  for (const auto& h : trace.Headers) detail("header: {}", h);
  detail("first bytes: {}", Hex(*file, 8));
  // From here on the content is only described; none of these findings changes the result.
  if (!LooksLikeZlib(*file)) {
    detail(
        "This is not a zlib stream. The website expects .xrz sessions to be zlib-compressed XRK; send this report "
        "back.");
  } else if (auto inflated = inflateZlib(*file)) {
    const bool xrk = inflated->size() >= 5 && asText(*inflated).starts_with("<hCNF");
    detail("zlib stream: inflates to {}, starting {}{}", HumanBytes(std::int64_t(inflated->size())),
           hexHead(*inflated, 6, 32), xrk ? " (an AiM XRK file, as expected)" : "");
  } else {
    detail("zlib header present, but it would not inflate here (the website does its own inflating).");
  }
  return finish("");
}

std::filesystem::path reportBase(const std::filesystem::path& folder, std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // The file name uses local time, while the heading written by opening is in UTC, so the two can
  // differ by hours.
  localtime_r(&t, &tm);
  const std::string stem = fmt::format("duziror-eved-diagnose-{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900,
                                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The report and its capture share one base, so a name counts as free only when neither file
  // exists: a lone .pcap under the plain stem already leads to "-2". This only looks and claims
  // nothing; callers must create the file exclusively and ask again if they lose the race.
  for (int n = 1;; ++n) {
    std::filesystem::path base = folder / (n == 1 ? stem : fmt::format("{}-{}", stem, n));
    // Taken in any way, a link to nowhere included.
    std::error_code ec;
    // symlink_status looks at the link itself rather than its target. A lookup that fails for
    // another reason counts as free, and the caller's attempt to create the file then reports the
    // real error.
    if (!std::filesystem::exists(std::filesystem::symlink_status(base.string() + ".txt", ec)) &&
        !std::filesystem::exists(std::filesystem::symlink_status(base.string() + ".pcap", ec))) {
      return base;
    }
  }
}

// Must be called before Run, which hands Config.Capture to the probe, the keepalive and the
// connection.
std::expected<void, SystemError> Diagnose::CaptureBeside(const std::filesystem::path& folder,
                                                         std::chrono::system_clock::time_point time) {
  TRYV(makeDirs(folder));
  for (;;) {
    std::filesystem::path base = reportBase(folder, time);
    auto made = PacketCapture::CreateExactly(base.string() + ".pcap");
    if (made) {
      Config.Capture = std::move(*made);
      reserved_ = std::move(base);
      return {};
    }
    // A name taken since reportBase looked is not a failure: the next round sees the file and
    // moves on to the next suffix. Any other error would repeat for ever, so it is returned.
    if (made.error().code != EEXIST) return std::unexpected(made.error());
  }
}

std::expected<std::filesystem::path, SystemError> Diagnose::SaveReport(
    const std::filesystem::path& folder, std::chrono::system_clock::time_point time) const {
  TRYV(makeDirs(folder));
  const std::string text = Join(Lines, "\n") + "\n";
  // Beside the capture CaptureBeside opened here, under its name.
  if (!reserved_.empty() && reserved_.parent_path() == folder) {
    // Asking reportBase here would find the capture's own .pcap, take the name as used and give
    // the report another suffix. The extension is appended to the text, so nothing in the base is
    // replaced.
    const std::filesystem::path path = reserved_.string() + ".txt";
    auto written = writeNewFile(path, text);
    if (written) return path;
    if (written.error().code != EEXIST) return std::unexpected(written.error());
  }
  // The name has one-second resolution, so checks that end within the same
  // second would share it: a taken name gets the next free "-2", "-3", ...
  // suffix. Creating exclusively makes the choice and the claim one step, so
  // two checks racing for a name never both take it.
  for (;;) {
    const std::filesystem::path path = reportBase(folder, time).string() + ".txt";
    auto written = writeNewFile(path, text);
    if (written) return path;
    if (written.error().code != EEXIST) return std::unexpected(written.error());
  }
}

void Diagnose::sendBack() {
  if (!Config.Capture) return;
  const std::string capture = Config.Capture->Path().filename().string();
  say("");
  // reserved_ is empty when the capture was set in Config without CaptureBeside. The report's name
  // is not settled yet at this point, so only the capture is named.
  if (reserved_.empty()) {
    say("Send back this report and {} (what passed to and from the MyChron).", capture);
  } else {
    say("Send back both files: {}.txt (this report) and {} (what passed to and from the MyChron).",
        reserved_.filename().string(), capture);
  }
}

}  // namespace vero
