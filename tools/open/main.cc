// open: a stand-in, for Linux, for the macOS program that opens an
// application bundle. Usage: open BUNDLE. Starts the executable that
// BUNDLE/Contents/Info.plist names (CFBundleExecutable, in Contents/MacOS)
// detached, and exits 0 once it runs, without waiting for it. Any problem:
// one line "open: ..." on standard error and exit status 1; a wrong command
// line: status 2. "open --help" (or -h) prints what it does, "open
// --version" the version of KestrelBox it comes with.

#include <cstdio>
#include <string>
#include <string_view>

#include "tools/open/bundle.h"
#include "tools/open/launch.h"

namespace {

void PrintHelp() {
  const std::string plist = std::to_string(openapp::kMaxInfoPlist >> 20) + " MiB";
  std::printf(
      "Usage: open BUNDLE\n"
      "\n"
      "Starts the application bundle BUNDLE: a stand-in on Linux for the macOS\n"
      "program of that name, which a KestrelBox launcher runs on the App.app it\n"
      "has written. Reads CFBundleExecutable from BUNDLE/Contents/Info.plist (an\n"
      "XML or binary property list, at most %s), which must be a file name,\n"
      "and starts BUNDLE/Contents/MacOS/<that name>, which must be an executable\n"
      "file, detached: in a session of its own, with no arguments, standard\n"
      "input, output and error on /dev/null, and this program's environment and\n"
      "working directory. Returns once it runs, without waiting for it.\n"
      "\n"
      "Symbolic links are followed: BUNDLE, Contents, Info.plist and the\n"
      "executable may each be one.\n"
      "\n"
      "Exit status: 0 once the program runs; 1 when it cannot be started, with\n"
      "one line \"open: BUNDLE: ...\" on standard error; 2 for a wrong command\n"
      "line.\n"
      "\n"
      "Options:\n"
      "  -h, --help  print this text and exit\n"
      "  --version   print the program's name and version and exit\n",
      plist.c_str());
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
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: open BUNDLE\n");
    return 2;
  }
  const char* bundle = argv[1];
  auto exe = openapp::BundleExecutable(bundle);
  if (exe.err) {
    std::fprintf(stderr, "open: %s\n", exe.err->Text().c_str());
    return 1;
  }
  if (auto err = openapp::StartDetached(exe.value)) {
    std::fprintf(stderr, "open: %s: %s\n", bundle, err->Text().c_str());
    return 1;
  }
  return 0;
}
