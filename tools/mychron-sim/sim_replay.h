// Playing back a captured logger: a pcap file of an exchange with a MyChron
// (made with --capture, or by any tool that writes raw IPv4 or Ethernet
// captures) read into the answers the logger gave on each connection.
//
// A request is one whole frame the client sent, compared byte for byte (its
// type and payload, offsets included). Its answer is every byte the logger
// sent after it and before the client's next frame on that connection, with
// the pauses between the pieces, and whether the logger then closed the
// connection. The connections are kept in the order they were opened, each
// with its exchanges in the order they were captured, so that one request
// made on two connections (HELLO, or the first chunk of the list and of a
// session file) is answered as it was on its own connection.
//
// Every length, offset and count in the file is checked against the record
// that holds it: a malformed or cut-short record, or a read error, refuses
// the whole capture with the record's number and what is wrong.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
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

struct ReplayExchange {
  vero::Bytes request;  // the raw frame the client sent
  ReplayAnswer answer;
};

struct ReplayConnection {
  // What the logger did before any request (normally nothing; a close there
  // is a logger that closes at once).
  ReplayAnswer onAccept;
  std::vector<ReplayExchange> exchanges;  // in the order captured
};

struct Replay {
  std::vector<ReplayConnection> connections;  // in the order they were opened
  // The logger's first keepalive reply; none when it never answered.
  std::optional<vero::Bytes> keepaliveReply;
  bool timing = false;  // keep the captured pauses
};

// Refuses anything but a regular file (a FIFO would block the open).
std::expected<Replay, std::string> loadReplay(const std::filesystem::path& pcapFile);
// The same for the bytes of a capture; name is what the messages call it.
std::expected<Replay, std::string> ParseReplay(vero::ByteView capture, const std::string& name);

}  // namespace sim
