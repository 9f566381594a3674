#include "tools/embed/emit.h"

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/escape.h"
#include "tools/embed/cache_key.h"
#include "tools/embed/chunks.h"
#include "tools/embed/command.h"
#include "tools/embed/launch.h"

namespace embed {

using base::CppLiteralBody;

namespace {

// The name of part p's chunk array (p from 1).
std::string ArrayName(int p) { return "part" + std::to_string(p); }

constexpr std::string_view kNamespaceOpen =
    "namespace records::kestrelbox_payload {\n";
constexpr std::string_view kNamespaceClose =
    "}  // namespace records::kestrelbox_payload\n";

// The main file's first line.
std::string Banner(const GenerateOptions& options) {
  return GeneratedBy(options) + ". Do not edit.\n";
}

// The one line that refuses `what`, of `size` bytes, for passing
// options.MaxUnit, ending with `advice`.
std::string TooLarge(std::string_view what, std::size_t size,
                     const GenerateOptions& options, std::string_view advice) {
  return std::string(what) + " would take " + std::to_string(size) +
         " bytes, more than --max-unit " + std::to_string(options.MaxUnit) +
         std::string(advice);
}

// The array holding part p's chunks (0: the main file's).
std::string ArrayOf(int p) { return p == 0 ? std::string("chunks") : ArrayName(p); }

// The main file up to its chunks: banner, counts, includes, helpers and
// either the opening of the chunk array, whose chunks follow, or the
// declarations of the parts' arrays. A tree whose files are all one member
// has no member index, and its helper is left out; so is the helper of the
// extended attributes in a tree without `attrs`.
std::string MainHead(const Layout& l, std::size_t records, bool attrs,
                     const GenerateOptions& options) {
  std::string out = Banner(options);
  out += "// " + std::to_string(records) + " records, " + std::to_string(l.chunkCount) +
         " content chunks, " + std::to_string(l.parts) + " parts.\n";
  out +=
      "#include \"records/records.h\"\n"
      "\n"
      "#include <cstddef>\n"
      "#include <span>\n"
      "#include <string_view>\n"
      "\n";
  out += kNamespaceOpen;
  out +=
      "using namespace std::string_view_literals;\n"
      "\n"
      "constexpr std::span<const std::string_view> Chunks(\n"
      "    const std::string_view* first, std::size_t count) {\n"
      "  return {first, count};\n"
      "}\n"
      "constexpr std::span<const DirFile> Children(const DirFile* first,\n"
      "                                            std::size_t count) {\n"
      "  return {first, count};\n"
      "}\n";
  if (l.memberCount > 0) {
    out +=
        "constexpr std::span<const Member> Members(const Member* first,\n"
        "                                          std::size_t count) {\n"
        "  return {first, count};\n"
        "}\n";
  }
  if (attrs) {
    out +=
        "constexpr std::span<const Xattr> Attrs(const Xattr* first,\n"
        "                                       std::size_t count) {\n"
        "  return {first, count};\n"
        "}\n";
  }
  if (l.ChunksInMain()) {
    out += "\n// The content chunks, a literal each; a file's Compressed is a run of them.\n";
    out += "constexpr std::string_view chunks[" + std::to_string(l.chunkCount) + "] = {\n";
  } else if (l.chunkCount > 0) {
    out += "\n// The content chunks, a literal each, in the parts; a file's Compressed is a\n"
           "// run of one part's.\n";
    for (int p = 1; p <= l.parts; ++p) {
      if (l.ArraySize(p) == 0) continue;
      out += "extern const std::string_view " + ArrayName(p) + "[" +
             std::to_string(l.ArraySize(p)) + "];\n";
    }
  }
  return out;
}

// The member index array: every entry of every file of several members.
std::string MemberIndexText(const Layout& l) {
  std::string out =
      "\n// The member index of every file of more than one gzip member, in record\n"
      "// order: {TextAt, Drop, FileAt}; such a file's Members is a run of it.\n";
  // Zeros only where it is true, and said only then: a tree without such
  // a block reads as before.
  bool zeros = false;
  for (const Record* f : l.files) {
    for (const records::Member& m : f->index) zeros = zeros || m.Zeros;
  }
  if (zeros) out += "// A member of nothing but zero bytes has Zeros, true, after them.\n";
  out += "constexpr Member members[" + std::to_string(l.memberCount) + "] = {\n";
  for (const Record* f : l.files) {
    for (const records::Member& m : f->index) {
      out += "    {" + std::to_string(m.TextAt) + ", " + std::to_string(m.Drop) + ", " +
             std::to_string(m.FileAt) + (m.Zeros ? ", true},\n" : "},\n");
    }
  }
  out += "};\n";
  return out;
}

// The number of extended attributes the records carry.
std::size_t AttrCount(const std::vector<Record>& recs) {
  std::size_t n = 0;
  for (const Record& r : recs) n += r.node->Xattrs.size();
  return n;
}

// The array of the extended attributes of every record that has any, in
// record order.
std::string AttrsText(const std::vector<Record>& recs) {
  std::string out =
      "\n// The extended attributes of every entry that has any, in record order, each\n"
      "// entry's in byte order of their names: {Name, Value}; such an entry's Xattrs\n"
      "// is a run of it.\n";
  out += "constexpr Xattr xattrs[" + std::to_string(AttrCount(recs)) + "] = {\n";
  for (const Record& r : recs) {
    for (const auto& [name, value] : r.node->Xattrs) {
      out += "    {\"" + CppLiteralBody(name) + "\"sv, \"" + CppLiteralBody(value) + "\"sv},\n";
    }
  }
  out += "};\n";
  return out;
}

// The entry of record `r` in the records array, the root's store path
// being `rootPath`; `member` and `attr` are the first entries of its runs
// of the member index and of the extended attributes, moved past them.
std::string RecordEntry(const Record& r, const std::string& rootPath, std::size_t& member,
                        std::size_t& attr) {
  const Node& nd = *r.node;
  char mode[16];  // "0x" + 8 hex digits + "u"
  std::snprintf(mode, sizeof mode, "0x%" PRIx32 "u", nd.Mode);
  std::string out = "    {\"" + CppLiteralBody(r.path) + "\"sv, \"" + CppLiteralBody(nd.Name) +
                    "\"sv, " + std::to_string(nd.Size) + ", " + mode + ", " +
                    std::to_string(nd.ModTime) + (nd.IsDir ? ", true, " : ", false, ");
  if (!nd.HasContent()) {
    out += "{}, ";
  } else {
    out += "Chunks(" + ArrayOf(r.part) + " + " + std::to_string(r.chunk) + ", " +
           std::to_string(r.chunks.size()) + "), ";
  }
  if (nd.Children.empty()) {
    out += "{}";
  } else {
    out += "Children(records + " + std::to_string(r.first) + ", " +
           std::to_string(nd.Children.size()) + ")";
  }
  // The defaulted fields, up to the last one this record gives (each
  // before it as {}): only a link names its target, only a file of several
  // members its index, only a later name of a file the first name's path,
  // only an entry with extended attributes its run of them. A tree without
  // links, such files, hard links or attributes reads as before.
  std::string tail[4];
  if (nd.IsLink()) tail[0] = "\"" + CppLiteralBody(nd.Target) + "\"sv";
  if (!r.index.empty()) {
    tail[1] = "Members(members + " + std::to_string(member) + ", " +
              std::to_string(r.index.size()) + ")";
    member += r.index.size();
  }
  if (nd.IsHardLink()) tail[2] = "\"" + CppLiteralBody(rootPath + "/" + nd.HardLink) + "\"sv";
  if (!nd.Xattrs.empty()) {
    tail[3] = "Attrs(xattrs + " + std::to_string(attr) + ", " + std::to_string(nd.Xattrs.size()) + ")";
    attr += nd.Xattrs.size();
  }
  std::size_t given = std::size(tail);
  while (given > 0 && tail[given - 1].empty()) --given;
  for (std::size_t k = 0; k < given; ++k) out += ", " + (tail[k].empty() ? "{}" : tail[k]);
  out += "},\n";
  return out;
}

// The main file after its chunks: the end of their array, the member
// index, the records, `cacheDefinition` (empty without --cache), the
// launch settings (none for the default), PayloadRoot, PayloadLaunch and
// PayloadCache (the identity there is,
// else null).
std::string MainTail(const Layout& l, const std::vector<Record>& recs,
                     const std::string& cacheDefinition, const Launch& launch) {
  std::string out;
  out.reserve(recs.size() * 160 + 4096);
  if (l.ChunksInMain()) out += "};\n";
  if (l.memberCount > 0) out += MemberIndexText(l);
  if (AttrCount(recs) > 0) out += AttrsText(recs);
  out +=
      "\n// The records, breadth-first, so that every directory's children are\n"
      "// contiguous: {Path, Name, Size, Mode, ModTime, IsDir, Compressed, "
      "Files}.\n";
  out += "constexpr DirFile records[" + std::to_string(recs.size()) + "] = {\n";
  std::size_t member = 0;  // the first entry of the next file's index run
  std::size_t attr = 0;    // the first of the next entry's attributes
  for (const Record& r : recs) out += RecordEntry(r, recs[0].path, member, attr);
  out += "};\n";
  out += cacheDefinition;
  out += LaunchDefinition(launch);
  out += "\n";
  out += kNamespaceClose;
  out +=
      "\n"
      "const records::DirFile& records::PayloadRoot() {\n"
      "  return kestrelbox_payload::records[0];\n"
      "}\n"
      "\n"
      "const records::LaunchSettings& records::PayloadLaunch() {\n";
  out += LaunchBody(launch);
  out +=
      "}\n"
      "\n"
      "const records::CacheIdentity* records::PayloadCache() {\n";
  out += cacheDefinition.empty() ? "  return nullptr;\n"
                                 : "  return &kestrelbox_payload::cacheIdentity;\n";
  out += "}\n";
  return out;
}

// Part p up to its chunks: banner, include and the opening of its array
// (when it holds any chunks).
std::string PartHead(const Layout& l, int p, const GenerateOptions& options) {
  std::string part = GeneratedBy(options) + ", part " + std::to_string(p) + " of " +
                     std::to_string(l.parts) +
                     ". Do not edit.\n"
                     "#include <string_view>\n\n";
  part += kNamespaceOpen;
  if (const std::size_t n = l.ArraySize(p); n > 0) {
    const std::string name = ArrayName(p) + "[" + std::to_string(n) + "]";
    part += "using namespace std::string_view_literals;\n\n";
    part += "extern const std::string_view " + name + ";\n";
    part += "const std::string_view " + name + " = {\n";
  }
  return part;
}

// Part p after its chunks.
std::string PartTail(const Layout& l, int p) {
  return std::string(l.ArraySize(p) > 0 ? "};\n" : "") + "\n" + std::string(kNamespaceClose);
}

// Refuses a main file of `mainSize` bytes, or a part, that would pass
// options.MaxUnit: every file is measured before the first is made, so
// that a refusal hands out nothing.
base::Status CheckSizes(const Layout& l, std::size_t mainSize, const GenerateOptions& options) {
  if (mainSize > options.MaxUnit) {
    return base::Error(TooLarge("the main source", mainSize, options,
                                l.parts == 0 ? "; give --parts to put the content in parts"
                                             : "; the tree has too many entries"));
  }
  for (int p = 1; p <= l.parts; ++p) {
    const std::size_t size = PartHead(l, p, options).size() +
                             l.partSize[static_cast<std::size_t>(p)] + PartTail(l, p).size();
    if (size > options.MaxUnit) {
      return base::Error(TooLarge("part " + std::to_string(p), size, options,
                                  "; give more --parts or a larger --max-unit"));
    }
  }
  return std::nullopt;
}

// Opens file `k` through `sink`, writes what `write` writes to it and
// finishes it.
base::Status Emit(const OutputSink& sink, int k,
                  const std::function<base::Status(TextOut&)>& write) {
  base::Result<std::unique_ptr<TextOut>> opened = sink(k);
  if (!opened.ok()) return opened.err;
  if (base::Status err = write(*opened.value)) return err;
  return opened.value->Finish();
}

// Writes every part in order, each its files' chunks in its one array,
// then the main file: `head`, its chunks when it holds them, `tail`.
base::Status WriteFiles(const OutputSink& sink, const Layout& l, const std::string& head,
                        const std::string& tail, const GenerateOptions& options,
                        MemberSpill& spill) {
  std::size_t next = 0;  // first file not yet written
  for (int p = 1; p <= l.parts; ++p) {
    base::Status err = Emit(sink, p, [&](TextOut& part) -> base::Status {
      if (base::Status e = part.Write(PartHead(l, p, options))) return e;
      for (; next < l.files.size() && l.files[next]->part == p; ++next) {
        if (base::Status e = WriteChunks(part, *l.files[next], spill)) return e;
      }
      return part.Write(PartTail(l, p));
    });
    if (err) return err;
  }
  return Emit(sink, 0, [&](TextOut& main) -> base::Status {
    if (base::Status e = main.Write(head)) return e;
    if (l.ChunksInMain()) {
      for (Record* f : l.files) {
        if (base::Status e = WriteChunks(main, *f, spill)) return e;
      }
    }
    return main.Write(tail);
  });
}

}  // namespace

std::string GeneratedBy(const GenerateOptions& options) {
  return std::string("// Generated by ") + kGeneratorName + " from " +
         CppLiteralBody(options.SourceName);
}

base::Result<std::string> CacheDefinition(const std::vector<Record>& recs,
                                          const std::string& name, bool keepTimes) {
  std::unordered_map<const Node*, const Digest*> digests;
  for (const Record& r : recs) digests.emplace(r.node, &r.digest);
  base::Result<std::string> key =
      CacheKey(*recs[0].node, [&](const Node& file) { return *digests.at(&file); }, keepTimes);
  if (!key.ok()) return key;
  return {"\n// Built with --cache: the launcher keeps its tree in its cache, in\n"
          "// kestrelbox/<name>/<key> below the cache base (see doc/cache.md).\n"
          "constexpr CacheIdentity cacheIdentity = {\"" +
              CppLiteralBody(name) + "\"sv, \"" + key.value +
              "\"sv};\n",
          std::nullopt};
}

base::Status WriteGenerated(const OutputSink& sink, const Layout& l,
                            const std::vector<Record>& recs,
                            const std::string& cacheDefinition,
                            const GenerateOptions& options, MemberSpill& spill) {
  // Everything of the main file but the chunks, which are written between
  // `head` and `tail`.
  const std::string head = MainHead(l, recs.size(), AttrCount(recs) > 0, options);
  const std::string tail = MainTail(l, recs, cacheDefinition, options.Launch);
  const std::size_t mainSize = head.size() + (l.ChunksInMain() ? l.content : 0) + tail.size();
  if (base::Status err = CheckSizes(l, mainSize, options)) return err;
  return WriteFiles(sink, l, head, tail, options, spill);
}

}  // namespace embed
