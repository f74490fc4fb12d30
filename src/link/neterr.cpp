// The fixed socket errors and the classification of error numbers.
#include "link/neterr.h"

#include <locale.h>
#include <string.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/text.h"

namespace vero {

const FixedError errTimedOut{"timed out"};
const FixedError errStopped{"stopped"};
const FixedError errStalled{"cancelled"};
const FixedError errPeerClosed{"the other side closed the connection"};

bool isTimeout(int errnum) { return errnum == EAGAIN || errnum == EWOULDBLOCK || errnum == ETIMEDOUT; }

bool isReset(int errnum) { return errnum == ECONNRESET || errnum == EPIPE; }

std::string errText(std::string_view text) {
  auto at = text.rfind(": ");
  if (at == std::string_view::npos || at + 2 >= text.size()) return std::string(text);
  return std::string(text.substr(at + 2));
}

ConnectError classifyConnect(int errnum) {
  if (isTimeout(errnum)) return {ConnectKind::TimedOut, "timed out"};
  ConnectKind kind = ConnectKind::Other;
  if (errnum == ECONNREFUSED) {
    kind = ConnectKind::Refused;
  } else if (errnum == EHOSTUNREACH || errnum == ENETUNREACH || errnum == EHOSTDOWN || errnum == ENETDOWN) {
    kind = ConnectKind::Unreachable;
  }
  return {kind, errText(osErrorText(errnum))};
}

std::string osErrorText(int errnum) {
  // The C locale's words: these texts reach the page and the log, which stay
  // English whatever language the tray speaks.
  static const locale_t english = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  std::string text = english ? ::strerror_l(errnum, english) : std::to_string(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = AsciiLower(text[0]);
  }
  return text;
}

}  // namespace vero
