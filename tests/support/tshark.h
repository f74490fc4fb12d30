// Reading captures back with the real tshark and the MyChron dissector of
// data/wireshark: one row per packet of the fields asked for. Tests skip
// where tshark is not installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Whether tshark is on PATH.
bool haveTshark();

// tshark -r file -T fields with the dissector loaded (and no other copy of
// it: the plugin folders are pointed at an empty one), fields separated by
// '|', one string per packet; extra arguments go before the fields (a
// display filter with -Y, a Decode As with -d). Nothing when tshark failed.
std::optional<std::vector<std::string>> tsharkFields(const std::filesystem::path& file,
                                                     const std::vector<std::string>& fields,
                                                     const std::vector<std::string>& extra = {});

}  // namespace testsupport
