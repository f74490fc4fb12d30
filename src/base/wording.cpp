// The advice words of the three platforms in both flavours, and the one
// record in force. The texts are read by many messages; they are kept here,
// whole, so that wording changes stay in one place.
#include "base/wording.h"

#include <utility>

#include "base/language.h"
#include "base/text.h"

namespace vero {
namespace {

// Fills a record of advice texts for one platform and keeps the record that the process reads.
// WordsFor sets shared defaults, lets one platform function add to or overwrite them, and last
// applies the tray flavour, which builds on what the platform function stored. SetWording and
// ActiveWords both go through activeWords, so they work on the same static object.
void linuxWords(Words& w) {
  // These three are also translated where the tray and the command line show them.
  w.Machine = N_("this computer");
  // N_ yields the bare literal, so the record holds the English text and the translation happens
  // where it is read.
  w.Serve = N_("`tarvel-link serve` in a terminal");
  w.App = "the tray app";
  w.NoRoute = "a VPN is sending 10.0.0.x traffic somewhere else";
  // Replaces the default that WordsFor stored before calling this function.
  w.Browser = N_("Chrome, Edge or Firefox");
  // Each string is an element of its own. The comma between them matters: without it the compiler
  // would join the neighbouring literals into one element.
  w.JoinWiFi = {
      "Switch the logger's Wi-Fi on (Menu > Wi-Fi: AUTO or ON), join its network in your Wi-Fi settings (AiM-MYC5- and its",
      "serial number on a MyChron 5; MyChron5 ID ... on a 5S) and wait until it shows as connected. Then run this again.",
  };
  w.ManualAddress = {
      "If it is joined and still no 10.0.0.x address appears, set one by hand in that network's settings: IPv4 Manual,",
      "address 10.0.0.2, netmask 255.255.0.0, gateway 10.0.0.1. Set it back to Automatic (DHCP) afterwards. If the logger's",
      "Menu > Wi-Fi page shows an address other than 10.0.0.1, add --device <that address>.",
  };
  w.Blocked = {
      "This computer is on the MyChron's network, so something on it may be in the way: turn off any VPN, and check",
      "that no firewall rule blocks outgoing connections to 10.0.0.1.",
  };
}

// Browser is not set here, so the default from WordsFor, "Chrome or Edge", stays in force for
// Windows.
void windowsWords(Words& w) {
  w.Machine = "this PC";
  w.Serve = "`tarvel-link serve` in a command window";
  w.App = "the tray app";
  w.NoRoute = "a VPN is sending 10.0.0.x traffic somewhere else";
  w.JoinWiFi = {
      "Switch the logger's Wi-Fi on (Menu > Wi-Fi: AUTO or ON), then join its network from the Wi-Fi icon on the taskbar",
      "(AiM-MYC5- and its serial number on a MyChron 5; MyChron5 ID ... on a 5S) and wait until it says Connected (\"No",
      "internet\" is normal: the logger has none). Then run this again.",
  };
  w.ManualAddress = {
      "If it is joined and still no 10.0.0.x address appears, set one by hand: Settings > Network & internet > Wi-Fi > the",
      "MyChron's network > IP assignment > Edit > Manual, IPv4 on, IP address 10.0.0.2, subnet mask 255.255.0.0, gateway",
      "10.0.0.1. Set it back to Automatic (DHCP) afterwards. If the logger's Menu > Wi-Fi page shows an address other than",
      "10.0.0.1, add --device <that address>.",
  };
  w.Blocked = {
      "This PC is on the MyChron's network, so something on it may be in the way: turn off any VPN, and if Windows",
      "Security or another security program asks about Tarvel Vero, allow it on private networks.",
  };
}

// app changes only the last line of Blocked, which names the program to switch on in the privacy
// settings. The other differences of the tray flavour are applied by WordsFor.
void macWords(Words& w, bool app) {
  w.Machine = "this Mac";
  w.Serve = "`tarvel-link serve` in Terminal";
  w.App = "the menu-bar app";
  w.NoRoute = "macOS is blocking local network access for this app";
  w.Browser = "Chrome or Firefox";
  w.JoinWiFi = {
      "Switch the logger's Wi-Fi on (Menu > Wi-Fi: AUTO or ON), join its network in the Wi-Fi menu (AiM-MYC5- and its",
      "serial number on a MyChron 5; MyChron5 ID ... on a 5S), wait until it shows as connected, then run this again.",
  };
  w.ManualAddress = {
      "If it is joined and still no 10.0.0.x address appears, set one by hand: System Settings > Wi-Fi > Details... >",
      "TCP/IP > Configure IPv4: Manually, IP address 10.0.0.2, subnet mask 255.255.0.0, router 10.0.0.1. Set it back to",
      "Using DHCP afterwards. If the logger's Menu > Wi-Fi page shows an address other than 10.0.0.1, add --device <that address>.",
  };
  // The explicit std::string starts the concatenation, since two literals cannot be added. With
  // app set the line ends in "turn on Tarvel Vero."
  w.Blocked = {
      "This Mac is on the MyChron's network, so macOS may be blocking local network access: System Settings >",
      std::string("Privacy & Security > Local Network, and turn on ") +
          (app ? "Tarvel Vero" : "Terminal (or whichever app you ran this from)") + ".",
  };
}

// Function-local so that other translation units' start-up code may read it.
Words& activeWords() {
  // Built on the first call, whichever function makes it, so ActiveWords has a full record even
  // when SetWording has not run.
  static Words words = WordsFor("linux", false);
  return words;
}

}  // namespace

// A platform name is matched exactly, in lower case; "Linux" would get the macOS words.
Words WordsFor(std::string_view platform, bool app) {
  Words w;
  w.Diagnose = "run `tarvel-link diagnose`";
  w.Runner = "tarvel-link";
  w.Browser = "Chrome or Edge";
  if (platform == "linux") {
    linuxWords(w);
  } else if (platform == "windows") {
    windowsWords(w);
  } else {
    macWords(w, app);
  }
  // Must come after the platform function, because Runner is put together from w.App: "Tarvel Vero
  // (the tray app)" on Linux, "Tarvel Vero (the menu-bar app)" on macOS.
  if (app) {
    w.Diagnose = "choose Check the Connection in the Tarvel Vero menu";
    w.Runner = "Tarvel Vero (" + w.App + ")";
  }
  return w;
}

// Assigns into the existing object without a lock. A reference from ActiveWords stays valid and
// shows the new words, but pointers into the old strings do not survive.
void SetWording(Words words) { activeWords() = std::move(words); }

const Words& ActiveWords() { return activeWords(); }

std::string Capitalize(std::string_view text) {
  std::string out(text);
  // "this computer" becomes "This computer"; a text that starts with a backtick or a multi-byte
  // letter comes back unchanged.
  if (!out.empty()) out[0] = AsciiUpper(out[0]);
  return out;
}

}  // namespace vero
