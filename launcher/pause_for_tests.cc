// Linked into the end-to-end tests' fixture launchers only, never into a
// launcher that ships: when KESTRELBOX_TEST_PAUSE_AT names one of the
// moments of extract/pause.h (or several, separated by commas), the
// launcher stops itself at each (SIGSTOP),
// so that a test can change the disk under it, or kill it, at that very
// moment, and then let it go on (SIGCONT).

#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "extract/pause.h"

namespace {

// Whether `moment` is one of the comma-separated names in `list`.
bool Named(const char* list, const char* moment) {
  const std::size_t len = std::strlen(moment);
  for (const char* p = list;;) {
    const char* comma = std::strchr(p, ',');
    const std::size_t n = comma != nullptr ? static_cast<std::size_t>(comma - p) : std::strlen(p);
    if (n == len && std::strncmp(p, moment, len) == 0) return true;
    if (comma == nullptr) return false;
    p = comma + 1;
  }
}

void StopAt(const char* moment) {
  const char* want = std::getenv("KESTRELBOX_TEST_PAUSE_AT");
  if (want != nullptr && Named(want, moment)) ::raise(SIGSTOP);
}

[[maybe_unused]] const bool installed = (extract::pause::hook = StopAt, true);

}  // namespace
