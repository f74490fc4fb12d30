// Binding and looking up the "tarvel-link" catalog.
#include "base/language.h"

#include <libintl.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vero {
namespace {

// The folder, the locale and one flag are all the state here, and the flag decides whether a
// lookup reaches gettext or hands back its English argument. StartTranslating raises it last,
// after the catalog is bound. KeepEnglish only lowers it, so the locale and the folder stay as
// they were set.
std::atomic<bool> translating{false};
std::string boundFolder;

std::string catalogFolder() {
  if (const char* dir = std::getenv("TARVEL_LOCALEDIR"); dir && *dir) return dir;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return TARVEL_LOCALEDIR;
  // Two steps up from the program: /opt/x/bin/tool gives /opt/x/share/locale.
  auto beside = exe.parent_path().parent_path() / "share" / "locale";
  if (std::filesystem::is_directory(beside, ec)) return beside.string();
  return TARVEL_LOCALEDIR;
}

}  // namespace

void StartTranslating() {
  std::setlocale(LC_ALL, "");
  // Has to follow the call above, which sets the numeric category along with the others.
  std::setlocale(LC_NUMERIC, "C");
  boundFolder = catalogFolder();
  ::bindtextdomain(textDomain, boundFolder.c_str());
  // The texts go to D-Bus and terminals as UTF-8 whatever the locale's charset.
  ::bind_textdomain_codeset(textDomain, "UTF-8");
  translating = true;
}

void KeepEnglish() { translating = false; }

const std::string& LocaleFolder() { return boundFolder; }

const char* Translate(const char* msgid) {
  // gettext answers an empty msgid with the catalog's header entry, so an empty text is returned
  // untouched.
  if (!translating.load(std::memory_order_relaxed) || !*msgid) return msgid;
  return ::dgettext(textDomain, msgid);
}

const char* TranslatePlural(const char* one, const char* many, unsigned long n) {
  if (!translating.load(std::memory_order_relaxed)) return n == 1 ? one : many;
  return ::dngettext(textDomain, one, many, n);
}

}  // namespace vero
