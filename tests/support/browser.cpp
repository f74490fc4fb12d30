// Helpers of the real-browser tests (see browser.h).
#include "support/browser.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/process.h"

namespace testsupport {

namespace fs = std::filesystem;

// Looks a program up on PATH, makes throwaway TLS certificates by running openssl, and cuts the
// host out of an origin. The certificate steps go through mustRun, which turns a failed command
// into a test failure and an empty string. Later steps read files that earlier ones left in dir,
// so their order matters.
std::optional<fs::path> onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry, as in /usr/bin::/bin, is skipped and not taken as the current folder.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

namespace {

// Runs program with args in dir and returns its standard output; a failure
// fails the test.
std::string mustRun(const std::string& program, const std::vector<std::string>& args, const fs::path& dir) {
  RunOptions options;
  options.cwd = dir;
  auto ran = run(program, args, options);
  EXPECT_TRUE(ran) << ran.error();
  if (!ran) return {};
  EXPECT_EQ(ran->exitCode, 0) << program << ": " << ran->err;
  return ran->exitCode == 0 ? ran->out : std::string();
}

}  // namespace

std::string makeTestCertificates(const fs::path& dir, const std::vector<std::string>& names) {
  mustRun("openssl",
          {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Tarvel Vero test CA", "-keyout",
           "ca.key", "-out", "ca.crt"},
          dir);
  // The first name becomes the common name, so names must not be empty.
  mustRun("openssl",
          {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + names.front(), "-keyout", "server.key", "-out",
           "server.csr"},
          dir);
  std::string san = "subjectAltName=";
  // san ends with = only before the first name, so a.test and b.test give
  // subjectAltName=DNS:a.test,DNS:b.test.
  for (const auto& n : names) san += (san.ends_with('=') ? "DNS:" : ",DNS:") + n;
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(dir / "server.ext") << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  mustRun("openssl",
          {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
           "-extfile", "server.ext", "-out", "server.crt"},
          dir);
  std::ofstream(dir / "chain.crt") << mustRun("cat", {"server.crt", "ca.crt"}, dir);
  return mustRun("sh",
                 {"-c",
                  "openssl x509 -in ca.crt -pubkey -noout | openssl pkey -pubin -outform der | "
                  "openssl dgst -sha256 -binary | openssl base64 -A"},
                 dir);
}

std::string hostOf(std::string_view origin) {
  // For an https origin // is at 6, so 8 characters go; a port stays in the result.
  origin.remove_prefix(origin.find("//") + 2);
  return std::string(origin.substr(0, origin.find('/')));
}

}  // namespace testsupport
