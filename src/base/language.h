// The translated texts: gettext's catalog "tarvel-link" for what people read
// in the tray, its notifications and the command line's messages. Until
// StartTranslating runs (and after KeepEnglish) every text is its English
// original, byte for byte, whatever the locale.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

// A text to translate where it is used: _("Open Log").
#define _(text) ::vero::Translate(text)
// A text that is only marked for the catalog here and translated later with
// _() or Translate (table entries, constants).
#define N_(text) text

namespace vero {

inline constexpr const char* textDomain = "tarvel-link";

// Takes the user's locale (LC_NUMERIC stays "C", so that numbers read and
// written by the program keep their dot) and binds the catalog: the folder
// in TARVEL_LOCALEDIR when it is set (the build tree's catalogs, for the
// tests), else share/locale beside the installed program's bin folder.
void StartTranslating();
// Turns translation off again: the headless mode's lines are read by scripts.
void KeepEnglish();
// The catalog's folder StartTranslating bound (empty before).
const std::string& LocaleFolder();

// The translation of msgid, or msgid itself (the same pointer) when there is none.
const char* Translate(const char* msgid);
// The translation of one/many for the count n (English: one for 1, else many).
const char* TranslatePlural(const char* one, const char* many, unsigned long n);

// A {fmt} text translated, then formatted. A translation that does not
// format with these arguments is passed over for the English text.
template <typename... Args>
std::string Tr(fmt::format_string<Args...> msgid, Args&&... args) {
  const char* english = static_cast<fmt::string_view>(msgid).data();  // a literal: it ends with a NUL
  const char* text = Translate(english);
  if (text != english) {
    try {
      return fmt::vformat(text, fmt::make_format_args(args...));
    } catch (const fmt::format_error&) {
    }
  }
  return fmt::format(msgid, std::forward<Args>(args)...);
}

// Tr with the plural form for n: TrN("Saved {} new session", "Saved {} new sessions", n, n).
template <typename... Args>
std::string TrN(fmt::format_string<Args...> one, fmt::format_string<Args...> many, unsigned long n, Args&&... args) {
  const char* englishOne = static_cast<fmt::string_view>(one).data();
  const char* englishMany = static_cast<fmt::string_view>(many).data();
  const char* text = TranslatePlural(englishOne, englishMany, n);
  if (text != englishOne && text != englishMany) {
    try {
      return fmt::vformat(text, fmt::make_format_args(args...));
    } catch (const fmt::format_error&) {
    }
  }
  return n == 1 ? fmt::format(one, std::forward<Args>(args)...) : fmt::format(many, std::forward<Args>(args)...);
}

}  // namespace vero
