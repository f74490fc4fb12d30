// The advice words of every platform and flavour, line by line, the words in
// force, Capitalize, and the os-release name.
#include "base/wording.h"

#include <gtest/gtest.h>

#include "support/process.h"

using vero::Words;
using vero::WordsFor;

namespace {

// These words are spelled out by hand instead of being taken from WordsFor, so a changed word
// there fails a comparison here. In the paragraphs only a comma ends a line, because neighbouring
// literals join into one: JoinWiFi has four literals but two lines, split after "and its". Moving
// a comma therefore changes the expected line breaks. The same words also serve as the wording in
// force before anything replaces it.
Words linuxCommandLine() {
  return Words{
      .Diagnose = "run `tarvel-link diagnose`",
      .Runner = "tarvel-link",
      .Machine = "this computer",
      .Serve = "`tarvel-link serve` in a terminal",
      .App = "the tray app",
      .NoRoute = "a VPN is sending 10.0.0.x traffic somewhere else",
      .JoinWiFi =
          {
              "Switch the logger's Wi-Fi on (Menu > Wi-Fi: AUTO or ON), join its network in your Wi-Fi settings "
              "(AiM-MYC5- and its",
              "serial number on a MyChron 5; MyChron5 ID ... on a 5S) and wait until it shows as connected. Then run "
              "this again.",
          },
      .ManualAddress =
          {
              "If it is joined and still no 10.0.0.x address appears, set one by hand in that network's settings: "
              "IPv4 Manual,",
              "address 10.0.0.2, netmask 255.255.0.0, gateway 10.0.0.1. Set it back to Automatic (DHCP) afterwards. "
              "If the logger's",
              "Menu > Wi-Fi page shows an address other than 10.0.0.1, add --device <that address>.",
          },
      .Blocked =
          {
              "This computer is on the MyChron's network, so something on it may be in the way: turn off any VPN, "
              "and check",
              "that no firewall rule blocks outgoing connections to 10.0.0.1.",
          },
      .Browser = "Chrome, Edge or Firefox",
  };
}

// The paragraphs need not have the same number of lines on each platform: JoinWiFi has three here
// and two on Linux, ManualAddress has four. A line added or lost fails the comparison just as a
// changed word does.
Words windowsCommandLine() {
  return Words{
      .Diagnose = "run `tarvel-link diagnose`",
      .Runner = "tarvel-link",
      .Machine = "this PC",
      .Serve = "`tarvel-link serve` in a command window",
      .App = "the tray app",
      .NoRoute = "a VPN is sending 10.0.0.x traffic somewhere else",
      .JoinWiFi =
          {
              "Switch the logger's Wi-Fi on (Menu > Wi-Fi: AUTO or ON), then join its network from the Wi-Fi icon on "
              "the taskbar",
              "(AiM-MYC5- and its serial number on a MyChron 5; MyChron5 ID ... on a 5S) and wait until it says "
              "Connected (\"No",
              "internet\" is normal: the logger has none). Then run this again.",
          },
      .ManualAddress =
          {
              "If it is joined and still no 10.0.0.x address appears, set one by hand: Settings > Network & internet "
              "> Wi-Fi > the",
              "MyChron's network > IP assignment > Edit > Manual, IPv4 on, IP address 10.0.0.2, subnet mask "
              "255.255.0.0, gateway",
              "10.0.0.1. Set it back to Automatic (DHCP) afterwards. If the logger's Menu > Wi-Fi page shows an "
              "address other than",
              "10.0.0.1, add --device <that address>.",
          },
      .Blocked =
          {
              "This PC is on the MyChron's network, so something on it may be in the way: turn off any VPN, and if "
              "Windows",
              "Security or another security program asks about Tarvel Vero, allow it on private networks.",
          },
      .Browser = "Chrome or Edge",
  };
}

// These are also the words expected for a platform name that WordsFor does not know. The second
// line of Blocked has to stay the one that says what to turn on, since the application case
// overwrites exactly Blocked[1].
Words macCommandLine() {
  return Words{
      .Diagnose = "run `tarvel-link diagnose`",
      .Runner = "tarvel-link",
      .Machine = "this Mac",
      .Serve = "`tarvel-link serve` in Terminal",
      .App = "the menu-bar app",
      .NoRoute = "macOS is blocking local network access for this app",
      .JoinWiFi =
          {
              "Switch the logger's Wi-Fi on (Menu > Wi-Fi: AUTO or ON), join its network in the Wi-Fi menu "
              "(AiM-MYC5- and its",
              "serial number on a MyChron 5; MyChron5 ID ... on a 5S), wait until it shows as connected, then run "
              "this again.",
          },
      .ManualAddress =
          {
              "If it is joined and still no 10.0.0.x address appears, set one by hand: System Settings > Wi-Fi > "
              "Details... >",
              "TCP/IP > Configure IPv4: Manually, IP address 10.0.0.2, subnet mask 255.255.0.0, router 10.0.0.1. Set "
              "it back to",
              "Using DHCP afterwards. If the logger's Menu > Wi-Fi page shows an address other than 10.0.0.1, add "
              "--device <that address>.",
          },
      .Blocked =
          {
              "This Mac is on the MyChron's network, so macOS may be blocking local network access: System Settings >",
              "Privacy & Security > Local Network, and turn on Terminal (or whichever app you ran this from).",
          },
      .Browser = "Chrome or Firefox",
  };
}

// The application flavour changes how to start the check and what runs.
Words appFlavour(Words w) {
  // The argument is a copy, so the command-line words it came from stay as they were and can be
  // used for another row.
  w.Diagnose = "choose Check the Connection in the Tarvel Vero menu";
  // Runner is built from the platform's own App text: "the tray app" gives "Tarvel Vero (the tray
  // app)", and the Mac words give "Tarvel Vero (the menu-bar app)".
  w.Runner = "Tarvel Vero (" + w.App + ")";
  return w;
}

// Comparing field by field makes a failure name the field that differs, and EXPECT lets the
// remaining fields be checked after a mismatch. A field added to Words needs a line here, or no
// test that relies on this helper will notice its value.
void expectSame(const Words& got, const Words& want) {
  EXPECT_EQ(got.Diagnose, want.Diagnose);
  EXPECT_EQ(got.Runner, want.Runner);
  EXPECT_EQ(got.Machine, want.Machine);
  EXPECT_EQ(got.Serve, want.Serve);
  EXPECT_EQ(got.App, want.App);
  EXPECT_EQ(got.NoRoute, want.NoRoute);
  EXPECT_EQ(got.JoinWiFi, want.JoinWiFi);
  EXPECT_EQ(got.ManualAddress, want.ManualAddress);
  EXPECT_EQ(got.Blocked, want.Blocked);
  EXPECT_EQ(got.Browser, want.Browser);
}

}  // namespace

// Platform names match exactly and in lower case: "Linux", "WINDOWS" and the empty name all get
// the Mac words, while the flavour flag still applies to them.
TEST(WordsFor, EveryPlatformAndFlavour) {
  Words macApp = appFlavour(macCommandLine());
  // On the Mac the application flavour differs in one more place than appFlavour covers: the
  // permission belongs to the application itself, not to the terminal it was started from.
  macApp.Blocked[1] = "Privacy & Security > Local Network, and turn on Tarvel Vero.";
  struct Case {
    std::string platform;
    bool app;
    Words want;
  } cases[] = {
      {"linux", false, linuxCommandLine()},
      {"linux", true, appFlavour(linuxCommandLine())},
      {"windows", false, windowsCommandLine()},
      {"windows", true, appFlavour(windowsCommandLine())},
      {"darwin", false, macCommandLine()},
      {"darwin", true, macApp},
      {"", false, macCommandLine()},
      {"Linux", false, macCommandLine()},
      {"WINDOWS", true, macApp},
  };
  for (const auto& c : cases) {
    // The expectations sit inside expectSame, so they report the same source lines for every row;
    // the trace adds the platform and flavour that failed.
    SCOPED_TRACE(testing::Message() << '"' << c.platform << "\" app=" << c.app);
    expectSame(WordsFor(c.platform, c.app), c.want);
  }
}

// Whole literals are compared here because appFlavour puts Runner together from App, and an
// expectation built that way would follow a wrong App text. "other" shows the fallback to the Mac
// words once more.
TEST(WordsFor, AppRunnerNamesThePlatformsApp) {
  EXPECT_EQ(WordsFor("linux", true).Runner, "Tarvel Vero (the tray app)");
  EXPECT_EQ(WordsFor("other", true).Runner, "Tarvel Vero (the menu-bar app)");
}

TEST(WordsFor, ParagraphLinesStayWithinTheirWidth) {
  for (std::string platform : {"linux", "windows", "darwin"}) {
    for (bool app : {false, true}) {
      Words w = WordsFor(platform, app);
      // The pointers refer to members of the local w, so the paragraphs are measured without
      // copying and w has to outlive this loop.
      for (const auto* lines : {&w.JoinWiFi, &w.ManualAddress, &w.Blocked}) {
        // size() counts bytes, not characters, so a letter outside ASCII uses up more than one of
        // the 123.
        for (const auto& line : *lines) EXPECT_LE(line.size(), 123u) << line;
      }
    }
  }
}

// The words in force are shared by the whole process. The first check holds only while nothing has
// called SetWording before it, and the last step puts the Linux command-line words back so that
// later tests find the state unchanged.
TEST(ActiveWords, CommandLineLinuxUntilReplaced) {
  expectSame(vero::ActiveWords(), linuxCommandLine());
  vero::SetWording(WordsFor("linux", true));
  expectSame(vero::ActiveWords(), appFlavour(linuxCommandLine()));
  vero::SetWording(WordsFor("linux", false));
  expectSame(vero::ActiveWords(), linuxCommandLine());
}

// Empty text has no first byte to change and must come back empty; a capital or a digit in front
// passes through unchanged.
TEST(Capitalize, FirstByteOnly) {
  EXPECT_EQ(vero::Capitalize("this computer"), "This computer");
  EXPECT_EQ(vero::Capitalize(""), "");
  EXPECT_EQ(vero::Capitalize("This PC"), "This PC");
  EXPECT_EQ(vero::Capitalize("1 thing"), "1 thing");
}

TEST(OSDescription, ReadsPrettyNameFromTheFirstFileThatHasOne) {
  testsupport::TempDir dir;
  auto withName = dir.Write("with-name", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  // Three rules in one file: the carriage return is not part of the value, single quotes are
  // stripped like double ones, and the first PRETTY_NAME wins over a later one.
  auto crlf = dir.Write("crlf", "NAME=x\r\nPRETTY_NAME='Fedora Linux 40'\r\nPRETTY_NAME=second\r\n");
  // An empty value still counts as a name. The result is "Linux, " with nothing after it, and the
  // search stops there even when the next file has a real name.
  auto emptyName = dir.Write("empty-name", "PRETTY_NAME=\n");
  // Quotes of both kinds are stripped together, which leaves nothing of this value.
  auto onlyQuotes = dir.Write("only-quotes", "PRETTY_NAME=\"'\"\n");
  // Quotes inside the value stay; only those at its ends are removed.
  auto bare = dir.Write("bare", "PRETTY_NAME=Alpine \"edge\" Linux");
  // The key must start its line, so the indented line and the one with a letter in front are both
  // passed over and the file counts as having no name.
  auto noName = dir.Write("no-name", "NAME=Debian\n PRETTY_NAME=\"indented\"\nXPRETTY_NAME=y\n");
  auto missing = dir.Path() / "missing";
  struct Case {
    std::vector<std::filesystem::path> files;
    std::string want;
  } cases[] = {
      {{withName}, "Linux, Debian GNU/Linux 12 (bookworm)"},
      {{crlf}, "Linux, Fedora Linux 40"},
      {{emptyName}, "Linux, "},
      {{onlyQuotes}, "Linux, "},
      {{bare}, "Linux, Alpine \"edge\" Linux"},
      {{missing, withName}, "Linux, Debian GNU/Linux 12 (bookworm)"},
      {{noName, crlf}, "Linux, Fedora Linux 40"},
      {{emptyName, withName}, "Linux, "},
      {{dir.Path(), withName}, "Linux, Debian GNU/Linux 12 (bookworm)"},
      {{missing, noName}, "Linux"},
      {{}, "Linux"},
  };
  for (const auto& c : cases) {
    // front() must not be called on an empty list, so the row without files gets a label of its
    // own.
    SCOPED_TRACE(c.files.empty() ? std::string("no files") : c.files.front().filename().string());
    EXPECT_EQ(vero::OSDescription(c.files), c.want);
  }
}

// The name depends on the machine running the test, so only the part that is present with or
// without a readable name can be compared.
TEST(OSDescription, OfThisSystemStartsWithLinux) { EXPECT_TRUE(vero::OSDescription().starts_with("Linux")); }
