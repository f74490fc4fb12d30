// The simulator's faults as the command line names them: NAME or NAME=VALUE.
#include <charconv>

#include <fmt/format.h>

#include "sim.h"

namespace sim {
namespace {

// Turns one fault argument into a change to a Faults value, and builds the help text for the same
// set of faults. Both jobs walk the table faultNames, so a new row is parsed and listed together.
// applyFault splits the text at the first '=', checks the value by the row's Arg kind, and only
// then calls the row's apply, so a rejected argument leaves Faults untouched. argHint gives the
// notation of the value to the error messages and to the help alike.
enum class Arg { None, Count, Positive, OptionalPositive, Unfamiliar };

// apply is a plain function pointer, so the lambdas in the table must capture nothing. Its second
// argument is the number already checked, or 1 when none was given, which the flag rows ignore.
struct FaultName {
  std::string_view name;
  Arg arg;
  std::string_view help;
  void (*apply)(Faults&, std::int64_t);
};

// Count rows admit 0: drop-after=0 closes the connection before any file data goes out. Rows
// taking K count from 1, so 0 could never match and is refused.
const FaultName faultNames[] = {
    {"close-on-accept", Arg::None, "close every connection as soon as it is accepted",
     [](Faults& f, std::int64_t) { f.closeOnAccept = true; }},
    {"silent", Arg::None, "accept connections and never answer", [](Faults& f, std::int64_t) { f.silent = true; }},
    {"hello", Arg::Unfamiliar, "answer HELLO with 06 08 at payload bytes 4 and 5",
     [](Faults& f, std::int64_t) { f.helloUnfamiliar = true; }},
    {"drop-after", Arg::Count, "once, close the connection after BYTES bytes of file data",
     [](Faults& f, std::int64_t v) { f.dropAfter = v; }},
    {"drop-every", Arg::Count, "the same on every connection", [](Faults& f, std::int64_t v) { f.dropEvery = v; }},
    {"restart-at-zero", Arg::None, "answer a resumed connection's first chunk request from offset 0",
     [](Faults& f, std::int64_t) { f.restartAtZero = true; }},
    {"wrong-offset", Arg::OptionalPositive, "once, answer the K-th chunk request (default 1) one byte off",
     [](Faults& f, std::int64_t v) { f.wrongOffset = int(v); }},
    {"stall-after", Arg::Count, "once, stop answering after BYTES bytes of file data",
     [](Faults& f, std::int64_t v) { f.stallAfter = v; }},
    {"bad-checksum", Arg::Positive, "once, send the K-th data frame with a wrong checksum",
     [](Faults& f, std::int64_t v) { f.badChecksum = int(v); }},
    {"flip-byte", Arg::Count, "once, send the file byte at OFFSET inverted, in a frame whose checksum matches",
     [](Faults& f, std::int64_t v) { f.flipByte = v; }},
    {"size-zero-header", Arg::None, "send a header of size 0, then a second one with the size",
     [](Faults& f, std::int64_t) { f.sizeZeroHeader = true; }},
    {"huge-size", Arg::None, "announce session files at 536870913 bytes",
     [](Faults& f, std::int64_t) { f.hugeSize = true; }},
    {"chunk-delay", Arg::Count, "wait MS milliseconds before each data frame",
     [](Faults& f, std::int64_t v) { f.chunkDelay = std::chrono::milliseconds(v); }},
    {"on-list", Arg::None, "let the data faults hit the session list too",
     [](Faults& f, std::int64_t) { f.faultsOnList = true; }},
};

// Count covers three units, so the hint depends on the name; a new Count fault not measured in
// bytes needs its own case here.
std::string_view argHint(Arg arg, std::string_view name) {
  switch (arg) {
    case Arg::None: return "";
    case Arg::Unfamiliar: return "=unfamiliar";
    case Arg::OptionalPositive: return "[=K]";
    case Arg::Positive: return "=K";
    case Arg::Count: return name == "chunk-delay" ? "=MS" : name == "flip-byte" ? "=OFFSET" : "=BYTES";
  }
  return "";
}

// from_chars stops at the first character that is not part of the number, so comparing end with
// the end of the text rejects "12x". Empty text and overflow come back as an error in ec.
std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

std::expected<void, std::string> applyFault(Faults& faults, std::string_view text) {
  const auto eq = text.find('=');
  // Without an '=' eq is npos, and substr then takes the whole text as the name.
  const std::string_view name = text.substr(0, eq);
  const bool hasValue = eq != std::string_view::npos;
  const std::string_view value = hasValue ? text.substr(eq + 1) : std::string_view();
  for (const auto& f : faultNames) {
    if (f.name != name) continue;
    const std::string usage = fmt::format("{}{}", f.name, argHint(f.arg, f.name));
    // The default serves OptionalPositive: a bare "wrong-offset" means the first chunk request.
    std::int64_t v = 1;
    switch (f.arg) {
      case Arg::None:
        if (hasValue) return std::unexpected(fmt::format("fault {} takes no value", f.name));
        break;
      case Arg::Unfamiliar:
        if (!hasValue || value != "unfamiliar")
          return std::unexpected(fmt::format("fault {} is written {}", f.name, usage));
        break;
      case Arg::OptionalPositive:
      case Arg::Positive:
      case Arg::Count: {
        if (!hasValue && f.arg == Arg::OptionalPositive) break;
        if (!hasValue) return std::unexpected(fmt::format("fault {} needs a value: {}", f.name, usage));
        auto n = number(value);
        if (!n || (f.arg != Arg::Count && *n == 0))
          return std::unexpected(fmt::format("fault {} has a bad value: {}", f.name, value));
        v = *n;
        break;
      }
    }
    f.apply(faults, v);
    return {};
  }
  // Reached only when no row's name matched exactly, as every match returns from inside the loop.
  return std::unexpected(fmt::format("unknown fault: {}", name));
}

std::string faultUsage() {
  std::string out;
  for (const auto& f : faultNames)
    out += fmt::format("    {:<22}{}\n", fmt::format("{}{}", f.name, argHint(f.arg, f.name)), f.help);
  return out;
}

}  // namespace sim
