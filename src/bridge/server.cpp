// The body of the bridge's status route. The server's construction, the
// listener and its connections are in listener.cpp, the request policy and
// routing in policy.cpp, the session routes in session_routes.cpp.
#include "bridge/server.h"

namespace vero {

nlohmann::ordered_json statusBody(const GateSnapshot& snapshot, const DeviceSighting& device, std::string_view kind) {
  nlohmann::ordered_json out;
  out["api"] = 1;
  out["app"] = "duziror-eved";
  out["busy"] = snapshot.Busy;
  out["device"] = toJSON(device);
  out["kind"] = kind;
  if (snapshot.Transfer) out["transfer"] = toJSON(*snapshot.Transfer);
  out["version"] = TARVEL_VERSION;
  return out;
}

}  // namespace vero
