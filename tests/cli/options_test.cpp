// The command-line parser: options before and after the command word, values
// taken as they stand, the first problem ending the run, and the usage text.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/log.h"

using cli::ExitRequest;
using cli::Options;

namespace {

// The usage text, line by line as it is to be printed.
const std::string usage =
    "Tarvel Vero 1.1.0: download MyChron sessions over its Wi-Fi.\n"
    "\n"
    "Usage:\n"
    "  tarvel-link                        start the tray app\n"
    "  tarvel-link diagnose [-o DIR]      check the Wi-Fi, keepalive, connection, session list and a\n"
    "                                     test download; saves a report to send back\n"
    "  tarvel-link list [--json]          list the sessions on the MyChron\n"
    "  tarvel-link get NAME|all [-o DIR]  save sessions (.xrz) to DIR, default Downloads/MyChron\n"
    "  tarvel-link serve [--port 47815]   let Tarvel download from the MyChron\n"
    "\n"
    "Options:\n"
    "  --device ADDRESS[:PORT]   the MyChron's address if it is not 10.0.0.1 (see its Menu > Wi-Fi page)\n"
    "  -v, --verbose             log every frame\n"
    "  --capture FILE            also write every byte to and from the MyChron to FILE (pcap, for\n"
    "                            Wireshark); with get it holds the downloaded sessions\n"
    "  --version                 print the version\n"
    "\n"
    "Switch the logger's Wi-Fi on (Menu > Wi-Fi: AUTO or ON) and join its network first (AiM-MYC5-<serial>\n"
    "on a MyChron 5). Close Race Studio: the logger takes one connection at a time.\n"
    "Guide: man tarvel-link, or " +
    std::string(cli::guidePath) + ".\n";

// This copies the usage text at start-up, so it must stay below that definition: objects in one
// source file are initialised in the order they are written.
const ExitRequest help{.code = 0, .text = usage, .toStdout = true};
const ExitRequest version{.code = 0, .text = "1.1.0\n", .toStdout = true};
// A bad command line exits with 2, and the output flag keeps its default, unlike help and version,
// which ask for stdout.
ExitRequest wrong(std::string text) { return {.code = 2, .text = std::move(text)}; }
// Only an unknown option is followed by the whole usage text; a missing or bad value gets its
// single sentence alone.
ExitRequest unknownOption(const std::string& arg) { return wrong("Unknown option " + arg + ".\n\n" + usage); }

// Parsing -v changes a global, which would leak into later tests. The destructor puts the old
// value back even when a failed ASSERT returns early.
struct VerboseGuard {
  bool saved = vero::Verbose;
  ~VerboseGuard() { vero::Verbose = saved; }
};

}  // namespace

// The whole text is compared, so a change to the wording or spacing in the program must be made in
// the copy above as well.
TEST(UsageText, IsExact) { EXPECT_EQ(cli::usageText(), usage); }

TEST(UsageText, TheHeadlessUsageNamesItsOptions) {
  for (const char* option : {"--save-new-to DIR", "--save-each-time", "--port N", "SIGUSR1"})
    EXPECT_NE(cli::headlessUsageText().find(option), std::string::npos) << option;
}

TEST(UsageText, NamesTheInstalledGuide) {
  // The guide's installed place, not a file of the source tree.
  std::string_view guide = cli::guidePath;
  // An absolute path is required, so the guide can be found from whatever folder the user runs the
  // program in.
  EXPECT_TRUE(guide.starts_with("/")) << guide;
  // Compressed as Debian ships documentation, or plain as Fedora does.
  EXPECT_TRUE(guide.ends_with("/share/doc/tarvel-link/MYCHRON_WIFI.md.gz") ||
              guide.ends_with("/share/doc/tarvel-link/MYCHRON_WIFI.md"))
      << guide;
  EXPECT_EQ(cli::usageText().find("docs/"), std::string::npos);
  EXPECT_EQ(cli::usageText().find("Windows"), std::string::npos);
}

// Arguments are read left to right, so order decides: --version before -x prints the version, -x
// before --version is an error. The word help counts anywhere among the plain words. Ports run
// from 1 to 65535 and must be digits only, so " 80" fails. The --save-each-time check needs the
// complete command line, because its folder may come later.
TEST(ParseArgs, EndingTheRun) {
  struct Case {
    std::vector<std::string> args;
    ExitRequest want;
  } cases[] = {
      {{"-h"}, help},
      {{"--help"}, help},
      {{"help"}, help},
      {{"list", "help"}, help},
      {{"help", "list"}, help},
      {{"get", "a_0001.xrz", "--port", "80", "help"}, help},
      {{"--version"}, version},
      {{"--version", "-x"}, version},
      {{"-x", "--version"}, unknownOption("-x")},
      {{"-"}, unknownOption("-")},
      {{"--"}, unknownOption("--")},
      {{"-o=x"}, unknownOption("-o=x")},
      {{"--port=5"}, unknownOption("--port=5")},
      {{"-vo", "x"}, unknownOption("-vo")},
      {{"--JSON"}, unknownOption("--JSON")},
      {{"-H"}, unknownOption("-H")},
      {{"--port"}, wrong("--port needs a port number")},
      {{"--port", "0"}, wrong("--port needs a port number")},
      {{"--port", "65536"}, wrong("--port needs a port number")},
      {{"--port", "abc"}, wrong("--port needs a port number")},
      {{"--port", ""}, wrong("--port needs a port number")},
      {{"--port", "-5"}, wrong("--port needs a port number")},
      {{"--port", " 80"}, wrong("--port needs a port number")},
      {{"--port", "x", "--version"}, wrong("--port needs a port number")},
      {{"-o"}, wrong("-o needs a folder")},
      {{"list", "--output"}, wrong("--output needs a folder")},
      {{"--save-new-to"}, wrong("--save-new-to needs a folder")},
      {{"--capture"}, wrong("--capture needs a file name")},
      {{"--device"}, wrong("--device needs an address, for example 10.0.0.1")},
      // The headless mode's own usage, asked for after --headless only.
      {{"--headless", "--help"}, {.code = 0, .text = cli::headlessUsageText(), .toStdout = true}},
      {{"--help", "--headless"}, help},
      {{"--headless", "--save-each-time"}, wrong("--save-each-time needs --save-new-to and a folder")},
      {{"--save-each-time", "--headless", "--save-new-to", ""},
       wrong("--save-each-time needs --save-new-to and a folder")},
  };
  for (const auto& c : cases) {
    // The arguments are added to the message of a failure, which would otherwise not say which row
    // it came from.
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto got = cli::parseArgs(c.args, vero::DefaultConfig());
    // The error may be read only when the result holds no options, so this has to be an ASSERT and
    // not an EXPECT.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.want.code);
    EXPECT_EQ(got.error().toStdout, c.want.toStdout);
    EXPECT_EQ(got.error().text, c.want.text);
  }
}

// Each row edits a default Options object, so a compared field the row leaves alone is expected to
// keep its default. An option that takes a value takes the next argument whatever it looks like,
// even "--json", "help" or an empty string. When an option is repeated, the last value wins.
TEST(ParseArgs, Options) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(Options&)> want;  // applied to the defaults
  } cases[] = {
      {{}, [](Options&) {}},
      {{"list", "--json"},
       [](Options& o) {
         o.positional = {"list"};
         o.json = true;
       }},
      {{"--json", "list"},
       [](Options& o) {
         o.positional = {"list"};
         o.json = true;
       }},
      {{"get", "a_0001.xrz", "-o", "~/out", "b_0002.xrz"},
       [](Options& o) {
         // The folder after -o is taken out of the plain words, and the words on both sides of it
         // keep their order.
         o.positional = {"get", "a_0001.xrz", "b_0002.xrz"};
         // The tilde is kept as typed; parsing does not expand it.
         o.outputDir = "~/out";
       }},
      {{"--output", "--json"}, [](Options& o) { o.outputDir = "--json"; }},
      {{"-o", "help"}, [](Options& o) { o.outputDir = "help"; }},
      {{"-o", ""}, [](Options& o) { o.outputDir = ""; }},
      {{"-o", "a", "--output", "b"}, [](Options& o) { o.outputDir = "b"; }},
      {{"--port", "65535"}, [](Options& o) { o.port = 65535; }},
      {{"--port", "1", "serve", "--port", "8080"},
       [](Options& o) {
         // The first --port 1 is replaced by the later one, even with the command word between
         // them.
         o.port = 8080;
         o.positional = {"serve"};
       }},
      {{"--save-new-to", "x", "--save-new-to", "-y"}, [](Options& o) { o.saveNewTo = "-y"; }},
      {{"--capture", "a.pcap", "--capture", "-b.pcap"}, [](Options& o) { o.capture = "-b.pcap"; }},
      {{"--headless", "list"},
       [](Options& o) {
         o.headless = true;
         o.positional = {"list"};
       }},
      {{"--save-each-time", "--headless", "--save-new-to", "~/laps"},
       [](Options& o) {
         o.headless = true;
         o.saveNewTo = "~/laps";
         o.saveEachTime = true;
       }},
      {{""}, [](Options& o) { o.positional = {""}; }},
      {{"LIST", "", "x"},
       [](Options& o) {
         // Command words are not checked or changed here: the capitals stay, and an empty argument
         // still takes a place in the list.
         o.positional = {"LIST", "", "x"};
       }},
      {{"--device", "localhost:2001"},
       [](Options& o) {
         // The name localhost is stored as the numeric loopback address.
         o.config.DeviceHost = "127.0.0.1";
         o.config.TCPPort = 2001;
         o.config.Overridden = true;
       }},
      // Every --device is applied in turn: the second keeps the first's port.
      {{"--device", "127.0.0.1:2001", "--device", "10.0.0.1"},
       [](Options& o) {
         // The second address puts the host back to its default, so only the port 2001 still
         // differs. That difference alone keeps the flag true; in the next row, port 2000 restores
         // the default as well, and nothing is left to change.
         o.config.TCPPort = 2001;
         o.config.Overridden = true;
       }},
      {{"--device", "127.0.0.1:2001", "--device", "10.0.0.1:2000"}, [](Options&) {}},
      {{"--device", "--json"},
       [](Options& o) {
         // A name that is no address is accepted as the host at this stage.
         o.config.DeviceHost = "--json";
         o.config.Overridden = true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The expected object starts from the same configuration that is passed to the parser, so both
    // sides share their defaults.
    Options want{.config = vero::DefaultConfig()};
    c.want(want);
    auto got = cli::parseArgs(c.args, vero::DefaultConfig());
    // The ASSERT must come before the result is read, and on failure it prints the parser's own
    // message.
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->config, want.config);
    EXPECT_EQ(got->positional, want.positional);
    EXPECT_EQ(got->outputDir, want.outputDir);
    EXPECT_EQ(got->json, want.json);
    EXPECT_EQ(got->port, want.port);
    EXPECT_EQ(got->headless, want.headless);
    EXPECT_EQ(got->saveNewTo, want.saveNewTo);
    EXPECT_EQ(got->saveEachTime, want.saveEachTime);
  }
}

// The configuration passed in is the base, not the built-in defaults: a command line without
// --device must return it unchanged, including fields that have no option.
TEST(ParseArgs, StartsFromTheGivenConfiguration) {
  vero::Config env = vero::DefaultConfig();
  env.KeepalivePort = 40000;
  env.Attempts = 1;
  env.Overridden = true;
  auto got = cli::parseArgs(std::vector<std::string>{"list"}, env);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->config, env);
  // --device then assigns the flag afresh from the address alone.
  got = cli::parseArgs(std::vector<std::string>{"--device", "10.0.0.1"}, env);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->config.Overridden);
  EXPECT_EQ(got->config.KeepalivePort, 40000);
}

TEST(ParseArgs, VerboseUnlocksDebugEntries) {
  VerboseGuard guard;
  for (std::string flag : {"-v", "--verbose"}) {
    // The previous round left this true, so it is reset to show that each spelling of the flag
    // turns it on by itself.
    vero::Verbose = false;
    testing::internal::CaptureStderr();
    // Logged while verbose is off, this entry must leave no output; the exact length check further
    // down would fail if it did.
    vero::Debugf("device", "before");
    ASSERT_TRUE(cli::parseArgs(std::vector<std::string>{"list", flag}, vero::DefaultConfig()));
    vero::Debugf("device", "frame {}", 7);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vero::Verbose) << flag;
    // An entry is a 12-character prefix, a space and the 17-character rest, 30 in all. Checking
    // the length first also keeps substr(12) from throwing on shorter output.
    ASSERT_EQ(err.size(), 13 + std::string("[device] frame 7\n").size()) << err;
    EXPECT_EQ(err.substr(12), " [device] frame 7\n");
  }
  // Verbose is set at once, even when a later argument ends the run.
  vero::Verbose = false;
  // Here -x is unknown and parsing fails, yet the effect of the -v before it is not undone.
  EXPECT_FALSE(cli::parseArgs(std::vector<std::string>{"-v", "-x"}, vero::DefaultConfig()));
  EXPECT_TRUE(vero::Verbose);
}
