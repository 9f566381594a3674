// Named moments of a start at which the end-to-end tests' fixture
// launchers stop, so that a test can change the disk under a launcher or
// kill it at that very moment. A launcher that ships never sets the hook
// (only launcher/pause_for_tests.cc does, linked into the fixtures), and
// then a moment costs one comparison.
#pragma once

namespace extract::pause {

using Hook = void (*)(const char* moment);

// Set while the program starts, before main; null otherwise.
inline constinit Hook hook = nullptr;

// The moments: "room checked" (a TMPDIR start, before it makes its
// directory); "entries made" (an extraction that has made every entry of
// the tree, while its files are still being written) and "rolling back"
// (a roll-back that has removed its first entry, the rest still there);
// in a start that writes the cache, "staging made", "tree written", "tree
// durable", "published" and "exchanged"; and in every start "app checked"
// (the tree's path was seen to name the tree, and `open` is about to be
// run).
inline void At(const char* moment) {
  if (hook != nullptr) hook(moment);
}

}  // namespace extract::pause
