// tarvel-soak: many runs of `tarvel-link get all` against the simulator
// executable, each with a random mix of logger faults and a session folder
// that already holds look-alike files, checking after every run what a user
// relies on: the exit code is explained by the faults, every saved file is
// byte-identical to the logger's, no ".part" file stays behind, nothing
// that was in the folder changed, and nothing was saved under a name the
// logger did not list. One run in four is interrupted with SIGINT or SIGTERM
// at a random moment instead; then no partial final file and no ".part"
// may exist, and a second run must complete the set. One fault run in six
// writes a capture (--capture) to a disk of a few KiB to a few MiB, which
// most of them fill: then the run must say so once, end with code 3 when its
// work went well, and leave a capture that ends at a whole packet.
//
// Every run is made from its seed alone, so an anomaly's line names the
// seed that replays it (`--seed S --runs 1`). Runs go on several threads at
// once (--jobs), each with its own simulator and folders; only loopback is
// ever contacted.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/thread.h"
#include "sim.h"
#include "support/process.h"
#include "support/tiny_disk.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Rng = std::mt19937_64;

struct Settings {
  int runs = 100;
  std::uint64_t seed = 1;
  int jobs = 2;
  std::string link = TARVEL_LINK_BIN;
  std::string sim = TARVEL_SIM_BIN;
  std::string mode = "mixed";  // faults, interrupt or mixed
  fs::path work;               // empty: a temporary folder
  bool keep = false;           // keep the folders of runs with anomalies
  bool verbose = false;        // one line per run saying what it was
};

struct Session {
  std::string name;
  vero::Bytes data;
};

// What one run puts together from its seed.
struct Plan {
  std::vector<Session> sessions;
  std::size_t chunk = 8192;
  std::vector<std::string> faults;
  bool mayFail = false;  // the faults can outlast the retry budget
  bool interrupt = false;
  int signal = SIGINT;
  int captureKiB = 0;  // a capture on a disk of that size; 0: none
  std::chrono::milliseconds interruptAfter{0};
  bool atPart = false;  // the signal goes as soon as the first ".part" appears instead
};

// One folder entry as it was: its kind, where a link points, a file's bytes.
struct Entry {
  fs::file_type type = fs::file_type::none;
  std::string target;
  vero::Bytes data;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

vero::Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return vero::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const vero::Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Snapshot snapshot(const fs::path& dir) {
  Snapshot s;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    Entry entry;
    entry.type = e.symlink_status().type();
    if (entry.type == fs::file_type::symlink) entry.target = fs::read_symlink(e.path(), ec).string();
    if (entry.type == fs::file_type::regular) entry.data = readFile(e.path());
    s[e.path().filename().string()] = std::move(entry);
  }
  return s;
}

std::int64_t uniform(Rng& rng, std::int64_t lo, std::int64_t hi) {
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}
bool chance(Rng& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// File sizes from 0 to several MB, with multiples of the chunk size and one
// byte either side of them.
std::int64_t pickSize(Rng& rng, std::int64_t chunk) {
  switch (uniform(rng, 0, 19)) {
    case 0: return 0;
    case 1: return uniform(rng, 1, 15);
    case 2:
    case 3: return chunk * uniform(rng, 1, 8);
    case 4: return std::max<std::int64_t>(16, chunk * uniform(rng, 1, 8) + 1);
    case 5: return std::max<std::int64_t>(16, chunk * uniform(rng, 1, 8) - 1);
    case 6: return uniform(rng, 1'000'000, 4'000'000);
    case 7:
    case 8: return uniform(rng, 256'000, 1'000'000);
    default: return uniform(rng, 16, 256'000);
  }
}

vero::Bytes sessionData(Rng& rng, std::int64_t size) {
  if (size >= 16) return sim::generateSessionData(size, std::uint32_t(rng()));
  vero::Bytes b(std::size_t(size), 'x');
  if (size > 0) b[0] = 'P';  // never a zlib header
  return b;
}

std::vector<Session> pickSessions(Rng& rng, std::int64_t chunk, int most, bool empties) {
  std::vector<Session> out;
  std::set<int> numbers;
  const int n = int(uniform(rng, 1, most));
  while (int(numbers.size()) < n) numbers.insert(int(uniform(rng, 1, 9999)));
  std::int64_t total = 0;
  for (int number : numbers) {
    std::int64_t size = pickSize(rng, chunk);
    if (!empties && size == 0) size = 1000;
    // Keep a run's bytes, and so its time, bounded.
    if (total + size > 6'000'000) size = uniform(rng, 16, 50'000);
    total += size;
    out.push_back({fmt::format("a_{:04}.xrz", number), sessionData(rng, size)});
  }
  std::ranges::shuffle(out, rng);  // the logger's own order; get sorts them
  return out;
}

Plan faultPlan(Rng& rng) {
  Plan p;
  const std::size_t chunks[] = {256, 1000, 4096, 8192, 16384, 60000, 65536};
  p.chunk = chunks[uniform(rng, 0, std::size(chunks) - 1)];
  p.sessions = pickSessions(rng, std::int64_t(p.chunk), 5, true);
  std::int64_t total = 0, largest = 0;
  for (const auto& s : p.sessions) {
    total += std::int64_t(s.data.size());
    largest = std::max(largest, std::int64_t(s.data.size()));
  }
  // Small chunks of large files take long: use larger ones.
  while (total / std::int64_t(p.chunk) > 4000) p.chunk *= 4;
  auto add = [&](std::string f) { p.faults.push_back(std::move(f)); };
  const bool restart = chance(rng, 0.15);
  if (restart) add("restart-at-zero");
  if (chance(rng, 0.35)) add(fmt::format("drop-after={}", uniform(rng, 0, std::max<std::int64_t>(total, 1))));
  if (!restart && chance(rng, 0.15)) {
    // Within the retry budget of 8 attempts: every file arrives in at most
    // four pieces (three, and the rest of a connection that carried the
    // file before), which leaves room for every "once" fault on top.
    // A frame cut by the drop is lost whole, so a connection moves only the
    // whole chunks before the cut.
    const std::int64_t chunk = std::int64_t(p.chunk), frames = (largest + chunk - 1) / chunk;
    add(fmt::format("drop-every={}", chunk * std::max<std::int64_t>(1, (frames + 2) / 3) + uniform(rng, 0, chunk - 1)));
  } else if (chance(rng, 0.03)) {
    add(fmt::format("drop-every={}", uniform(rng, 0, 64)));  // beyond it
    p.mayFail = true;
  }
  if (chance(rng, 0.15)) add(fmt::format("stall-after={}", uniform(rng, 0, std::max<std::int64_t>(total, 1))));
  if (chance(rng, 0.15)) add(fmt::format("bad-checksum={}", uniform(rng, 1, 40)));
  if (chance(rng, 0.1)) add(fmt::format("wrong-offset={}", uniform(rng, 1, 40)));
  if (chance(rng, 0.12) && largest > 16) add(fmt::format("flip-byte={}", uniform(rng, 16, largest - 1)));
  if (chance(rng, 0.15)) add("size-zero-header");
  if (chance(rng, 0.1) && total / std::int64_t(p.chunk) < 400) add(fmt::format("chunk-delay={}", uniform(rng, 1, 2)));
  return p;
}

Plan interruptPlan(Rng& rng) {
  Plan p;
  p.interrupt = true;
  p.chunk = 4096;
  p.sessions = pickSessions(rng, 4096, 5, false);
  for (auto& s : p.sessions) {
    if (s.data.size() < 50'000) s.data = sessionData(rng, uniform(rng, 50'000, 400'000));
  }
  p.faults.push_back("chunk-delay=2");
  if (chance(rng, 0.3)) p.faults.push_back(fmt::format("drop-after={}", uniform(rng, 0, 300'000)));
  p.signal = chance(rng, 0.5) ? SIGINT : SIGTERM;
  if (chance(rng, 0.25)) {
    // Large sessions at full speed, interrupted while one is being written.
    p.atPart = true;
    p.faults.clear();
    if (p.sessions.size() > 2) p.sessions.resize(2);
    for (auto& s : p.sessions) s.data = sessionData(rng, uniform(rng, 4'000'000, 16'000'000));
  }
  // Any moment of the run, which takes at least 2 ms a chunk.
  std::int64_t frames = 0;
  for (const auto& s : p.sessions) frames += std::int64_t(s.data.size() + p.chunk - 1) / std::int64_t(p.chunk);
  p.interruptAfter = std::chrono::milliseconds(uniform(rng, 0, 2 * frames + 20));
  return p;
}

// Look-alike files already in the folder: same names at other sizes, the
// same file, links (dangling, or to a file outside), and "(2)" names taken.
void prepareFolder(Rng& rng, const Plan& plan, const fs::path& out, const fs::path& outside) {
  fs::create_directories(out);
  writeFile(outside, vero::Bytes(777, 'o'));
  for (const auto& s : plan.sessions) {
    const fs::path at = out / s.name;
    const std::string stem = s.name.substr(0, s.name.size() - 4);
    switch (uniform(rng, 0, 9)) {
      case 0: writeFile(at, vero::Bytes(std::size_t(uniform(rng, 0, 3000)) + s.data.size() + 1, 'z')); break;
      case 1: writeFile(at, s.data); break;
      case 2: fs::create_symlink(outside, at); break;
      case 3: fs::create_symlink(out / "nowhere.xrz", at); break;
      case 4:
        writeFile(at, vero::Bytes(3, 'y'));
        writeFile(out / (stem + " (2).xrz"), vero::Bytes(5, 'w'));
        break;
      default: break;
    }
  }
}

struct Outcome {
  int exitCode = -1;
  std::string out, err;
};

// The saved lines of get's output: session name to the path used.
std::map<std::string, std::string> savedLines(const std::string& out) {
  std::map<std::string, std::string> saved;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    auto colon = line.find(": saved ");
    auto to = line.find(" to ", colon == std::string::npos ? 0 : colon);
    if (colon != std::string::npos && to != std::string::npos) saved[line.substr(0, colon)] = line.substr(to + 4);
  }
  return saved;
}

class Runner {
 public:
  explicit Runner(const Settings& s) : s_(s) {}

  // The anomalies of the run with this seed, one sentence each.
  std::vector<std::string> Run(std::uint64_t seed, const fs::path& dir) {
    Rng rng(seed);
    const bool interrupt = s_.mode == "interrupt" || (s_.mode == "mixed" && uniform(rng, 0, 3) == 0);
    Plan plan = interrupt ? interruptPlan(rng) : faultPlan(rng);
    // From a generator of its own, so that the other choices of a seed stay
    // what they were before there were captures.
    Rng diskRng(seed ^ 0x6361707475726531);
    if (!plan.interrupt && chance(diskRng, 1.0 / 6)) plan.captureKiB = int(16 << uniform(diskRng, 0, 9));
    const fs::path logger = dir / "logger", out = dir / "out";
    fs::create_directories(logger);
    for (const auto& sess : plan.sessions) writeFile(logger / sess.name, sess.data);
    prepareFolder(rng, plan, out, dir / "outside.bin");
    const Snapshot before = snapshot(out);

    std::vector<std::string> args = {"--sessions", logger.string(), "--chunk", std::to_string(plan.chunk)};
    for (const auto& f : plan.faults) args.insert(args.end(), {"--fault", f});
    auto sim = testsupport::Process::Start(s_.sim, args);
    if (!sim) return {"the simulator did not start: " + sim.error()};
    auto ready = sim->ReadLine(20s);
    int tcp = 0, udp = 0;
    if (!ready || std::sscanf(ready->c_str(), "listening tcp=%d udp=%d", &tcp, &udp) != 2)
      return {"the simulator printed no ready line"};
    const std::string device = fmt::format("127.0.0.1:{}", tcp);
    testsupport::Spawn env;
    env.env = {{"DUZIROR_EVED_DEVICE", device},
               {"DUZIROR_EVED_KEEPALIVE_PORT", std::to_string(udp)},
               {"DUZIROR_EVED_TIMEOUT_MS", "400"},
               {"DUZIROR_EVED_RETRY_DELAY_MS", "5"},
               {"HOME", dir.string()}};
    env.unset = {"DUZIROR_EVED_ATTEMPTS", "DUZIROR_EVED_KEEPALIVE_STALL_MS", "XDG_CONFIG_HOME"};
    std::vector<std::string> get = {"--device", device, "get", "all", "-o", out.string()};
    std::unique_ptr<testsupport::TinyDisk> disk;
    fs::path capture;
    if (plan.captureKiB) {
      auto made = testsupport::TinyDisk::Create(plan.captureKiB);
      if (!made) return {"no small disk for the capture: " + made.error()};
      disk = std::move(*made);
      capture = disk->Path() / "link.pcap";
      get.insert(get.end(), {"--capture", capture.string()});
      ++captureRuns_;
    }

    std::vector<std::string> anomalies;
    auto note = [&](std::string what) { anomalies.push_back(std::move(what)); };
    if (plan.interrupt) {
      interrupted(plan, get, env, out, before, note);
    } else {
      testsupport::RunOptions ro;
      static_cast<testsupport::Spawn&>(ro) = env;
      ro.timeout = 120s;
      auto r = testsupport::run(s_.link, get, ro);
      if (!r) return {"tarvel-link did not start: " + r.error()};
      if (r->timedOut) note("get all did not end within 120 s");
      if (!capture.empty()) checkCapture(capture, *r, note);
      checkRun(plan, Outcome{r->exitCode == 3 && !capture.empty() ? 0 : r->exitCode, r->out, r->err}, out, before,
               note);
    }
    if (s_.verbose) {
      std::int64_t bytes = 0;
      for (const auto& sess : plan.sessions) bytes += std::int64_t(sess.data.size());
      std::printf("run %llu: %s, %zu sessions, %lld bytes, chunk %zu, faults: %s%s\n", (unsigned long long)seed,
                  plan.interrupt ? "interrupted" : "faults", plan.sessions.size(), (long long)bytes, plan.chunk,
                  fmt::format("{}", fmt::join(plan.faults, " ")).c_str(),
                  plan.captureKiB ? fmt::format(", a capture on {} KiB", plan.captureKiB).c_str() : "");
    }
    if (!anomalies.empty())
      anomalies.front() += fmt::format(" [faults: {}; chunk {}{}]", fmt::join(plan.faults, " "), plan.chunk,
                                       plan.captureKiB ? fmt::format("; capture on {} KiB", plan.captureKiB) : "");
    return anomalies;
  }

 private:
  // A capture on a small disk: it stopped (said once, code 3 unless the
  // work failed with 1) or it did not (nothing said, the code the work's),
  // and either way the file is the pcap header and whole records.
  template <typename Note>
  void checkCapture(const fs::path& capture, const testsupport::RunResult& r, Note& note) {
    const std::string said = fmt::format("The capture {} stopped after ", capture.string());
    const auto at = r.err.find(said);
    const bool stopped = at != std::string::npos;
    if (stopped) {
      ++capturesStopped_;
      if (r.err.find(said, at + 1) != std::string::npos) note("the capture's stop was said more than once");
      if (r.err.find(" packets: No space left on device.\n", at) == std::string::npos &&
          r.err.find(" packet: No space left on device.\n", at) == std::string::npos)
        note("the capture stopped for another reason: " + r.err.substr(at, r.err.find('\n', at) - at));
      if (r.exitCode == 0) note("code 0 although the capture stopped");
    } else if (r.exitCode == 3) {
      note("code 3 although the capture did not stop");
    }
    const vero::Bytes file = readFile(capture);
    std::size_t pos = 24, records = 0;
    if (file.size() < pos || vero::le32(file, 0) != 0xA1B2C3D4) return note("the capture has no pcap header");
    while (pos + 16 <= file.size()) {
      const std::uint32_t length = vero::le32(file, pos + 8);
      if (length != vero::le32(file, pos + 12) || length > 65535) return note("a capture record is malformed");
      pos += 16 + length;
      ++records;
    }
    if (pos != file.size()) note(fmt::format("the capture ends inside record {}", records + 1));
    if (stopped && r.err.find(fmt::format("{}{} packet", said, records)) == std::string::npos)
      note(fmt::format("the capture holds {} packets, not as many as said", records));
  }

  template <typename Note>
  void checkRun(const Plan& plan, const Outcome& r, const fs::path& out, const Snapshot& before, Note& note) {
    // Empty sessions that were not skipped (an empty file of that name may
    // already be there) must be named as not saved.
    std::set<std::string> empty;
    for (const auto& s : plan.sessions)
      if (s.data.empty() && r.out.find(s.name + ": already in ") == std::string::npos) empty.insert(s.name);
    const auto saved = savedLines(r.out);
    checkFolder(plan, out, before, saved, note, false);
    if (r.exitCode == 0) {
      if (!empty.empty()) note("code 0 although a session was empty");
    } else if (r.exitCode == 1) {
      const bool listed = r.err.find("Not saved: ") != std::string::npos;
      const bool device = r.err.find("\n\n") != std::string::npos;  // a device error's message and advice
      if (!(listed && !empty.empty()) && !(device && plan.mayFail))
        note("code 1 that the faults do not explain: " + lastLine(r.err));
      for (const auto& name : empty)
        if (listed && r.err.find(name) == std::string::npos) note(name + " is empty but not named as not saved");
    } else {
      note(fmt::format("exit code {}: {}", r.exitCode, lastLine(r.err)));
    }
    // A run that ended well accounts for every session with bytes.
    if (r.exitCode == 0 || (r.exitCode == 1 && !plan.mayFail)) {
      for (const auto& s : plan.sessions) {
        const bool skipped = r.out.find(s.name + ": already in ") != std::string::npos;
        if (!s.data.empty() && !skipped && !saved.contains(s.name)) note(s.name + " was neither saved nor skipped");
      }
    }
  }

  // What must hold of the folder after any run: what was there is unchanged,
  // every new file is a listed session's bytes under its name or a free
  // variant of it, and (unless interrupted) no ".part" file is left.
  template <typename Note>
  void checkFolder(const Plan& plan, const fs::path& out, const Snapshot& before,
                   const std::map<std::string, std::string>& saved, Note& note, bool interrupted) {
    const Snapshot now = snapshot(out);
    for (const auto& [name, entry] : before) {
      auto it = now.find(name);
      if (it == now.end()) note(name + " was in the folder before and is gone");
      else if (!(it->second == entry)) note(name + " was in the folder before and changed");
    }
    std::map<std::string, const Session*> byName;
    for (const auto& s : plan.sessions) byName[s.name] = &s;
    std::set<std::string> savedFiles;
    for (const auto& [name, path] : saved) {
      savedFiles.insert(fs::path(path).filename().string());
      auto s = byName.find(name);
      if (s == byName.end()) {
        note("saved a session the logger did not list: " + name);
      } else if (readFile(path) != s->second->data) {
        note(fmt::format("{} saved to {} differs from the logger's", name, path));
      }
    }
    for (const auto& [file, entry] : now) {
      if (before.contains(file)) continue;
      if (file.ends_with(".part")) {
        if (!interrupted) note(file + " was left behind");
        continue;
      }
      const Session* owner = ownerOf(file, plan);
      if (!owner) {
        note("a file under a name the logger did not list: " + file);
      } else if (!interrupted && !savedFiles.contains(file)) {
        note(file + " appeared without a saved line");
      } else if (entry.type != fs::file_type::regular || entry.data != owner->data) {
        note(file + " is not the whole of " + owner->name);
      }
    }
  }

  // The listed session whose name, or a "STEM (k).xrz" variant of it, this is.
  static const Session* ownerOf(const std::string& file, const Plan& plan) {
    for (const auto& s : plan.sessions) {
      if (file == s.name) return &s;
      const std::string stem = s.name.substr(0, s.name.size() - 4);
      if (file.starts_with(stem + " (") && file.ends_with(").xrz")) return &s;
    }
    return nullptr;
  }

  template <typename Note>
  void interrupted(const Plan& plan, const std::vector<std::string>& get, const testsupport::Spawn& env,
                   const fs::path& out, const Snapshot& before, Note& note) {
    ++interruptRuns_;
    // Watched before the start, so that no ".part" can come and go unseen.
    vero::Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (plan.atPart && (!watch || ::inotify_add_watch(watch.get(), out.c_str(), IN_CREATE) < 0))
      return note("could not watch the folder for a .part");
    auto p = testsupport::Process::Start(s_.link, get, env);
    if (!p) return note("tarvel-link did not start: " + p.error());
    auto ended = plan.atPart ? untilPart(*p, watch.get()) : p->WaitForExit(plan.interruptAfter);
    if (!ended) {
      ++signalled_;
      p->SendSignal(plan.signal);
      ended = p->WaitForExit(30s);
      if (!ended) return note("get did not end within 30 s of the signal");
    }
    const auto saved = savedLines(p->Output(testsupport::Stream::Out));
    checkFolder(plan, out, before, saved, note, true);
    // SIGINT and SIGTERM remove the part file of the session being written.
    for (const auto& [file, entry] : snapshot(out))
      if (file.ends_with(".part")) note(file + " was left behind by the interrupted run");

    testsupport::RunOptions ro;
    static_cast<testsupport::Spawn&>(ro) = env;
    ro.timeout = 120s;
    auto again = testsupport::run(s_.link, get, ro);
    if (!again) return note("tarvel-link did not start: " + again.error());
    if (again->exitCode != 0)
      return note(
          fmt::format("the run after the interrupt ended with code {}: {}", again->exitCode, lastLine(again->err)));
    checkFolder(plan, out, before, savedLines(again->out), note, true);
    for (const auto& [file, entry] : snapshot(out))
      if (file.ends_with(".part")) note(file + " is still there after the second run");
    // Every session is in the folder now, whole, under its name or beside a
    // look-alike that was there before.
    const Snapshot now = snapshot(out);
    for (const auto& s : plan.sessions) {
      bool whole = false;
      for (const auto& [file, entry] : now) whole |= ownerOf(file, plan) == &s && entry.data == s.data;
      if (!whole && before.contains(s.name) && before.at(s.name).data.size() == s.data.size()) whole = true;
      if (!whole) note(s.name + " is not whole in the folder after the second run");
    }
  }

  // Waits until a ".part" is created in the watched folder (then nothing, for
  // the signal to go at once) or the process has ended (its status).
  std::optional<testsupport::ExitStatus> untilPart(testsupport::Process& p, int watch) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    alignas(inotify_event) char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{watch, POLLIN, 0};
      if (::poll(&pfd, 1, 20) > 0) {
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
          if (e->len > 0 && std::string_view(e->name).ends_with(".part")) {
            ++atPart_;
            return std::nullopt;
          }
          at += ssize_t(sizeof(inotify_event) + e->len);
        }
      }
      if (auto ended = p.WaitForExit(0ms)) return ended;
    }
    return std::nullopt;
  }

  static std::string lastLine(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
  }

  const Settings& s_;

 public:
  std::atomic<int> captureRuns_{0}, capturesStopped_{0};
  std::atomic<int> interruptRuns_{0}, signalled_{0}, atPart_{0};
};

std::optional<long long> number(std::string_view text) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

constexpr std::string_view usage =
    "usage: tarvel-soak [--runs N] [--seed S] [--jobs J] [--mode faults|interrupt|mixed]\n"
    "                   [--link PATH] [--sim PATH] [--work DIR] [--keep] [--verbose]\n";

std::optional<Settings> parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    std::optional<std::string_view> v;
    if (a == "--keep" || a == "--verbose") {
      (a == "--keep" ? s.keep : s.verbose) = true;
      continue;
    }
    if (!(v = value())) return std::nullopt;
    if (a == "--runs" || a == "--seed" || a == "--jobs") {
      auto n = number(*v);
      if (!n) return std::nullopt;
      if (a == "--runs") s.runs = int(*n);
      if (a == "--seed") s.seed = std::uint64_t(*n);
      if (a == "--jobs") s.jobs = std::max(1, int(*n));
    } else if (a == "--mode" && (*v == "faults" || *v == "interrupt" || *v == "mixed")) {
      s.mode = *v;
    } else if (a == "--link") {
      s.link = *v;
    } else if (a == "--sim") {
      s.sim = *v;
    } else if (a == "--work") {
      s.work = *v;
    } else {
      return std::nullopt;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  auto settings = parse(argc, argv);
  if (!settings) {
    std::fputs(usage.data(), stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::optional<testsupport::TempDir> temp;
  fs::path work = settings->work;
  if (work.empty()) {
    temp.emplace();
    work = temp->Path();
  }
  fs::create_directories(work);

  Runner runner(*settings);
  std::atomic<int> next{0}, anomalies{0};
  std::mutex printing;
  {
    std::vector<std::jthread> workers;
    for (int j = 0; j < settings->jobs; ++j) {
      workers.emplace_back([&] {
        vero::NameThread("soak-run");
        for (int i; (i = next++) < settings->runs;) {
          const std::uint64_t seed = settings->seed + std::uint64_t(i);
          const fs::path dir = work / fmt::format("run-{}", seed);
          fs::remove_all(dir);
          auto found = runner.Run(seed, dir);
          {
            std::lock_guard lock(printing);
            for (const auto& a : found) std::printf("anomaly: seed %llu: %s\n", (unsigned long long)seed, a.c_str());
            std::fflush(stdout);
          }
          anomalies += int(found.size());
          if (found.empty() || !settings->keep) fs::remove_all(dir);
        }
      });
    }
  }
  if (int runs = runner.interruptRuns_.load())
    std::printf("soak: %d interrupted run%s, %d stopped by a signal before they ended\n", runs, runs == 1 ? "" : "s",
                runner.signalled_.load());
  if (int parts = runner.atPart_.load())
    std::printf("soak: %d interrupted run%s signalled as a .part appeared\n", parts, parts == 1 ? "" : "s");
  if (int runs = runner.captureRuns_.load())
    std::printf("soak: %d run%s wrote a capture to a small disk, %d of them filled it\n", runs, runs == 1 ? "" : "s",
                runner.capturesStopped_.load());
  std::printf("soak: %d runs, %d anomalies\n", settings->runs, anomalies.load());
  return anomalies == 0 ? 0 : 1;
}
