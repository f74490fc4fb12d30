// The folder a logger's network saves into under --save-new-to: the
// network's name comes from the radio, so it never names another path.
#include <gtest/gtest.h>

#include "cli/commands.h"

namespace {

TEST(NetworkFolderName, NeverLeavesTheFolderItIsIn) {
  struct Case {
    std::string network, folder;
  } cases[] = {
      {"AiM-MYC5-12345", "AiM-MYC5-12345"},
      {"MyChron5 ID 4711", "MyChron5 ID 4711"},
      {"AiM-MYC5-../../etc", "AiM-MYC5-.._.._etc"},
      {"/", "_"},
      {".", "_."},
      {"..", "_.."},
      {"", "_"},
      {std::string("a\0b", 3), "a_b"},
      {"AiM-MYC5-\\xff", "AiM-MYC5-\\xff"},  // an escaped byte stays as shown
  };
  for (const auto& c : cases) EXPECT_EQ(cli::NetworkFolderName(c.network), c.folder) << c.network;
}

}  // namespace
