// Linked into the end-to-end tests' fixture launchers only, never into a
// launcher that ships: when KESTRELBOX_TEST_PAUSE_AT names one of the
// moments of extract/pause.h, the launcher stops itself there (SIGSTOP),
// so that a test can change the disk under it, or kill it, at that very
// moment, and then let it go on (SIGCONT).

#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "extract/pause.h"

namespace {

void StopAt(const char* moment) {
  const char* want = std::getenv("KESTRELBOX_TEST_PAUSE_AT");
  if (want != nullptr && std::strcmp(want, moment) == 0) ::raise(SIGSTOP);
}

[[maybe_unused]] const bool installed = (kestrelbox::pause::hook = StopAt, true);

}  // namespace
