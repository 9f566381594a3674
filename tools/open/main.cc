// open: a stand-in, for Linux, for the macOS program that opens an
// application bundle. Usage: open [-W] [-n] BUNDLE [--args ARG...]. Starts
// the executable that BUNDLE/Contents/Info.plist names (CFBundleExecutable,
// in Contents/MacOS) detached, with the ARGs after --args as its arguments,
// and exits 0 once it runs; with -W only once it has also quit, whatever
// its own exit status. -n (a new instance) is accepted: a new one is always
// started. Any problem: one line "open: ..." on standard error and exit
// status 1; a wrong command line: status 2. "open --help" (or -h) prints
// what it does, "open --version" the version of KestrelBox it comes with.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/open/bundle.h"
#include "tools/open/launch.h"

namespace {

void PrintHelp() {
  const std::string plist = std::to_string(openapp::kMaxInfoPlist >> 20) + " MiB";
  std::printf(
      "Usage: open [-W] [-n] BUNDLE [--args ARG...]\n"
      "\n"
      "Starts the application bundle BUNDLE: a stand-in on Linux for the macOS\n"
      "program of that name, which a KestrelBox launcher runs on the App.app it\n"
      "has written. Reads CFBundleExecutable from BUNDLE/Contents/Info.plist (an\n"
      "XML or binary property list, at most %s), which must be a file name,\n"
      "and starts BUNDLE/Contents/MacOS/<that name>, which must be an executable\n"
      "file, detached: in a session of its own, with the ARGs after --args as\n"
      "its arguments (unchanged, empty ones included), standard input, output\n"
      "and error on /dev/null, and this program's environment and working\n"
      "directory. Returns once it runs, without waiting for it, unless -W.\n"
      "\n"
      "Symbolic links are followed: BUNDLE, Contents, Info.plist and the\n"
      "executable may each be one.\n"
      "\n"
      "Exit status: 0 once the program runs (with -W: once it has run and quit,\n"
      "whatever its own exit status); 1 when it cannot be started, with one\n"
      "line \"open: BUNDLE: ...\" on standard error; 2 for a wrong command line.\n"
      "\n"
      "Options (before BUNDLE):\n"
      "  -W, --wait-apps  wait until the program has quit\n"
      "  -n, --new        start a new instance (the stand-in always does)\n"
      "  --args ARG...    (after BUNDLE) the program's arguments: all that follows\n"
      "  -h, --help       print this text and exit\n"
      "  --version        print the program's name and version and exit\n",
      plist.c_str());
}

// What the command line asks for.
struct Request {
  bool Wait = false;
  const char* Bundle = nullptr;
  std::vector<std::string> Args;
};

constexpr char kUsage[] = "usage: open [-W] [-n] BUNDLE [--args ARG...]\n";

// Reads `open [-W] [-n] BUNDLE [--args ARG...]`; false for anything else.
// Short options may be grouped (-Wn).
bool ParseArgs(int argc, char** argv, Request& req) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    const std::string_view opt(argv[i]);
    if (opt == "--wait-apps") {
      req.Wait = true;
    } else if (opt == "--new") {
    } else if (opt[1] == '-') {
      return false;
    } else {
      for (char c : opt.substr(1)) {
        if (c == 'W') {
          req.Wait = true;
        } else if (c != 'n') {
          return false;
        }
      }
    }
  }
  if (i == argc || argv[i][0] == '\0') return false;
  req.Bundle = argv[i++];
  if (i == argc) return true;
  if (std::string_view(argv[i]) != "--args") return false;
  req.Args.assign(argv + i + 1, argv + argc);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    PrintHelp();
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("open %s\n", KESTRELBOX_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  Request req;
  if (!ParseArgs(argc, argv, req)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto exe = openapp::BundleExecutable(req.Bundle);
  if (exe.err) {
    std::fprintf(stderr, "open: %s\n", exe.err->Text().c_str());
    return 1;
  }
  auto started = openapp::StartDetached(exe.value, req.Args);
  if (!started.ok()) {
    std::fprintf(stderr, "open: %s: %s\n", req.Bundle, started.err->Text().c_str());
    return 1;
  }
  if (req.Wait) {
    if (auto err = openapp::WaitForQuit(started.value, exe.value)) {
      std::fprintf(stderr, "open: %s: %s\n", req.Bundle, err->Text().c_str());
      return 1;
    }
  }
  return 0;
}
