// The folder sessions are saved to (by default Downloads > MyChron) and the
// operations on it: create it, tell whether a session is already there, and
// save a session through a ".part" file under a name that never overwrites
// anything.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/config.h"
#include "base/result.h"
#include "link/sessions.h"

namespace vero {

// A folder of saved sessions; a plain value that holds no open handles.
struct SessionFolder {
  std::string Path;

  // Creates the folder and every missing parent (0755); an existing folder
  // is no error.
  std::expected<void, SystemError> Create() const;

  // The path of the copy of the session in the folder: a file (links
  // followed) of its name whose size equals the announced size. None when
  // the list announced no size, or on any error.
  std::optional<std::string> Existing(const SessionInfo& session) const;

  // Writes the bytes to NAME.part (0644) and moves that to the first free
  // name derived from name ("a.xrz", "a (2).xrz", ...), never replacing a
  // file, even one that appeared meanwhile. Returns the path written; on a
  // failure the ".part" file is removed and the platform's error returned.
  std::expected<std::string, SystemError> Save(ByteView data, std::string_view name) const;

  // The first of "NAME", "STEM (2)EXT", "STEM (3)EXT", ... in the folder at
  // which nothing exists (links not followed). A name that is empty, ".",
  // "..", or holds "/" or NUL is refused, so nothing lands outside the folder.
  std::expected<std::string, SystemError> FreePath(std::string_view name) const;

  // The move step of Save: renames part to target, and when something is in
  // the way by then, to the next free name, without ever replacing it. The
  // part file is removed on failure. Exposed so the race can be tested.
  std::expected<std::string, SystemError> MoveIntoPlace(const std::string& part, std::string target,
                                                        std::string_view name) const;
};

// The user's Downloads folder: XDG_DOWNLOAD_DIR from user-dirs.dirs in the
// configuration folder when it names an absolute folder other than home,
// else HOME joined with "Downloads". Never fails.
std::string DownloadsDir();
std::string DownloadsDir(const EnvLookup& lookup);

// DownloadsDir joined with "MyChron".
std::string StandardFolder();
std::string StandardFolder(const EnvLookup& lookup);

// How people are shown a save folder: "Downloads > MyChron" for the
// standard one, its path for any other.
std::string FolderWords(std::string_view path);
std::string FolderWords(std::string_view path, const EnvLookup& lookup);

// Lexical normal form of a path: repeated separators, "." and ".." resolved,
// trailing separator dropped; "" becomes ".".
std::string cleanPath(std::string_view path);
// The elements joined by "/" and put in normal form; empty elements are left
// out and all empty gives "".
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace vero
