// open: a stand-in, for Linux, for the macOS program that opens an
// application bundle. Usage: open BUNDLE. Starts the executable that
// BUNDLE/Contents/Info.plist names (CFBundleExecutable, in Contents/MacOS)
// detached, and exits 0 once it runs, without waiting for it. Any problem:
// one line "open: ..." on standard error and exit status 1; a wrong command
// line: status 2.

#include <cstdio>

#include "tools/open/bundle.h"
#include "tools/open/launch.h"

int main(int argc, char** argv) {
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
