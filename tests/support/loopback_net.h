// A network of the test's own: moves the calling process into a fresh
// network namespace that holds only a loopback interface, brought up. What
// the process starts afterwards (threads and children) lives there too, so
// nothing it does can reach another machine, and ports that are fixed by
// their meaning (443 for an https origin) are free whatever else runs here.
#pragma once

#include <expected>
#include <string>

namespace testsupport {

// Call before any thread is started. As root it needs CAP_SYS_ADMIN; as
// another user it first enters a user namespace that maps only that user,
// where the kernel allows it. Fails with the reason when neither works.
std::expected<void, std::string> enterPrivateNetwork();

}  // namespace testsupport
