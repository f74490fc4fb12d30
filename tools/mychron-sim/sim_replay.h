// Playing back a captured logger: a pcap file of an exchange with a MyChron
// (made with --capture, or by any tool that writes raw IPv4 or Ethernet
// captures) read into the answers the logger gave to each request.
//
// A request is one whole frame the client sent, compared byte for byte (its
// type and payload, offsets included). Its answer is every byte the logger
// sent after it and before the client's next frame on that connection, with
// the pauses between the pieces, and whether the logger then closed the
// connection. A request that was made several times (HELLO on every
// connection, a chunk asked for again after a drop) has its answers in the
// order they were captured.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace sim {

struct ReplayPiece {
  std::chrono::microseconds pause{0};  // since the request, or since the piece before
  vero::Bytes bytes;
};

struct ReplayAnswer {
  std::vector<ReplayPiece> pieces;
  bool close = false;  // the logger closed the connection after these bytes
};

struct Replay {
  // By the raw bytes of the request frame, in the order captured.
  std::map<vero::Bytes, std::vector<ReplayAnswer>> answers;
  // What the logger did on a connection before any request (normally
  // nothing; a close there is a logger that closes at once), in order.
  std::vector<ReplayAnswer> onAccept;
  // The logger's first keepalive reply; none when it never answered.
  std::optional<vero::Bytes> keepaliveReply;
  bool timing = false;  // keep the captured pauses
};

std::expected<Replay, std::string> loadReplay(const std::filesystem::path& pcapFile);

}  // namespace sim
