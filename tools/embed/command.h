// What other programs (kestrelbox-pack) need to know of kestrelbox-embed's
// command line, without linking the generator: its program name and the
// range of its --level. Header only; the parts' names and number are
// parts.h's, in the generator's small library of their own (embed_parts).
#pragma once

namespace embed {

// The generator's program name: its executable's, and the one the banners
// of the generated files give.
inline constexpr char kGeneratorName[] = "kestrelbox-embed";

// libdeflate's levels run from 0 (stored) to 12 (slowest, smallest).
inline constexpr int kMinLevel = 0;
inline constexpr int kMaxLevel = 12;

}  // namespace embed
