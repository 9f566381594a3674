#include "tools/embed/manifest.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "system/mode_bits.h"

namespace embed {
namespace {

using base::Error;
using base::Result;
using base::Status;
using sys::Octal;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

Error LineError(std::string_view file, int line, const std::string& what) {
  return Error("manifest: " + std::string(file) + ":" + std::to_string(line) +
               ": " + what);
}

// Cuts the next blank-separated field off the front of `rest`.
std::string_view NextField(std::string_view& rest) {
  // The blanks after the field go too: "755  - - a" yields "755" and leaves "- - a". Blanks at the
  // front must be gone before the call, or the field comes out empty.
  std::size_t end = 0;
  while (end < rest.size() && !IsBlank(rest[end])) ++end;
  std::string_view field = rest.substr(0, end);
  while (end < rest.size() && IsBlank(rest[end])) ++end;
  rest.remove_prefix(end);
  return field;
}

// A non-empty run of digits in `base` that fits in 64 bits.
std::optional<std::int64_t> ParseNumber(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  // from_chars accepts a leading minus sign, so "-0" would pass as 0. Checking the digits first
  // refuses it, and refuses 8 and 9 in octal.
  for (char c : s) {
    if (c < '0' || c > (base == 8 ? '7' : '9')) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // A run of digits can still fail here, when its value does not fit in a signed 64-bit number.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A number field of a line: "-" for none, else a number in `base` of at
// most `max`; `what` and `wants` name it and its form in the error.
struct NumberField {
  const char* what;
  const char* wants;
  int base;
  std::int64_t max;
};
constexpr NumberField kMode{"mode", "octal permission bits up to 0777", 8, 0777};
constexpr std::int64_t kAny = std::numeric_limits<std::int64_t>::max();
constexpr NumberField kModTime{"modification time", "Unix seconds", 10, kAny};
constexpr NumberField kSize{"size", "decimal bytes", 10, kAny};

// `text` read as `field`: its number, std::nullopt for "-", or the error
// "invalid <what> "<text>" (<wants>, or -)".
Result<std::optional<std::int64_t>> ParseField(std::string_view text, const NumberField& field) {
  // An empty optional without an error keeps "-" apart from an explicit 0, which is a value to
  // apply.
  if (text == "-") return {};
  const std::optional<std::int64_t> v = ParseNumber(text, field.base);
  // Octal 1000 is 512, above the 511 of 0777, so it gets the same message as text that is no
  // number.
  if (!v || *v > field.max) {
    return {{}, Error("invalid " + std::string(field.what) + " \"" + std::string(text) +
                      "\" (" + field.wants + ", or -)")};
  }
  return {v, std::nullopt};
}

// Enters the node and everything below it under its Rel. The map points into the Children vectors,
// so it holds only while none of them grows or moves.
void Index(Node& node, std::map<std::string, Node*, std::less<>>& byPath) {
  byPath[node.Rel] = &node;
  for (Node& c : node.Children) Index(c, byPath);
}

// The Rel of the first name of the file `n` (its own for a file of one
// name); "" for anything but a file.
std::string_view FirstName(const Node& n) {
  if (n.IsDir || n.IsLink()) return {};
  return n.IsHardLink() ? n.HardLink : n.Rel;
}

// Every name of each file of several names, by the Rel of the first.
std::map<std::string_view, std::vector<Node*>> Names(
    const std::map<std::string, Node*, std::less<>>& byPath) {
  std::map<std::string_view, std::vector<Node*>> out;
  for (const auto& [rel, n] : byPath) {
    if (n->IsHardLink()) out[n->HardLink].push_back(n);
  }
  for (auto& [first, names] : out) {
    if (auto it = byPath.find(first); it != byPath.end()) names.push_back(it->second);
  }
  return out;
}

// Refuses two entries that give two names of one file different modes:
// a file has one mode, whatever it is called.
Status CheckNameModes(const Manifest& manifest,
                      const std::map<std::string, Node*, std::less<>>& byPath) {
  // The first entry with a mode for each file, by its first name.
  std::map<std::string_view, const ManifestEntry*> given;
  for (const ManifestEntry& e : manifest.Entries) {
    if (!e.Mode) continue;
    const std::string_view first = FirstName(*byPath.find(e.Path)->second);
    if (first.empty()) continue;
    auto [it, fresh] = given.try_emplace(first, &e);
    if (fresh || *it->second->Mode == *e.Mode) continue;
    return LineError(manifest.File, e.Line,
                     "mode " + Octal(*e.Mode) + " for \"" + e.Path + "\", but line " +
                         std::to_string(it->second->Line) + " gives \"" + it->second->Path +
                         "\", another name of the same file (a hard link), mode " +
                         Octal(*it->second->Mode));
  }
  return std::nullopt;
}

}  // namespace

Result<Manifest> ParseManifest(std::string_view text, std::string_view file) {
  Result<Manifest> r;
  r.value.File = std::string(file);
  std::map<std::string, int, std::less<>> seen;
  int lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline takes all that is left, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // The path runs to the end of the line, so the "\r" of a CRLF ending would otherwise become
    // part of it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view rest = line;
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    if (rest.empty() || rest.front() == '#') continue;

    const std::string_view modeText = NextField(rest);
    const std::string_view mtimeText = NextField(rest);
    const std::string_view sizeText = NextField(rest);
    std::string_view path = rest;
    // Three fields and nothing after them, as in "0644 - -", leave the path empty. Blanks inside
    // or at the end of a path are kept.
    if (path.empty()) {
      r.err = LineError(file, lineNo, "expected MODE MTIME SIZE PATH: \"" +
                                          std::string(line) + "\"");
      return r;
    }
    ManifestEntry e;
    e.Line = lineNo;
    e.Path = std::string(path);
    const Result<std::optional<std::int64_t>> mode = ParseField(modeText, kMode);
    const Result<std::optional<std::int64_t>> mtime = ParseField(mtimeText, kModTime);
    const Result<std::optional<std::int64_t>> size = ParseField(sizeText, kSize);
    // When several fields are bad, the mode is reported before the time and the time before the
    // size.
    for (const Status* err : {&mode.err, &mtime.err, &size.err}) {
      if (*err) {
        r.err = LineError(file, lineNo, (*err)->Text());
        return r;
      }
    }
    if (mode.value) e.Mode = static_cast<std::uint32_t>(*mode.value);
    e.ModTime = mtime.value;
    e.Size = size.value;
    // Paths are compared byte for byte, so "d" and "./d" do not count as duplicates here.
    if (auto it = seen.find(e.Path); it != seen.end()) {
      r.err = LineError(file, lineNo,
                        "duplicate path \"" + e.Path + "\" (first on line " +
                            std::to_string(it->second) + ")");
      return r;
    }
    seen.emplace(e.Path, lineNo);
    r.value.Entries.push_back(std::move(e));
  }
  return r;
}

Result<Manifest> ReadManifest(const std::string& file) {
  // A read error (a directory given as the manifest, an I/O error) is
  // reported, never taken for the end of an empty manifest.
  auto text = base::ReadWholeFile(file);
  if (text.err) return {{}, text.err};
  return ParseManifest(text.value, file);
}

Status ApplyManifest(const Manifest& manifest, Node& root) {
  std::map<std::string, Node*, std::less<>> byPath;
  Index(root, byPath);
  // Check every entry first, so that a failure changes nothing.
  for (const ManifestEntry& e : manifest.Entries) {
    auto it = byPath.find(e.Path);
    if (it == byPath.end()) {
      return LineError(manifest.File, e.Line,
                       "no such path in the source tree: \"" + e.Path + "\"");
    }
    if (e.Mode && it->second->IsLink()) {
      return LineError(manifest.File, e.Line,
                       "a symbolic link carries no mode of its own: \"" +
                           e.Path + "\"");
    }
    if (e.Size && !it->second->IsDir) {
      return LineError(manifest.File, e.Line,
                       "a size can be given for directories only: \"" + e.Path +
                           "\"");
    }
  }
  if (Status s = CheckNameModes(manifest, byPath)) return s;
  const std::map<std::string_view, std::vector<Node*>> names = Names(byPath);
  for (const ManifestEntry& e : manifest.Entries) {
    Node& n = *byPath.find(e.Path)->second;
    if (e.Mode) {
      // Every name of a file takes its mode.
      const auto group = names.find(FirstName(n));
      if (group != names.end()) {
        for (Node* other : group->second) other->Mode = (other->Mode & ~ModePerm) | *e.Mode;
      }
      n.Mode = (n.Mode & ~ModePerm) | *e.Mode;
    }
    if (e.ModTime) n.ModTime = *e.ModTime;
    if (e.Size) n.Size = *e.Size;
  }
  return std::nullopt;
}

}  // namespace embed
