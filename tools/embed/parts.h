// The parts of a generated source: the files beside the main file that hold
// the tree's file contents and compile on their own, how many there are
// when the generator chooses, and their names.
//
// The rule that chooses their number is written once, in
// cmake/KestrelBoxEmbed.cmake (_kestrelbox_embed_parts_rule), which hands its
// two numbers to this build as KESTRELBOX_EMBED_PART_BYTES and
// KESTRELBOX_EMBED_MAX_PARTS: kestrelbox_embed() must name the part files
// when the build is configured, long before the generator runs, so the rule
// counts what both can see then, the bytes of the tree's regular files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#if !defined(KESTRELBOX_EMBED_PART_BYTES) || !defined(KESTRELBOX_EMBED_MAX_PARTS)
#error "KESTRELBOX_EMBED_PART_BYTES and KESTRELBOX_EMBED_MAX_PARTS come from cmake/KestrelBoxEmbed.cmake (the embed library's compile definitions)"
#endif

namespace embed {

// The number of parts asked for when the generator is to choose it
// (GenerateOptions::Parts, --parts auto): AutoParts of the tree's files.
inline constexpr int kAutoParts = -1;
// The most parts a source may be split into.
inline constexpr int kMaxParts = KESTRELBOX_EMBED_MAX_PARTS;
// The bytes of file content one part holds when the generator chooses
// (about 32 MiB of text where nothing compresses).
inline constexpr std::uint64_t kAutoPartBytes = KESTRELBOX_EMBED_PART_BYTES;

// The number of parts for a tree whose regular files hold `fileBytes`
// bytes together: none up to kAutoPartBytes, else one per kAutoPartBytes,
// rounded up, at most kMaxParts.
int AutoParts(std::uint64_t fileBytes);

// The path of part `k` (from 1) of the main file `output`: "x.cc" gives
// "x.1.cc", "x.2.cc", ...; a name not ending in ".cc" gets ".1.cc" appended.
std::string PartPath(std::string_view output, int k);

}  // namespace embed
