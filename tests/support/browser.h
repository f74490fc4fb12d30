// What the real-browser tests share: finding a program on PATH, and a
// throwaway certificate authority with a server certificate for the https
// names a test page is served under.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The first executable of that name in a folder of PATH.
std::optional<std::filesystem::path> onPath(const std::string& name);

// A test CA and a server certificate that it signs for the given names, made
// with openssl in dir: ca.crt, server.crt, chain.crt (server then CA) and
// server.key. Returns the base64 SHA-256 of the CA's public key (what
// chromium is told to trust); a failing openssl fails the test and gives "".
std::string makeTestCertificates(const std::filesystem::path& dir, const std::vector<std::string>& names);

// "www.tarvel.app" of "https://www.tarvel.app".
std::string hostOf(std::string_view origin);

}  // namespace testsupport
