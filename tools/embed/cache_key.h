// The key under which a launcher built with --cache keeps its tree: a
// SHA-256 digest of everything the launcher writes, taken at build time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/embed/sha256.h"
#include "tools/embed/tree.h"

namespace embed {

// The version of the cache's layout, part of every key: a launcher that
// lays its cache out another way changes it, so that no launcher takes a
// tree laid out by another for its own.
inline constexpr std::uint32_t kCacheLayout = 1;

// The content digest of a file node of the tree (the SHA-256 of its bytes).
using ContentDigest = std::function<Digest(const Node& file)>;

// The key of the tree `root`, as 64 lower-case hex digits: the SHA-256 of
// the byte string below (u32 and u64 little-endian), so that the same tree
// always gives the same key, and trees that differ in any path, type,
// permission bits, link target, name that is a hard link, extended
// attribute or byte of content give different ones.
// With `keepTimes` (a launcher built with --keep-times, which writes each
// entry's time and checks it) the times count too, and the key is never
// that of the same tree without them. Nothing else counts (times without
// it, recorded directory sizes, the root's name, mode and time, the
// generator's options): the launcher writes none of it.
//
//   "kestrelbox cache" u32(kCacheLayout)
//   with keepTimes: "times"
//   for each entry below the root, in writing order (depth-first, each
//   directory before its children, siblings in byte order of their names):
//     'd', 'f', 'l' or 'h' (a later name of a file, Node::HardLink)
//     u64(length of its path relative to the root) and the path ("a/b")
//     u32(its permission bits, Mode & 0777)
//     with keepTimes: u64(its ModTime, two's complement)
//     a file: u64(its Size) and content(file), 32 bytes
//     a link: u64(length of its target) and the target
//     a later name: u64(length of its first name's path) and that path
//     only when it has extended attributes: 'x', u32(their number), and
//     for each, in byte order of names, u64(length) name u64(length) value
//     (a directory's entries follow)
//
// `content` is asked once per file that carries content (not for a later
// name); the file's Size must be the length of the bytes it digested.
// Fails only with Sha256::Finish's error.
base::Result<std::string> CacheKey(const Node& root, const ContentDigest& content,
                                   bool keepTimes = false);

// Refuses a launcher name that is not one plain path component (see
// records::IsPlainName): "cache name: <name as PrintableName shows it>:
// must be one plain path component (not empty, \".\" or \"..\", no \"/\",
// no control characters, at most 255 bytes)".
base::Status CheckCacheName(std::string_view name);

}  // namespace embed
