// kestrelbox-embed: turns a directory tree into C++ sources defining the
// tree's records as constant data, filestore::newStaticStatic, which hands
// them to the file store, and filestore::PayloadRoot, which returns them.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/path.h"
#include "tools/embed/cache_key.h"
#include "tools/embed/depfile.h"
#include "tools/embed/encode.h"
#include "tools/embed/generate.h"
#include "tools/embed/list.h"
#include "tools/embed/manifest.h"
#include "tools/embed/names.h"
#include "tools/embed/output.h"
#include "tools/embed/special_bits.h"
#include "tools/embed/tree.h"

namespace {

constexpr char kProgram[] = "kestrelbox-embed";

int Fail(const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", kProgram, e.Text().c_str());
  return 1;
}

// Whether anything (file, directory, ...) stands at `path`.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// `path` made absolute against the working directory (lexically: links
// are not resolved, so the path stays the one the build names).
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return base::Join({cwd, path});
}

// Refuses a tree without the directory `name` directly inside it.
base::Status RequireDir(const embed::Node& tree, const std::string& source,
                        const std::string& name) {
  for (const embed::Node& child : tree.Children) {
    if (child.Name == name && child.IsDir) return std::nullopt;
  }
  return base::Error("missing directory: " + embed::PrintableName(source + "/" + name) +
                     ": the launcher needs the directory " + embed::PrintableName(name) +
                     " at the tree's root");
}

int Run(int argc, char** argv) {
  std::string source, output, root, manifestFile, depfile, requireDir;
  int level = embed::kDefaultLevel;
  unsigned threads = 0;
  bool list = false;
  bool cache = false;
  std::string cacheName;
  std::string parts = "auto";
  std::size_t maxLiteral = embed::kDefaultMaxLiteral;
  std::size_t maxUnit = embed::kDefaultMaxUnit;
  std::size_t maxBlock = embed::kDefaultMaxBlock;

  CLI::App app{
      "Turns the directory tree SOURCE_DIR into C++ sources that define "
      "filestore::newStaticStatic: every directory and file becomes a "
      "constant record, each file's bytes gzip-compressed and "
      "base64-encoded. The output depends only on the tree (names, contents, "
      "modes, times) and the options, never on where the tree lives, and a "
      "file is left untouched when it would not change.\n\nModification times come from "
      "SOURCE_DATE_EPOCH when it is set, else from the files.",
      kProgram};
  app.add_option("SOURCE_DIR", source,
                 "Directory to embed. Only directories and regular files may "
                 "occur in it; symbolic links, sockets, FIFOs and devices are "
                 "errors. Names must be UTF-8, and no two entries of one "
                 "directory may be equal ignoring case and Unicode "
                 "normalization (they would be one entry on macOS). "
                 "Setuid, setgid and sticky bits are dropped with a warning.")
      ->required();
  app.add_option("-o,--output", output,
                 "The main C++ file to write (through a temporary file in the "
                 "same directory, renamed into place); its parts go beside it "
                 "(OUTPUT without .cc, then .1.cc, .2.cc, ...). Required unless "
                 "--list is given.");
  app.add_option("--parts", parts,
                 "Number of part files holding the file contents, written "
                 "beside OUTPUT and compiled on their own; 0 puts everything "
                 "in OUTPUT. \"auto\": 0 up to 32 MiB of content, else one "
                 "part per 32 MiB.")
      ->capture_default_str();
  app.add_option("--max-literal", maxLiteral,
                 "Longest text of one content literal, in bytes; longer "
                 "contents are cut into several.")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 40))
      ->capture_default_str();
  app.add_option("--max-unit", maxUnit,
                 "Largest generated file, in bytes. A tree that does not fit "
                 "is refused.")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 40))
      ->capture_default_str();
  app.add_option("--max-block", maxBlock,
                 "Most bytes of a file compressed at once: a longer file is "
                 "read and compressed a block at a time, each block a gzip "
                 "member of its own, so that the generator's memory does not "
                 "grow with the largest file, and its record carries a member "
                 "index from which a reader can begin at any member. The "
                 "default is the piece the launcher decodes and writes at a "
                 "time. Changes the output of such files only.")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 40))
      ->capture_default_str();
  app.add_option("--root", root,
                 "Name of the root record, whose store path is \"/NAME\" "
                 "(default: SOURCE_DIR's base name).");
  app.add_option(
      "--manifest", manifestFile,
      "Mode manifest giving modes, times and directory sizes that the file "
      "system cannot carry (default: SOURCE_DIR.manifest beside the "
      "directory, if it exists). One line per path: \"MODE MTIME SIZE PATH\", "
      "\"-\" keeps a value; MODE octal up to 0777; PATH relative to "
      "SOURCE_DIR, \".\" for SOURCE_DIR itself; \"#\" starts a comment line.");
  app.add_option("--level", level,
                 "Deflate compression level, 0 (store) to 12 (smallest).")
      ->check(CLI::Range(embed::kMinLevel, embed::kMaxLevel))
      ->capture_default_str();
  app.add_option("--threads", threads,
                 "Blocks compressed at once, on as many threads (default: one "
                 "per processor). The output does not depend on it.");
  app.add_option("--depfile", depfile,
                 "Also write a Makefile-style depfile naming the generated "
                 "files and, as what they depend on, SOURCE_DIR, every file "
                 "and directory in it and the manifest, for Ninja and make to "
                 "run the generator again when any of them changes. A path a "
                 "depfile cannot spell is named through a symbolic link in "
                 "the directory DEPFILE.links, made beside it.");
  app.add_option("--require-dir", requireDir,
                 "Refuse a tree that has no directory of this name directly "
                 "inside it (a launcher's payload needs App.app).");
  app.add_flag("--cache", cache,
               "Make a launcher that keeps its tree in a cache and uses it "
               "again at later starts, instead of writing it into a fresh "
               "directory under $TMPDIR at every start: the output also "
               "carries --cache-name and the tree's key (a SHA-256 of every "
               "path, type, permission bits, link target and byte of content "
               "the launcher writes), and the tree goes into "
               "<cache base>/kestrelbox/NAME/KEY (see doc/cache.md). With "
               "--list, the listing ends with the key.");
  app.add_option("--cache-name", cacheName,
                 "The launcher's name, the cache's directory for its trees: "
                 "one plain path component. Required with --cache, unless "
                 "--list is given.");
  app.add_flag("--list", list,
               "Write nothing; print what the output would carry instead, one "
               "line per entry (mode, size, encoded size, path), then the "
               "totals.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s (see --help)\n",
                 kProgram, e.what());
    return 1;
  }
  if (output.empty() && !list) {
    std::fprintf(stderr, "%s: --output is required (see --help)\n", kProgram);
    return 1;
  }
  if (cache && cacheName.empty() && !list) {
    std::fprintf(stderr, "%s: --cache needs --cache-name (see --help)\n", kProgram);
    return 1;
  }
  if (!cacheName.empty() && !cache) {
    std::fprintf(stderr, "%s: --cache-name is for --cache (see --help)\n", kProgram);
    return 1;
  }
  if (cache && !cacheName.empty()) {
    if (auto s = embed::CheckCacheName(cacheName)) return Fail(*s);
  }
  int partCount = embed::kAutoParts;
  if (parts != "auto") {
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(parts.c_str(), &end, 10);
    if (parts.empty() || *end != '\0' || errno != 0 || n < 0 ||
        n > embed::kMaxParts) {
      std::fprintf(stderr,
                   "%s: --parts: %s is neither \"auto\" nor a number from 0 "
                   "to %d (see --help)\n",
                   kProgram, parts.c_str(), embed::kMaxParts);
      return 1;
    }
    partCount = static_cast<int>(n);
  }

  while (source.size() > 1 && source.back() == '/') source.pop_back();
  std::string baseName = base::Base(source);
  if (baseName == "." || baseName == "..") {
    // "", "." or "..": name the directory it stands for. What cannot be
    // resolved cannot be walked either; say so as the walk would.
    char* real = realpath(source.c_str(), nullptr);
    if (!real) return Fail(base::SysError("stat", source, errno));
    baseName = base::Base(real);
    std::free(real);
  }
  if (root.empty()) root = baseName;
  if (root.find('/') != std::string::npos || root == "." || root == "..") {
    return Fail(base::Error("root name: " + root +
                                 ": must be one path component"));
  }

  std::optional<std::int64_t> epoch;
  if (const char* env = std::getenv("SOURCE_DATE_EPOCH"); env && *env) {
    auto e = embed::ParseEpoch(env);
    if (e.err) return Fail(*e.err);
    epoch = e.value;
  }

  auto tree = embed::Walk(source, root, epoch);
  if (tree.err) return Fail(*tree.err);
  // Refused here rather than by the launcher on the Mac, where two names
  // that its file system takes for one would collide.
  if (auto s = embed::CheckNames(tree.value, source)) return Fail(*s);
  if (!requireDir.empty()) {
    if (auto s = RequireDir(tree.value, source, requireDir)) return Fail(*s);
  }
  // Said only once everything has succeeded: a failure stays one line.
  const std::vector<std::string> warnings = embed::SpecialBitsWarnings(tree.value, source);
  auto warn = [&] {
    for (const std::string& w : warnings) std::fprintf(stderr, "%s: %s\n", kProgram, w.c_str());
  };

  if (manifestFile.empty() && Exists(source + ".manifest")) {
    manifestFile = source + ".manifest";
  }
  if (!manifestFile.empty()) {
    auto m = embed::ReadManifest(manifestFile);
    if (m.err) return Fail(*m.err);
    if (auto s = embed::ApplyManifest(m.value, tree.value)) return Fail(*s);
  }

  if (list) {
    auto listed = embed::List(tree.value, level, threads, maxBlock, cache);
    if (listed.err) return Fail(*listed.err);
    const std::string& text = listed.value;
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0) {
      return Fail(base::SysError("write", "standard output", errno));
    }
    warn();
    return 0;
  }

  // The depfile names the tree as it is before the generation begins
  // (Generate takes the tree's contents).
  embed::Depfile deps;
  std::vector<std::string> outputs = {Absolute(output)};
  if (!depfile.empty()) {
    deps = embed::MakeDepfile(tree.value, Absolute(source),
                              manifestFile.empty() ? "" : Absolute(manifestFile),
                              embed::LinksDir(Absolute(depfile)));
  }

  // Each part is written as it is made, before the main file: a main file
  // never names parts that are not there yet.
  base::Status generated = embed::Generate(
      std::move(tree.value),
      {.SourceName = baseName,
       .Level = level,
       .Threads = threads,
       .Parts = partCount,
       .MaxLiteral = maxLiteral,
       .MaxUnit = maxUnit,
       .MaxBlock = maxBlock,
       .CacheName = cache ? std::optional<std::string>(cacheName) : std::nullopt},
      [&](int k) -> base::Result<std::unique_ptr<embed::TextOut>> {
        std::string path = k == 0 ? output : embed::PartPath(output, k);
        if (k > 0) outputs.push_back(Absolute(path));
        base::Result<embed::OutputFile> f = embed::OutputFile::Create(std::move(path));
        if (!f.ok()) return {nullptr, std::move(f.err)};
        return {std::make_unique<embed::OutputFile>(std::move(f.value)), std::nullopt};
      });
  if (generated) return Fail(*generated);
  if (!depfile.empty()) {
    if (auto s = embed::WriteDepfile(depfile, outputs, deps)) return Fail(*s);
  }
  warn();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
