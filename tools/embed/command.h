// What other programs (kestrelbox-pack) need to know of kestrelbox-embed's
// command line, without linking the generator: its program name, the
// range of its --level and the launch modes of its --launch and --clean. Header only; the parts' names and number are
// parts.h's, in the generator's small library of their own (embed_parts).
#pragma once

#include <string>
#include <string_view>

namespace embed {

// The generator's program name: its executable's, and the one the banners
// of the generated files give.
inline constexpr char kGeneratorName[] = "kestrelbox-embed";

// libdeflate's levels run from 0 (stored) to 12 (slowest, smallest).
inline constexpr int kMinLevel = 0;
inline constexpr int kMaxLevel = 12;

// The values of --launch, as records::LaunchMode orders them; the first is
// the default.
inline constexpr std::string_view kLaunchModes[] = {"open", "wait", "exec"};

// Why --launch `mode`, with --clean when `clean` and with --cache when
// `cache`, cannot make a launcher: the text of the one line refusing it,
// after the program's name, or "" when they can. In this order:
//   "--launch: <mode> is not open, wait or exec"
//   "--clean needs --launch wait or exec"      (with open)
//   "--clean cannot be used with --cache"
// (only a tree written under TMPDIR for one run can be removed after it).
inline std::string LaunchRefusal(std::string_view mode, bool clean, bool cache) {
  if (mode != kLaunchModes[0] && mode != kLaunchModes[1] && mode != kLaunchModes[2]) {
    return "--launch: " + std::string(mode) + " is not open, wait or exec";
  }
  if (clean && mode == kLaunchModes[0]) return "--clean needs --launch wait or exec";
  if (clean && cache) return "--clean cannot be used with --cache";
  return "";
}

}  // namespace embed
