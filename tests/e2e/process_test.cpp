// The test-support process runner: exit status, captured streams, standard
// input, time limits, and background processes read line by line.
// ctest-labels: threads
#include "support/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace testsupport;

TEST(Run, CapturesStreamsExitCodeAndEnvironment) {
  RunOptions opts;
  opts.env = {{"TARVEL_PROBE", "one two"}};
  opts.unset = {"HOME"};
  opts.input = std::string(200000, 'x');  // more than a pipe holds
  auto r = run("/bin/sh", {"-c", "wc -c; echo \"$TARVEL_PROBE|${HOME-unset}\" >&2; exit 3"}, opts);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->out, "200000\n");
  EXPECT_EQ(r->err, "one two|unset\n");
  EXPECT_FALSE(r->timedOut);
}

TEST(Run, KillsAChildThatOutlivesItsLimit) {
  RunOptions opts;
  opts.timeout = 200ms;
  auto r = run("/bin/sh", {"-c", "echo started; exec sleep 30"}, opts);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->termSignal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");
}

TEST(Run, ReportsAProgramThatCannotStart) { EXPECT_FALSE(run("/nonexistent/program", {})); }

TEST(Process, ReadsLinesThenEndsOnSignal) {
  auto p = Process::Start("/bin/sh", {"-c", "echo 'listening tcp=1 udp=2'; echo oops >&2; printf tail; exec sleep 30"});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->ReadLine(), "listening tcp=1 udp=2");
  EXPECT_TRUE(p->WaitFor(Stream::Err, "oops"));
  EXPECT_TRUE(p->WaitFor(Stream::Out, "tail"));
  EXPECT_EQ(p->ReadLine(50ms), std::nullopt);  // no line feed yet and the output goes on
  EXPECT_EQ(p->WaitForExit(50ms), std::nullopt);
  ASSERT_TRUE(p->SendSignal(SIGTERM));
  auto st = p->WaitForExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->termSignal, SIGTERM);
  EXPECT_EQ(p->ReadLine(), "tail");  // the unterminated last line, once output ended
  EXPECT_EQ(p->ReadLine(50ms), std::nullopt);
}

TEST(Process, DestructionKillsTheWholeGroup) {
  TempDir dir;
  auto pidFile = dir.Path() / "pid";
  pid_t grandchild = 0;
  {
    auto p = Process::Start("/bin/sh", {"-c", "sleep 30 & echo $! > " + pidFile.string() + "; echo ready; wait"});
    ASSERT_TRUE(p);
    ASSERT_EQ(p->ReadLine(), "ready");
    std::ifstream(pidFile) >> grandchild;
  }
  ASSERT_GT(grandchild, 0);
  // The grandchild was killed with the group: gone, or a zombie until its
  // new parent reaps it.
  auto alive = [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    return stat >> pid >> name >> state && state != "Z";
  };
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(alive());
}

TEST(TempDir, WritesFilesAndRemovesItself) {
  std::filesystem::path where;
  {
    TempDir dir;
    where = dir.Path();
    auto f = dir.Write("a/b/c.txt", "hello");
    std::ifstream in(f);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "hello");
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}
