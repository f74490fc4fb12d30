// Option parsing, the usage text and the dispatch of the modes.
#include "cli/options.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/language.h"
#include "base/log.h"
#include "base/wording.h"
#include "cli/commands.h"
#include "link/capture.h"

namespace cli {
namespace {

// What an option that takes a value needs, for the message when it is missing.
std::string_view valueDescription(std::string_view option) {
  if (option == "--device") return _("an address, for example 10.0.0.1");
  if (option == "--port") return _("a port number");
  if (option == "--capture") return _("a file name");
  return _("a folder");
}

bool takesValue(std::string_view arg) {
  return arg == "--device" || arg == "-o" || arg == "--output" || arg == "--port" || arg == "--save-new-to" ||
         arg == "--capture";
}

ExitRequest wrongUse(std::string text) { return {.code = 2, .text = std::move(text)}; }

// Applies an option and its value to opts; the value is taken as it stands.
std::expected<void, ExitRequest> applyValue(Options& opts, std::string_view option, const std::string& value) {
  if (option == "--device") {
    opts.config.SetDevice(value);
    opts.deviceGiven = value;
  } else if (option == "--port") {
    auto n = vero::wholeNumber(value);
    if (!n || *n < 1 || *n > 65535) return std::unexpected(wrongUse(_("--port needs a port number")));
    opts.port = int(*n);
    opts.portGiven = std::to_string(opts.port);
  } else if (option == "--save-new-to") {
    opts.saveNewTo = value;
  } else if (option == "--capture") {
    opts.capture = value;
  } else {
    opts.outputDir = value;
  }
  return {};
}

}  // namespace

std::string usageText() {
  return vero::Tr(
      "Tarvel Vero {}: download MyChron sessions over its Wi-Fi.\n"
      "\n"
      "Usage:\n"
      "  tarvel-link                        start the tray app\n"
      "  tarvel-link diagnose [-o DIR]      check the Wi-Fi, keepalive, connection, session list and a\n"
      "                                     test download; saves a report to send back\n"
      "  tarvel-link list [--json]          list the sessions on the MyChron\n"
      "  tarvel-link get NAME|all [-o DIR]  save sessions (.xrz) to DIR, default Downloads/MyChron\n"
      "  tarvel-link serve [--port {}]   let Tarvel download from the MyChron\n"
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
      "Guide: man tarvel-link, or {}.\n",
      version, defaultPort, guidePath);
}

std::string headlessUsageText() {
  return vero::Tr(
      "Tarvel Vero {}: the tray app's core without a desktop, for scripts and service managers.\n"
      "\n"
      "Usage:\n"
      "  tarvel-link --headless [--port {}] [--save-new-to DIR [--save-each-time | --join-wifi]]\n"
      "\n"
      "It serves the Tarvel web page on 127.0.0.1, looks for the MyChron, and prints one line\n"
      "\"state: LABEL: HEADLINE\" whenever the state's label changes.\n"
      "\n"
      "Options:\n"
      "  --save-new-to DIR         save every session not in DIR yet, once, when the MyChron is first found\n"
      "  --save-each-time          with --save-new-to: save new sessions each time the MyChron appears (a\n"
      "                            download for the web page always goes first)\n"
      "  --join-wifi               with --save-new-to: join each MyChron's Wi-Fi that appears through\n"
      "                            NetworkManager, save its new sessions into DIR/<network name>/ and come\n"
      "                            back to the connection it left (implies --save-each-time); it prints\n"
      "                            \"wifi: ...\" lines\n"
      "  --port N                  the port for the web page (default {})\n"
      "  --device ADDRESS[:PORT]   the MyChron's address if it is not 10.0.0.1\n"
      "  -v, --verbose             log every frame\n"
      "\n"
      "SIGUSR1 stops the transfer in progress; SIGINT or SIGTERM end the run.\n",
      version, defaultPort, defaultPort);
}

std::expected<Options, ExitRequest> parseArgs(std::span<const std::string> args, vero::Config config) {
  Options opts{.config = std::move(config)};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help" || arg == "help") {
      // --headless before it asks for the headless mode's own usage.
      return std::unexpected(
          ExitRequest{.code = 0, .text = opts.headless ? headlessUsageText() : usageText(), .toStdout = true});
    }
    if (arg == "--version") {
      return std::unexpected(ExitRequest{.code = 0, .text = fmt::format("{}\n", version), .toStdout = true});
    }
    if (arg == "-v" || arg == "--verbose") {
      vero::Verbose = true;
    } else if (arg == "--json") {
      opts.json = true;
    } else if (arg == "--headless") {
      opts.headless = true;
    } else if (arg == "--save-each-time") {
      opts.saveEachTime = true;
    } else if (arg == "--join-wifi") {
      opts.joinWifi = true;
    } else if (takesValue(arg)) {
      if (i + 1 == args.size()) return std::unexpected(wrongUse(vero::Tr("{} needs {}", arg, valueDescription(arg))));
      TRYV(applyValue(opts, arg, args[++i]));
    } else if (!arg.empty() && arg.front() == '-') {
      return std::unexpected(wrongUse(vero::Tr("Unknown option {}.\n\n{}", arg, usageText())));
    } else {
      opts.positional.push_back(arg);
    }
  }
  if (opts.joinWifi && !opts.headless) return std::unexpected(wrongUse(_("--join-wifi works with --headless only")));
  if (opts.joinWifi && opts.saveNewTo.empty())
    return std::unexpected(
        wrongUse(_("--join-wifi needs --save-new-to and a folder: each logger's sessions are saved in a folder "
                   "of its own there")));
  if (opts.joinWifi) opts.saveEachTime = true;
  if (opts.headless && opts.saveEachTime && opts.saveNewTo.empty())
    return std::unexpected(wrongUse(_("--save-each-time needs --save-new-to and a folder")));
  return opts;
}

Options parse(std::span<const std::string> args) {
  auto parsed = parseArgs(args, vero::ConfigFromEnv(vero::processEnv));
  if (parsed) return std::move(*parsed);
  const ExitRequest& req = parsed.error();
  if (!req.toStdout) failText(req.code, req.text);
  writeOut(req.text);
  exitProcess(req.code);
}

namespace {
// The error of the first write to standard output that failed; the stream
// drops the buffered text then, so the reason is kept here.
int outputError = 0;
}  // namespace

void writeOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0 && outputError == 0) outputError = errno ? errno : EIO;
}

void exitProcess(int code) {
  // The capture's streams end as the connections do, with their FIN.
  vero::PacketCapture::CloseAll();
  // Work that went well with a capture that stopped early (its warning
  // said why) ends with a code of its own.
  if (code == 0 && vero::PacketCapture::StoppedCaptures() > 0) code = captureIncomplete;
  // Output that never arrived (a full disk, a closed pipe) is a failure,
  // whatever the command thought of its own work.
  errno = 0;
  bool lost = std::fflush(stdout) != 0;
  int err = outputError ? outputError : errno;
  if (lost || outputError || std::ferror(stdout)) {
    if (code == 0) code = 1;
    // A reader that went away early (`tarvel-link list | head`) has what
    // it wanted: the code still says the output was cut, but quietly.
    if (err != EPIPE) {
      std::string reason = err ? fmt::format(": {}", vero::SystemError::FromErrno(err).Error()) : "";
      vero::writeFd(STDERR_FILENO, vero::Tr("Could not write the output{}.\n", reason));
    }
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

void failText(int code, std::string_view message) {
  std::fflush(stdout);
  std::string line(message);
  line += '\n';
  vero::writeFd(STDERR_FILENO, line);
  exitProcess(code);
}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void openCapture(Options& opts) {
  if (opts.capture.empty() || opts.config.Capture) return;
  auto made = vero::PacketCapture::Create(opts.capture);
  if (!made) fail(1, "Could not create the capture {}: {}", opts.capture, made.error().Error());
  vero::Infof("device", "writing a capture of the MyChron link to {}", (*made)->Path().string());
  opts.config.Capture = std::move(*made);
}

int main(int argc, char** argv) {
  ignoreBrokenPipes();
  vero::StartTranslating();
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  Options opts = parse(args);

  // The words are chosen here, before any mode starts a thread.
  if (opts.headless) {
    vero::KeepEnglish();  // its lines are read by scripts and service managers
    openCapture(opts);
    vero::SetWording(vero::WordsFor(platform, true));
    exitProcess(runHeadless(opts));
  }
  if (opts.positional.empty()) {
    openCapture(opts);
    vero::SetWording(vero::WordsFor(platform, true));
    runTray(opts);
  }
  vero::SetWording(vero::WordsFor(platform, false));
  const std::string& command = opts.positional.front();
  // The check places its capture beside its report itself.
  if (command != "diagnose") openCapture(opts);
  if (command == "list") list(opts);
  if (command == "get") get(opts);
  if (command == "serve") {
    serve(opts);
    exitProcess(0);
  }
  if (command == "diagnose") diagnose(opts);
  if (command == "tray") {
    vero::SetWording(vero::WordsFor(platform, true));
    runTray(opts);
  }
  fail(2, "Unknown command {}.\n\n{}", command, usageText());
}

}  // namespace cli
