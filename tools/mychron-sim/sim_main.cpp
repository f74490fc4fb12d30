// tarvel-mychron-sim: a MyChron logger on loopback for the demo and for
// people trying the program without one. Prints one ready line with its
// ports, logs what it is asked on standard error, and runs until SIGINT or
// SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "sim.h"

namespace {

// Turns the command line into a sim::Options, starts the simulator with it, then parks the main
// thread until a stop signal. parse() checks and records the flags without opening any file;
// main() then picks one source of answers, a replay before a folder before generated sessions, and
// loads only that one. The stop signals have to be blocked before Start, and the ready line is
// printed only once Start has succeeded, so a reader of it can connect at once. The exit code is 2
// for a bad command line, 1 when loading or starting fails, and 0 after help or a signalled stop.
constexpr std::string_view usageHead =
    "usage: tarvel-mychron-sim [--address A] [--tcp-port N] [--udp-port N] [--model 5|5s]\n"
    "                          [--sessions DIR | --generate N] [--session-size BYTES]\n"
    "                          [--no-header] [--chunk BYTES] [--fault NAME[=VALUE]]...\n"
    "                          [--stored] [--replay FILE [--replay-timing]]\n"
    "\n"
    "A MyChron 5 or 5S on 127.0.0.1: the framed protocol on the TCP port and the\n"
    "keepalive on the UDP port (0, the default, picks a free one). When ready it\n"
    "prints \"listening tcp=PORT udp=PORT\"; it runs until SIGINT or SIGTERM.\n"
    "\n"
    "  --address A             listen on the IPv4 address A instead of 127.0.0.1 (only\n"
    "                          inside a private network namespace, such as a test's)\n"
    "  --model 5|5s            the model to behave as (default 5s)\n"
    "  --sessions DIR          serve the files in DIR\n"
    "  --generate N            serve N generated sessions a_0001.xrz ... (default 3)\n"
    "  --session-size BYTES    size of each generated session (default 262144)\n"
    "  --no-header             list the sessions without a header row\n"
    "  --chunk BYTES           bytes of file data per data frame (default 8192)\n"
    "  --stored                generated sessions hold stored (uncompressed) blocks, not deflated\n"
    "                          telemetry\n"
    "  --replay FILE           answer as the logger in the capture FILE (pcap) did: each request\n"
    "                          gets the captured answer to the same request on its captured\n"
    "                          connection (each new connection plays the next); others get none\n"
    "  --replay-timing         with --replay, keep the captured pauses before each answer\n"
    "  --fault NAME[=VALUE]    inject a fault; may be repeated:\n";

// The fields beside options are raw choices that main() still has to turn into sessions or a
// replay. They also outlive the move of options into Start.
struct Args {
  sim::Options options;
  std::string sessionsDir;
  long long generate = 3;
  long long sessionSize = 262144;
  bool stored = false;
  std::string replay;
  bool replayTiming = false;
  bool help = false;
};

// Parses the whole of text as decimal: from_chars skips no spaces and takes no plus sign, and the
// end check refuses leftovers, so "80x", "" and an overflowing number all fail. The caller's max
// also keeps its later narrowing in range, as 65535 does for a port cast to int.
std::expected<long long, std::string> number(std::string_view flag, std::string_view text, long long max) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > max)
    return std::unexpected(fmt::format("{} needs a number from 0 to {}, not \"{}\"", flag, max, text));
  return v;
}

// A repeated flag overwrites the earlier value, but every --fault is applied to the same Faults,
// in the order given.
std::expected<Args, std::string> parse(const std::vector<std::string_view>& argv) {
  Args a;
  a.options.keepFrames = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string_view flag = argv[i];
    std::string_view value;
    bool inlineValue = false;
    // Splits at the first '=' only, so "--fault=drop-after=100" becomes the flag --fault with the
    // value "drop-after=100". A value given as the next word is never split, because takeValue
    // steps past it.
    if (auto eq = flag.find('='); flag.starts_with("--") && eq != std::string_view::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      inlineValue = true;
    }
    // Moves i on when the value is the next word, so a branch may call it only once per flag; a
    // second call would swallow the following argument.
    auto takeValue = [&]() -> std::expected<std::string_view, std::string> {
      if (inlineValue) return value;
      if (i + 1 >= argv.size()) return std::unexpected(fmt::format("{} needs a value", flag));
      return argv[++i];
    };
    if (flag == "-h" || flag == "--help") {
      a.help = true;
    } else if (flag == "--no-header") {
      a.options.header = false;
    } else if (flag == "--stored") {
      a.stored = true;
    } else if (flag == "--replay") {
      a.replay = TRY(takeValue());
    } else if (flag == "--replay-timing") {
      a.replayTiming = true;
    } else if (flag == "--tcp-port") {
      a.options.tcpPort = int(TRY(number(flag, TRY(takeValue()), 65535)));
    } else if (flag == "--udp-port") {
      a.options.udpPort = int(TRY(number(flag, TRY(takeValue()), 65535)));
    } else if (flag == "--address") {
      a.options.address = std::string(TRY(takeValue()));
    } else if (flag == "--model") {
      const std::string_view m = TRY(takeValue());
      if (m != "5" && m != "5s" && m != "5S") return std::unexpected(fmt::format("--model is 5 or 5s, not \"{}\"", m));
      // The check above leaves only 5s and 5S besides 5, so the else case is the 5S.
      a.options.model = m == "5" ? sim::Model::MyChron5 : sim::Model::MyChron5S;
    } else if (flag == "--sessions") {
      a.sessionsDir = TRY(takeValue());
    } else if (flag == "--generate") {
      // The limit of 9999 keeps main's cast to int in range.
      a.generate = TRY(number(flag, TRY(takeValue()), 9999));
    } else if (flag == "--session-size") {
      a.sessionSize = TRY(number(flag, TRY(takeValue()), 1ll << 29));
    } else if (flag == "--chunk") {
      a.options.chunk = std::size_t(TRY(number(flag, TRY(takeValue()), 4 * 1024 * 1024 - 4)));
      // number() accepts 0, so the lower bound has to be checked here.
      if (a.options.chunk == 0) return std::unexpected("--chunk needs at least 1 byte");
    } else if (flag == "--fault") {
      TRYV(sim::applyFault(a.options.faults, TRY(takeValue())));
    } else {
      // Quotes argv[i] because flag has already lost any "=VALUE" part.
      return std::unexpected(fmt::format("unknown option: {}", argv[i]));
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse(std::vector<std::string_view>(argv + 1, argv + argc));
  if (!args) {
    fmt::print(stderr, "tarvel-mychron-sim: {}\n{}{}", args.error(), usageHead, sim::faultUsage());
    return 2;
  }
  // Looked at only after the whole line has parsed, so "--help --bogus" still ends with the error
  // and code 2.
  if (args->help) {
    fmt::print("{}{}", usageHead, sim::faultUsage());
    return 0;
  }
  sim::Options& options = args->options;
  if (!args->replay.empty()) {
    auto replay = sim::loadReplay(args->replay);
    if (!replay) {
      fmt::print(stderr, "tarvel-mychron-sim: {}\n", replay.error());
      return 1;
    }
    // Set before the move below, since the Replay is const once it is shared.
    replay->timing = args->replayTiming;
    options.replay = std::make_shared<const sim::Replay>(std::move(*replay));
  } else if (!args->sessionsDir.empty()) {
    auto loaded = sim::loadSessions(args->sessionsDir);
    if (!loaded) {
      fmt::print(stderr, "tarvel-mychron-sim: {}\n", loaded.error());
      return 1;
    }
    options.sessions = std::move(*loaded);
  } else {
    options.sessions = sim::generateSessions(int(args->generate), args->sessionSize,
                                             args->stored ? sim::SessionKind::Stored : sim::SessionKind::Telemetry);
  }
  options.log = [](std::string_view line) { vero::logEntry("sim", line); };

  // The signals are taken by sigwait below, so every thread must block them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // New threads inherit this mask, so it must be set before Start creates any. A signal that
  // arrives during start-up stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // Read now because Start is handed options by move, after which the session list can't be relied
  // on.
  const std::size_t sessions = options.sessions.size();
  const std::string_view model = options.model == sim::Model::MyChron5 ? "5" : "5S";
  auto simulator = sim::Simulator::Start(std::move(options));
  if (!simulator) {
    fmt::print(stderr, "tarvel-mychron-sim: {}\n", simulator.error());
    return 1;
  }
  if (args->replay.empty()) {
    vero::logEntry("sim",
                   fmt::format("serving {} session{} as a MyChron {}", sessions, sessions == 1 ? "" : "s", model));
  } else {
    vero::logEntry("sim", fmt::format("replaying {}", args->replay));
  }
  // The ports come from the simulator, not from the options, where 0 only asks for a free one.
  std::printf("listening tcp=%d udp=%d\n", (*simulator)->TCPPort(), (*simulator)->UDPPort());
  // Standard output is fully buffered when it is a pipe, so without the flush a parent waiting for
  // the ready line would see nothing while the simulator runs.
  std::fflush(stdout);

  int sig = 0;
  // Only the two signals in the set can be returned, so anything but SIGINT is SIGTERM in the log
  // line.
  sigwait(&stopSignals, &sig);
  vero::logEntry("sim", sig == SIGINT ? "stopping on SIGINT" : "stopping on SIGTERM");
  (*simulator)->Stop();
  return 0;
}
