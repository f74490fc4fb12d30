// The menu model: the mapping from a State to the menu's look, and the
// word wrap and tooltip cut that it needs. Lengths are counted in Unicode
// code points of the UTF-8 text, so that a line of accented words is not cut
// short; invalid bytes count as one code point each.
#include "tray/model.h"

#include <algorithm>
#include <cstdint>

#include "base/gcc_bugs.h"
#include "base/language.h"
#include "base/text.h"

namespace tray {
namespace {

constexpr std::size_t maxLines = 8;
constexpr std::size_t lineWidth = 52;
constexpr std::size_t tooltipLimit = 128;  // this many code points or more get cut
constexpr std::string_view ellipsis = "\u2026";

// The byte length of the UTF-8 sequence at at; 1 for a byte that begins no
// valid sequence.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  return std::max<std::size_t>(1, vero::Utf8SequenceLength(text.substr(at)));
}

std::uint32_t decode(std::string_view seq) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    case 4: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    // A byte that begins no valid sequence shows as U+FFFD, never as the
    // Latin-1 character of the same number (0x85 or 0xA0 would be space).
    default: return b(0) < 0x80 ? b(0) : 0xFFFD;
  }
}

// White space as Unicode defines it (the Zs category and the controls
// tab to carriage return, U+0085).
bool isSpace(std::uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// The first count code points of text.
std::string_view firstCodePoints(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (; at < text.size() && count > 0; --count) at += sequenceLength(text, at);
  return text.substr(0, at);
}

struct Word {
  std::string_view text;
  std::size_t length;  // in code points
};

std::vector<Word> words(std::string_view text) {
  std::vector<Word> out;
  std::size_t start = 0, length = 0;
  bool inWord = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t n = sequenceLength(text, at);
    if (isSpace(decode(text.substr(at, n)))) {
      if (inWord) out.push_back({text.substr(start, at - start), length});
      inWord = false;
    } else {
      if (!inWord) {
        start = at;
        length = 0;
      }
      inWord = true;
      ++length;
    }
    at += n;
  }
  if (inWord) out.push_back({text.substr(start), length});
  return out;
}

void appendWrapped(std::vector<std::string>& lines, const std::string& text) {
  if (text.empty()) return;
  for (auto& line : Wrap(text, lineWidth)) lines.push_back(std::move(line));
}

std::vector<std::string> statusLines(const app::State& state) {
  std::vector<std::string> lines{state.Headline()};
  appendWrapped(lines, state.Detail());
  appendWrapped(lines, state.LastLine());
  if (lines.size() > maxLines) {
    lines.resize(maxLines);
    lines.back() += ellipsis;
  }
  return lines;
}

}  // namespace

std::vector<std::string> Wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t length = 0;
  for (const Word& word : words(text)) {
    if (!line.empty() && length + 1 + word.length > width) {
      lines.push_back(std::move(line));
      line.clear();
      length = 0;
    }
    if (!line.empty()) {
      line += ' ';
      ++length;
    }
    line += word.text;
    length += word.length;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string tooltip(const app::State& state) {
  std::string tip = vero::Tr("Tarvel Vero: {}", state.Headline());
  VERO_GCC_RESTRICT_OFF  // GCC bug 105651
      if (state.Phase == app::Phase::Downloading) tip += "\n" + state.Detail();
  VERO_GCC_RESTRICT_ON
  if (vero::CountCodePoints(tip) >= tooltipLimit)
    tip = std::string(firstCodePoints(tip, tooltipLimit - 2)) + std::string(ellipsis);
  return tip;
}

namespace {

// The icon's look follows the phase alone; stopping keeps it.
icon::Kind iconFor(app::Phase phase) {
  switch (phase) {
    case app::Phase::BridgeFailed: return icon::Kind::Failed;
    case app::Phase::Found: return icon::Kind::Found;
    case app::Phase::Working:
    case app::Phase::Downloading: return icon::Kind::Busy;
    default: return icon::Kind::Idle;
  }
}

}  // namespace

Model BuildModel(bool running, bool loginEnabled, const app::State& state) {
  std::vector<std::string> lines = statusLines(state);
  bool action = state.Phase == app::Phase::BridgeFailed || state.Busy();
  std::size_t height = lines.size() + (state.Last ? 0 : 1) + (action ? 1 : 0);
  std::vector<std::string> joins;
  for (const auto& network : state.Wifi.Joinable) joins.push_back(vero::Tr("Join {}", network));
  std::string back;
  if (!state.Wifi.Joined.empty())
    back = state.Wifi.Left.empty() ? vero::Tr("Leave {}", state.Wifi.Joined) : vero::Tr("Back to {}", state.Wifi.Left);
  return {
      .StatusLines = std::move(lines),
      .Tooltip = tooltip(state),
      .IconKind = iconFor(state.Phase),
      .ShowTryAgain = state.Phase == app::Phase::BridgeFailed,
      .SaveEnabled = state.Found() && !state.Busy(),
      .ShowStop = state.Busy(),
      .StopTitle = state.Stopping ? _("Stopping\u2026") : _("Stop Download"),
      .StopEnabled = !state.Stopping,
      .CheckEnabled = !state.Busy() && running,
      .LoginChecked = loginEnabled,
      .BlockHeight = height,
      .JoinTitles = std::move(joins),
      .BackTitle = std::move(back),
      .ShowWifi = state.Wifi.Usable,
  };
}

}  // namespace tray
