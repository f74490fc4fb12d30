// The session folder: where it is by default (the XDG Downloads folder), and
// saving into it without ever overwriting a file. A session is written under
// a ".part" name and only moved to its final name when complete, so a
// complete file only ever exists under its final name.
#include "store/folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/gcc_bugs.h"
#include "base/language.h"
#include "base/text.h"

namespace vero {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<void, SystemError> checkName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(SystemError{EINVAL, fmt::format("not a file name: \"{}\"", name)});
  }
  return {};
}

// Renames from to to unless something exists at to (then fails with EEXIST).
// renameat2 does that atomically; where the file system does not support it,
// a hard link refuses an existing target just as well; only where neither
// works is the target checked just before a plain rename.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP) return -1;
  if (exists(to)) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// The white space that trimming a text removes at its ends: ASCII blanks and
// the Unicode space characters, as UTF-8.
constexpr std::array<std::string_view, 25> spaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trimSpace(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (auto sp : spaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        again = true;
      }
    }
  }
  for (bool again = true; again;) {
    again = false;
    for (auto sp : spaces) {
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        again = true;
      }
    }
  }
  return s;
}

// The XDG_DOWNLOAD_DIR value of one line of user-dirs.dirs, if the line sets
// it to an acceptable folder.
std::optional<std::string> downloadEntry(std::string_view line, const std::string& home) {
  line = trimSpace(line);
  auto eq = line.find('=');
  if (eq == std::string_view::npos || line.substr(0, eq) != "XDG_DOWNLOAD_DIR") return std::nullopt;
  std::string value(Trim(line.substr(eq + 1), "\""));
  if (auto at = value.find("$HOME"); at != std::string::npos) value.replace(at, 5, home);
  if (value.empty() || value.front() != '/' || cleanPath(value) == cleanPath(home)) return std::nullopt;
  return value;
}

// A line of this many bytes or more (line feed not counted) ends the reading
// of user-dirs.dirs as if the file had ended.
constexpr std::size_t maxLine = 65536;

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  VERO_GCC_RESTRICT_OFF  // GCC bug 105329
      if (out.empty()) out = ".";
  VERO_GCC_RESTRICT_ON
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  return cleanPath(std::string(dir) + "/" + std::string(name));
}

std::expected<void, SystemError> SessionFolder::Create() const { return makeDirs(Path); }

std::optional<std::string> SessionFolder::Existing(const SessionInfo& session) const {
  if (!session.Bytes || !checkName(session.Name)) return std::nullopt;
  auto path = joinPath(Path, session.Name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  if (std::int64_t(st.st_size) != *session.Bytes) return std::nullopt;
  return path;
}

std::expected<std::string, SystemError> SessionFolder::FreePath(std::string_view name) const {
  TRYV(checkName(name));
  auto dot = name.rfind('.');
  auto stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  auto ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  auto candidate = joinPath(Path, name);
  for (std::int64_t n = 2; exists(candidate); ++n) {
    candidate = joinPath(Path, fmt::format("{} ({}){}", stem, n, ext));
  }
  return candidate;
}

std::expected<std::string, SystemError> SessionFolder::Save(ByteView data, std::string_view name) const {
  auto target = TRY(FreePath(name));
  std::string part = target + ".part";
  // Held until the move: an interrupt meanwhile removes the part file.
  PartFileGuard guard(part);
  // What is left at the part's name goes first (a file from an interrupted
  // save, or a link or FIFO that is nothing of the session's), and the part
  // is made new: the bytes never go through a link, nor wait for a FIFO's
  // reader.
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return std::unexpected(SystemError::FromErrno());
  // A failed write removes its own part; a name taken meanwhile is somebody
  // else's and stays.
  auto written = writeNewFile(part, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!written) return std::unexpected(written.error());
  return MoveIntoPlace(part, std::move(target), name);
}

std::expected<std::string, SystemError> SessionFolder::MoveIntoPlace(const std::string& part, std::string target,
                                                                     std::string_view name) const {
  // A plain rename would silently replace a file that appeared at the target
  // while the bytes were being written; an existing file must never be
  // overwritten, so the move refuses to replace and takes the next free name.
  while (renameNoReplace(part, target) != 0) {
    int err = errno;
    if (err == EEXIST) {
      if (auto next = FreePath(name)) {
        target = std::move(*next);
        continue;
      }
    }
    ::unlink(part.c_str());
    return std::unexpected(SystemError::FromErrno(err));
  }
  return target;
}

std::string DownloadsDir(const EnvLookup& lookup) {
  std::string home = lookup("HOME");
  std::string config = lookup("XDG_CONFIG_HOME");
  if (config.empty()) config = joinPath(home, ".config");
  // Read without waiting: a FIFO in its place must not hold the caller up.
  auto text = ReadRegularFile(joinPath(config, "user-dirs.dirs"), 1 << 20);
  std::string_view rest = text ? std::string_view(*text) : std::string_view();
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.size() >= maxLine) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto dir = downloadEntry(line, home)) return *dir;
  }
  return joinPath(home, "Downloads");
}

std::string DownloadsDir() { return DownloadsDir(processEnv); }

std::string StandardFolder(const EnvLookup& lookup) { return joinPath(DownloadsDir(lookup), "MyChron"); }

std::string StandardFolder() { return StandardFolder(processEnv); }

std::string FolderWords(std::string_view path, const EnvLookup& lookup) {
  if (cleanPath(path) == StandardFolder(lookup)) return DownloadsWords(lookup);
  return std::string(path);
}

std::string DownloadsWords(const EnvLookup& lookup) {
  const char* english = N_("Downloads > MyChron");
  const char* shown = Translate(english);
  if (shown == english) return english;
  // In another language the Downloads folder is called what the file
  // manager calls it, the folder's own name (Scaricati, Téléchargements).
  std::string name = std::filesystem::path(StandardFolder(lookup)).parent_path().filename().string();
  return name.empty() ? std::string(shown) : name + " > MyChron";
}

std::string DownloadsWords() { return DownloadsWords(processEnv); }

std::string FolderWords(std::string_view path) { return FolderWords(path, processEnv); }

}  // namespace vero
