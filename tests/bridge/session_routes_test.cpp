// ctest-labels: threads
// GET /sessions and GET /sessions/NAME against the simulator: the list, the
// file byte for byte with its headers, every reply code of the table, the
// logger token's waits, a page that hangs up during a slow download, a stop
// from the tray, and what the status shows meanwhile.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "bridge_fixture.h"

namespace vero {
namespace {

using testsupport::HttpReply;
using testsupport::RawConn;
using testsupport::request;
using testsupport::roundTrip;

HttpReply getWithOrigin(int port, std::string_view target) {
  return roundTrip(port, request("GET", target, port, {allowedOrigin()}), 20s);
}

std::string text(const Bytes& b) { return asText(b); }

// Nothing runs until a test calls start, since the simulator's files and faults differ from test
// to test and have to be chosen before the bridge connects to it.
class SessionRoutes : public ::testing::Test {
 protected:
  // The simulator comes up first because the bridge's configuration is built from it. The setup
  // callback goes to startBridge, so a test can change fields such as pageWait on the server.
  void start(sim::Options options, const std::function<void(BridgeServer&)>& setup = {}) {
    sim_ = startSim(std::move(options));
    ASSERT_TRUE(sim_);
    server_ = startBridge(simConfig(*sim_), setup);
    port_ = server_->Port;
  }
  // The generated files are named a_0001.xrz, a_0002.xrz and so on, with size bytes in each; the
  // tests ask for them by these names.
  static sim::Options sessions(int n, std::int64_t size) {
    sim::Options o;
    o.sessions = sim::generateSessions(n, size);
    return o;
  }
  // A download slow enough to watch: many small chunks, each delayed.
  static sim::Options slow() {
    // 64 KB in 1 KB chunks makes 64 chunk requests, and 64 times 40 ms is about 2.5 s for a whole
    // download. The tests that interrupt or watch a transfer depend on that length.
    auto o = sessions(1, 64 * 1024);
    o.chunk = 1024;
    o.faults.chunkDelay = 40ms;
    return o;
  }

  // Members are destroyed in reverse order, so the bridge goes before the simulator it talks to.
  // Keep sim_ declared above server_.
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<BridgeServer> server_;
  int port_ = 0;
};

TEST_F(SessionRoutes, ListsTheLoggersSessions) {
  start(sessions(3, 3000));
  ::testing::internal::CaptureStderr();
  // The capture ends as soon as the reply has been read, so the log line must be written by then
  // for the check below to find it.
  auto reply = getWithOrigin(port_, "/sessions");
  auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(reply.status, 200) << reply.raw;
  // The head is compared as a whole list, so a header added, dropped or moved fails here.
  // Content-Length is worked out from the body received, which ties the two together.
  EXPECT_EQ(reply.headLines,
            (std::vector<std::string>{
                "HTTP/1.1 200 OK", "Content-Type: application/json; charset=utf-8",
                fmt::format("Content-Length: {}", reply.body.size()), "Cache-Control: no-store",
                "X-Content-Type-Options: nosniff", "Connection: close",
                "Vary: Origin, Access-Control-Request-Private-Network", "Access-Control-Allow-Origin: http://localhost",
                "Access-Control-Expose-Headers: Content-Length, Content-Disposition, X-MyChron-Session"}));
  auto body = nlohmann::ordered_json::parse(reply.body);
  // One key at the top level: the reply holds nothing beside the sessions array.
  ASSERT_EQ(body.size(), 1u);
  ASSERT_EQ(body["sessions"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(body["sessions"][i]["name"], fmt::format("a_{:04}.xrz", i + 1));
    EXPECT_EQ(body["sessions"][i]["bytes"], 3000);
  }
  EXPECT_NE(log.find("[serve] GET /sessions (http://localhost) -> 200, 3 sessions"), std::string::npos) << log;
  EXPECT_FALSE(server_->Gate.Snapshot().Last) << "a successful list notes nothing";
}

TEST_F(SessionRoutes, EmptyListIsAnEmptyArray) {
  // Default options give the simulator no sessions. The page must still get the key with an empty
  // array, not null or a missing key.
  start({});
  auto reply = getWithOrigin(port_, "/sessions");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"sessions":[]})");
}

TEST_F(SessionRoutes, DownloadIsByteIdenticalWithItsHeaders) {
  start(sessions(2, 5000));
  // Generating again with the same arguments gives the same bytes the simulator serves, and index
  // 1 is a_0002.xrz. This relies on the generator being repeatable.
  auto want = sim::generateSessions(2, 5000)[1].data;
  int changes = 0;
  server_->Gate.OnChange = [&] { ++changes; };
  auto reply = getWithOrigin(port_, "/sessions/a_0002.xrz");
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(
      reply.headLines,
      (std::vector<std::string>{
          "HTTP/1.1 200 OK", "Content-Type: application/octet-stream",
          "Content-Disposition: attachment; filename=\"a_0002.xrz\"", "X-MyChron-Session: a_0002.xrz",
          "Content-Length: 5000", "Cache-Control: no-store", "X-Content-Type-Options: nosniff", "Connection: close",
          "Vary: Origin, Access-Control-Request-Private-Network", "Access-Control-Allow-Origin: http://localhost",
          "Access-Control-Expose-Headers: Content-Length, Content-Disposition, X-MyChron-Session"}));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 5000-byte binary strings.
  EXPECT_TRUE(reply.body == text(want)) << "the file differs from the logger's";
  // Read with no wait after the reply, so the gate has to be idle and the note stored before the
  // page has the whole answer.
  auto snap = server_->Gate.Snapshot();
  EXPECT_FALSE(snap.Busy);
  EXPECT_FALSE(snap.Transfer);
  ASSERT_TRUE(snap.Last);
  EXPECT_EQ(snap.Last->Text, "Sent a_0002.xrz (5 KB) to Tarvel.");
  EXPECT_FALSE(snap.Last->Failed);
  // A lower bound, so that more progress reports do not break the test.
  EXPECT_GE(changes, 4) << "busy, transfer, progress, idle and the note each announce themselves";
}

TEST_F(SessionRoutes, NameMatchedWithoutRegardToCase) {
  sim::Options o;
  o.sessions = {sim::SessionFile{.name = "A1.XRZ", .data = sim::generateSessionData(1234, 7)}};
  start(std::move(o));
  // %31 is the character 1, so the third target means a1.xrz and shows that escapes are decoded
  // before the name is matched. The headers must carry the logger's own spelling, A1.XRZ,
  // whichever form was asked for.
  for (const char* asked : {"a1.xrz", "A1.xrz", "a%31.xrz"}) {
    auto reply = getWithOrigin(port_, std::string("/sessions/") + asked);
    EXPECT_EQ(reply.status, 200) << asked;
    EXPECT_EQ(reply.Header("X-MyChron-Session"), "A1.XRZ") << asked;
    EXPECT_EQ(reply.Header("Content-Disposition"), "attachment; filename=\"A1.XRZ\"") << asked;
    EXPECT_EQ(reply.body.size(), 1234u) << asked;
  }
}

TEST_F(SessionRoutes, UnknownSessionIs404WithAdvice) {
  start(sessions(1, 1000));
  ::testing::internal::CaptureStderr();
  auto reply = getWithOrigin(port_, "/sessions/zz_0099.xrz");
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 404);
  // The body is compared as text, so the key order advice, error, message is part of what is
  // checked.
  EXPECT_EQ(reply.body, R"({"advice":"List the sessions again; the logger may have been cleared or renumbered.",)"
                        R"("error":"not-found","message":"The MyChron has no session called zz_0099.xrz."})");
  EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "http://localhost");
  EXPECT_NE(log.find("WARNING: GET /sessions/zz_0099.xrz (http://localhost) -> 404: The MyChron has no session "
                     "called zz_0099.xrz."),
            std::string::npos)
      << log;
  auto last = server_->Gate.Snapshot().Last;
  ASSERT_TRUE(last);
  // The note repeats the message sent to the page, with the name asked for in front.
  EXPECT_EQ(last->Text, "zz_0099.xrz did not download: The MyChron has no session called zz_0099.xrz.");
  EXPECT_TRUE(last->Failed);
}

// A name whose read path would be cut is refused before anything is read,
// even when a session sharing its start could be fetched in its place.
TEST_F(SessionRoutes, NamesTooLongForTheReadRequestAreRefused) {
  sim::Options o;
  o.sessions = sim::generateSessions(1, 1000);
  // The two names differ at character 26 and are 30 long. Cut to 24 characters both become
  // x_0004_long_session_name, so a shortened request for the b file could bring back the a file.
  for (std::string tail : {"a", "b"}) {
    sim::SessionFile f;
    f.name = "x_0004_long_session_name_" + tail + ".xrz";
    f.data = sim::generateSessionData(2000, 7);
    o.sessions.push_back(f);
  }
  start(o);
  auto reply = getWithOrigin(port_, "/sessions/x_0004_long_session_name_b.xrz");
  EXPECT_EQ(reply.status, 404);
  EXPECT_NE(reply.body.find(R"("message":"x_0004_long_session_name_b.xrz cannot be downloaded: the MyChron's read )"
                            R"(request carries at most 24 characters of a session name, and this one has 30.")"),
            std::string::npos)
      << reply.body;
  // An empty request is what a listing leaves in the record, while a file read leaves text. The
  // bridge therefore listed the sessions but asked for no file.
  for (const auto& c : sim_->Recorded().connections) EXPECT_EQ(c.requests, std::vector<std::string>{""});
  // A short name still downloads afterwards, so the refusal leaves the bridge usable.
  EXPECT_EQ(getWithOrigin(port_, "/sessions/a_0001.xrz").status, 200);
}

// The bridge checks the bytes it holds before it replies: a damaged stream
// is fetched once more, and a second damaged copy is still sent.
TEST_F(SessionRoutes, DamagedStreamsAreFetchedOnceMore) {
  auto o = sessions(2, 30000);
  o.faults.flipByte = 100;
  // Cutting the stored file from 30000 to 20000 bytes damages it at the source, so fetching it
  // again cannot mend it. The first file is whole in the simulator and suffers only from the
  // flipped byte.
  o.sessions[1].data.resize(20000);
  // Passed by copy, not moved, because o.sessions is compared with the replies below.
  start(o);
  auto mended = getWithOrigin(port_, "/sessions/a_0001.xrz");
  EXPECT_EQ(mended.status, 200);
  // The first fetch has the flipped byte and the second is whole, so the page gets the exact file
  // and never sees the damaged copy.
  EXPECT_EQ(mended.body, text(o.sessions[0].data));

  ::testing::internal::CaptureStderr();
  auto kept = getWithOrigin(port_, "/sessions/a_0002.xrz");
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, text(o.sessions[1].data));
  EXPECT_NE(log.find("WARNING: a_0002.xrz arrived damaged twice: its zlib stream ends early, at byte 20000. Sent to "
                     "Tarvel all the same"),
            std::string::npos)
      << log;
  // Empty entries are listings and are skipped. Two files fetched twice each make 4; a third try,
  // or sending the first damaged copy, would change the count.
  int requests = 0;
  for (const auto& c : sim_->Recorded().connections)
    for (const auto& r : c.requests) requests += !r.empty();
  EXPECT_EQ(requests, 4);
}

TEST_F(SessionRoutes, BadNamesNeverReachTheLogger) {
  start(sessions(1, 1000));
  // These cover an empty name, path separators both plain and escaped, a stem of 65 letters, a
  // wrong extension, a NUL byte, broken escapes and a trailing dot. The last one has a valid %41
  // followed by a lone percent sign, so one good escape does not excuse a bad one.
  const std::string cases[] = {
      "/sessions/",
      "/sessions/a%2Fb.xrz",
      "/sessions/..%2Fa_0001.xrz",
      "/sessions/../a_0001.xrz",
      "/sessions/sub/a_0001.xrz",
      "/sessions/" + std::string(65, 'a') + ".xrz",
      "/sessions/a_0001.txt",
      "/sessions/a_0001.xrz%00",
      "/sessions/a%zz.xrz",
      "/sessions/a_0001.xrz.",
      "/sessions/%41_0001.xrz%",
  };
  for (const auto& target : cases) {
    auto reply = getWithOrigin(port_, target);
    EXPECT_EQ(reply.status, 400) << target;
    EXPECT_EQ(reply.body, R"({"error":"bad-name","message":"That is not a MyChron session file name."})") << target;
  }
  // Zero accepted connections means the names were refused before the logger was contacted. This
  // has to come before the two requests below, which pass the name check.
  EXPECT_EQ(sim_->Recorded().accepted, 0);
  // Names of the right form are handed on, whatever the logger then says.
  EXPECT_EQ(getWithOrigin(port_, "/sessions/A_1.XRZ").status, 404);
  // 64 letters is the longest stem that passes, against 65 in the list above, and .drk is accepted
  // too. A 404 instead of a 400 shows that the form of the name was not the objection.
  EXPECT_EQ(getWithOrigin(port_, "/sessions/" + std::string(64, 'a') + ".drk").status, 404);
}

TEST_F(SessionRoutes, DeviceFailureIs502WithTheErrorsCode) {
  auto o = sessions(1, 1000);
  // The simulator drops the connection as soon as it accepts it, which must reach the page as the
  // code "dropped" and not as an empty list.
  o.faults.closeOnAccept = true;
  start(std::move(o));
  auto reply = getWithOrigin(port_, "/sessions");
  EXPECT_EQ(reply.status, 502) << reply.raw;
  auto body = nlohmann::ordered_json::parse(reply.body);
  EXPECT_EQ(body["error"], "dropped") << reply.body;
  EXPECT_TRUE(body.contains("advice"));
  auto last = server_->Gate.Snapshot().Last;
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Text.starts_with("Could not read the MyChron's sessions: ")) << last->Text;
  EXPECT_TRUE(last->Failed);
}

TEST_F(SessionRoutes, BusyLoggerGives503AfterTheWait) {
  start(sessions(1, 1000), [](BridgeServer& s) { s.pageWait = 200ms; });
  // Holds the logger token until the test ends, so both requests use up their 200 ms wait and give
  // up.
  TokenHolder holder(*server_);
  auto before = server_->Gate.Snapshot();
  for (const char* target : {"/sessions", "/sessions/a_0001.xrz"}) {
    auto reply = getWithOrigin(port_, target);
    EXPECT_EQ(reply.status, 503) << target;
    EXPECT_EQ(reply.body,
              R"({"error":"busy","message":"The helper is still busy with the MyChron. Try again in a moment."})");
  }
  EXPECT_TRUE(server_->Gate.Snapshot().Equal(before)) << "a busy reply changes nothing";
  EXPECT_EQ(sim_->Recorded().accepted, 0);
}

TEST_F(SessionRoutes, SecondRequestWaitsForTheToken) {
  start(sessions(1, 1000), [](BridgeServer& s) { s.pageWait = 10s; });
  // Kept on the heap so that reset() can give the token back halfway through the test.
  auto holder = std::make_unique<TokenHolder>(*server_);
  RawConn waiting(port_);
  ASSERT_TRUE(waiting.Send(request("GET", "/sessions", port_, {allowedOrigin()})));
  // 300 ms of silence is well inside the 10 s pageWait, so an empty read means the request is
  // still queued and has not been turned away.
  EXPECT_EQ(waiting.ReadAll(300ms), "") << "served while the logger was held";
  holder.reset();
  auto reply = testsupport::parseReply(waiting.ReadAll(10s));
  EXPECT_EQ(reply.status, 200);
}

TEST_F(SessionRoutes, StatusShowsTheTransferGrowing) {
  start(slow());
  std::jthread downloader([&] { EXPECT_EQ(getWithOrigin(port_, "/sessions/a_0001.xrz").status, 200); });
  std::vector<std::int64_t> seen;
  bool sawInUse = false;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = roundTrip(port_, request("GET", "/status", port_));
    auto body = nlohmann::ordered_json::parse(reply.body);
    // Idle has two meanings here. Before any transfer was seen, the download has not started and
    // polling goes on; after one was seen, it has finished and the loop ends.
    if (!body["busy"]) {
      if (!seen.empty()) break;
      continue;
    }
    sawInUse = sawInUse || (body["device"]["keepalive"] == "in-use" && body["device"]["found"] == true);
    // Busy can be reported before there is a transfer to describe, so the key is optional while
    // the logger is in use.
    if (body.contains("transfer")) {
      EXPECT_EQ(body["transfer"]["name"], "a_0001.xrz");
      EXPECT_EQ(body["transfer"]["total"], 64 * 1024);
      seen.push_back(body["transfer"]["received"]);
    }
  }
  downloader.join();
  ASSERT_GE(seen.size(), 2u);
  // Equal neighbours are allowed, since two polls can fall within one chunk; growth is checked
  // separately by comparing the first and last values.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LT(seen.front(), seen.back()) << "received never grew";
  EXPECT_TRUE(sawInUse);
  auto after = nlohmann::ordered_json::parse(roundTrip(port_, request("GET", "/status", port_)).body);
  EXPECT_EQ(after["busy"], false);
  EXPECT_FALSE(after.contains("transfer"));
}

TEST_F(SessionRoutes, PageHangingUpStopsTheDownload) {
  start(slow());
  RawConn page(port_);
  ASSERT_TRUE(page.Send(request("GET", "/sessions/a_0001.xrz", port_, {allowedOrigin()})));
  // Waiting for the third of 64 chunk requests puts the hang-up in the middle of the transfer,
  // neither before it starts nor near its end.
  ASSERT_TRUE(sim_->WaitUntil([](const sim::Record& r) { return r.chunkRequests >= 3; }, 10s));
  ::testing::internal::CaptureStderr();
  auto hungUp = std::chrono::steady_clock::now();
  // Ending our side is a hang-up to the server, and leaves us able to see
  // that nothing is written back.
  page.ShutdownWrite();
  bool closed = false;
  EXPECT_EQ(page.ReadAll(10s, &closed), "");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(eventually([&] { return !server_->Gate.Snapshot().Busy; }, 5s));
  auto log = ::testing::internal::GetCapturedStderr();
  // Counted after the gate has gone idle. The 500 ms watch below would be enough for about twelve
  // more chunks at 40 ms each if the download were still running.
  auto chunks = sim_->Recorded().chunkRequests;
  EXPECT_LT(chunks, 64) << "the whole file was fetched";
  EXPECT_FALSE(sim_->WaitUntil([&](const sim::Record& r) { return r.chunkRequests > chunks; }, 500ms))
      << "chunk requests went on after the page left";
  // The limit includes the 500 ms watch and is just under the 2560 ms of chunk delays in a full
  // download, so letting the transfer run to its end would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - hungUp, 2500ms);
  auto last = server_->Gate.Snapshot().Last;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Text, "a_0001.xrz did not download: the page stopped waiting for it.");
  EXPECT_TRUE(last->Failed);
  EXPECT_NE(log.find("[serve] the page stopped waiting for a_0001.xrz; stopping the download"), std::string::npos)
      << log;
  EXPECT_NE(log.find("WARNING: GET /sessions/a_0001.xrz (http://localhost): the page went away before it arrived"),
            std::string::npos)
      << log;
}

TEST_F(SessionRoutes, StopCurrentCancelsTheDownload) {
  start(slow());
  std::mutex mu;
  std::vector<BridgeSnapshot> changes;
  server_->Gate.OnChange = [&] {
    // The snapshot is taken before mu is locked, so mu is not held during the call into the gate.
    // The mutex guards the list between the callback and this test's own thread.
    auto snap = server_->Gate.Snapshot();
    std::lock_guard lock(mu);
    changes.push_back(snap);
  };
  HttpReply reply;
  std::jthread downloader([&] { reply = getWithOrigin(port_, "/sessions/a_0001.xrz"); });
  // Some bytes must have arrived first, so that the stop hits a running transfer and not a request
  // still waiting.
  ASSERT_TRUE(eventually(
      [&] {
        auto snap = server_->Gate.Snapshot();
        return snap.Transfer && snap.Transfer->Received > 0;
      },
      10s));
  ::testing::internal::CaptureStderr();
  server_->Gate.StopCurrent();
  // The reply is written by the downloader thread, so it may be read only after the join.
  downloader.join();
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[serve] stop asked for"), std::string::npos) << log;
  // Unlike a page that hung up, this one is still listening, so it gets a proper error reply with
  // its own code and advice.
  EXPECT_EQ(reply.status, 502);
  auto body = nlohmann::ordered_json::parse(reply.body);
  EXPECT_EQ(body["error"], "cancelled");
  EXPECT_EQ(body["message"], "Stopped from the Tarvel Vero menu.");
  EXPECT_EQ(body["advice"], "Choose the session again when you want it.");
  auto snap = server_->Gate.Snapshot();
  EXPECT_FALSE(snap.Busy);
  EXPECT_FALSE(snap.Stopping);
  ASSERT_TRUE(snap.Last);
  EXPECT_EQ(snap.Last->Text, "a_0001.xrz did not download: Stopped from the Tarvel Vero menu.");
  EXPECT_TRUE(snap.Last->Failed);
  std::lock_guard lock(mu);
  // Stopping is true just for a while and is clear again in the final snapshot, so the recorded
  // changes are the place to look for it.
  EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), [](const BridgeSnapshot& s) { return s.Busy && s.Stopping; }))
      << "the stop was never shown";
}

TEST_F(SessionRoutes, WithLoggerRunsOneUseAtATime) {
  start(sessions(1, 1000));
  auto run = server_->Gate.WithLogger(1s, [&](MyChron& client) -> std::expected<void, LoggerError> {
    EXPECT_TRUE(server_->Gate.Snapshot().Busy);
    // The inner call comes from the thread that already holds the token and must still time out
    // after 50 ms with ran false. A callback therefore cannot nest another use of the logger.
    EXPECT_FALSE(server_->Gate
                     .WithLogger(50ms,
                                 [](MyChron&) -> std::expected<void, LoggerError> {
                                   ADD_FAILURE() << "ran while the logger was held";
                                   return {};
                                 })
                     .ran);
    auto list = TRY(client.ListSessions());
    EXPECT_EQ(list.size(), 1u);
    // The callback ends in an error of its own to separate the two outcomes: ran says whether the
    // token was obtained, and result carries what the callback returned.
    return std::unexpected(SystemError{EACCES, "could not save"});
  });
  EXPECT_TRUE(run.ran);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(errorText(run.result.error()), "could not save");
  EXPECT_FALSE(server_->Gate.Snapshot().Busy);
  // A second use gets the token within 50 ms, which shows that it is released even when the
  // callback fails.
  EXPECT_TRUE(server_->Gate.WithLogger(50ms, [](MyChron&) -> std::expected<void, LoggerError> { return {}; }).ran)
      << "the token was not given back";
}

}  // namespace
}  // namespace vero
