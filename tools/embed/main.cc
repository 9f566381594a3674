// kestrelbox-embed: turns a directory tree into C++ sources defining the
// tree's records as constant data, records::PayloadRoot, which returns
// them, and records::PayloadCache; and, with --store, the source of
// filestore::newStaticStatic, which hands them to the file store.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/escape.h"
#include "base/link_walk.h"
#include "base/path.h"
#include "tools/embed/cache_key.h"
#include "tools/embed/depfile.h"
#include "tools/embed/encode.h"
#include "tools/embed/generate.h"
#include "tools/embed/launch.h"
#include "tools/embed/list.h"
#include "tools/embed/manifest.h"
#include "tools/embed/names.h"
#include "tools/embed/output.h"
#include "tools/embed/parts.h"
#include "tools/embed/refusals.h"
#include "tools/embed/special_bits.h"
#include "tools/embed/xattr_warnings.h"
#include "tools/embed/tree.h"
#include "tools/embed/usage_first.h"

namespace {

constexpr const char* kProgram = embed::kGeneratorName;

// What the command line asks for.
struct Options {
  std::string Source, Output, Root, Manifest, Depfile, RequireDir, Store;
  int Level = embed::kDefaultLevel;
  unsigned Threads = 0;
  bool List = false;
  // --copy-outside-links: what a link out of the tree leads to is carried.
  bool CopyOutsideLinks = false;
  // --json: the listing as JSON.
  bool Json = false;
  // --cache, and the launcher's name for it.
  bool Cache = false;
  std::string CacheName;
  // --launch as given, --clean, and the settings they make once the tree
  // is read (with --launch exec, its executable).
  std::string LaunchMode = std::string(embed::kLaunchModes[0]);
  bool Clean = false;
  // --keep-times.
  bool KeepTimes = false;
  embed::Launch Launch;
  // --parts as given, and as a number (embed::kAutoParts for "auto").
  std::string Parts = "auto";
  int PartCount = embed::kAutoParts;
  std::size_t MaxLiteral = embed::kDefaultMaxLiteral;
  std::size_t MaxUnit = embed::kDefaultMaxUnit;
  std::size_t MaxBlock = embed::kDefaultMaxBlock;
};

int Fail(const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", kProgram, e.Text().c_str());
  return 1;
}

// A tree refused: a line for each refusal, as embed::RefusalLines gives
// them, status 1.
int Refuse(const embed::Refusals& refused) {
  for (const std::string& line : embed::RefusalLines(refused)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
  }
  return 1;
}

// A wrong command line: one line naming it, status 1.
int Usage(const std::string& text) {
  std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, text.c_str());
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

// Refuses a tree without the directory `name` directly inside it; a link
// in its place is named as one.
base::Status RequireDir(const embed::Node& tree, const std::string& source,
                        const std::string& name) {
  for (const embed::Node& child : tree.Children) {
    if (child.Name == name && child.IsDir) return std::nullopt;
    if (child.Name == name && child.IsLink()) {
      return base::Error("symbolic link: " + base::PrintableName(source + "/" + name) + " -> " +
                         base::PrintableName(child.Target) + ": the launcher needs the directory " +
                         base::PrintableName(name) + " itself at the tree's root, not a link");
    }
  }
  return base::Error("missing directory: " + base::PrintableName(source + "/" + name) +
                     ": the launcher needs the directory " + base::PrintableName(name) +
                     " at the tree's root");
}

// The largest value of a size option: far beyond any tree, yet no overflow
// when sizes are added up.
constexpr std::size_t kMaxSizeOption = std::size_t{1} << 40;

// `bytes` in whole MiB, for the help.
std::string MiB(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// What is read: the tree, its name and manifest, the directory it needs.
void AddTreeOptions(CLI::App& app, Options& o) {
  app.add_option("SOURCE_DIR", o.Source,
                 "Directory to embed; it may be named through a symbolic "
                 "link. Directories, regular files and symbolic links may occur "
                 "in it; sockets, FIFOs and devices are errors. A symbolic "
                 "link is stored as a link, never followed: its target as "
                 "readlink gives it, mode 0777, size the target's length. The "
                 "target must be relative and lead, resolved from the link's "
                 "directory as the file system would resolve it and through "
                 "other links of the tree (" + std::to_string(base::kMaxLinkHops) +
                     " at most), to a directory or regular file of the tree, "
                     "without ever climbing above SOURCE_DIR; an absolute target, "
                     "one that leads out of the tree (unless "
                     "--copy-outside-links is given), one that names nothing in "
                     "it and a cycle of links are errors. Names must be UTF-8, and "
                     "no two entries of one directory may be equal ignoring case "
                     "and Unicode normalization (they would be one entry on "
                     "macOS). Setuid, setgid and sticky bits are dropped with a "
                     "warning.")
      ->required();
  app.add_option("--root", o.Root,
                 "Name of the root record, whose store path is \"/NAME\" "
                 "(default: SOURCE_DIR's base name).");
  app.add_option(
      "--manifest", o.Manifest,
      "Mode manifest giving modes, times and directory sizes that the file "
      "system cannot carry (default: SOURCE_DIR.manifest beside the "
      "directory, if it exists). One line per path, \"MODE MTIME SIZE PATH\" "
      "separated by blanks, \"-\" keeping a value: MODE octal permission bits "
      "up to 0777; MTIME Unix seconds, which win over SOURCE_DATE_EPOCH; SIZE a "
      "directory's recorded size; PATH the rest of the line, relative to "
      "SOURCE_DIR, \".\" for SOURCE_DIR itself. A symbolic link takes an MTIME "
      "only, a file no SIZE. Blank lines and \"#\" lines are ignored; a path "
      "that is not in the tree, or given twice, is an error.");
  app.add_flag("--copy-outside-links", o.CopyOutsideLinks,
               "Carry what a symbolic link whose target is absolute or leads "
               "out of the tree leads to, in its place and under its name: a "
               "file's bytes and mode, or a directory with everything below "
               "it, which obeys the same rules (a link below it that stays "
               "inside it stays a link, one that leads out of it is carried). "
               "A link that leads nowhere, or to a directory that holds the "
               "link (a cycle), is still an error. A link that stays inside "
               "the tree stays a link.");
  app.add_option("--require-dir", o.RequireDir,
                 "Refuse a tree that has no directory of this name directly "
                 "inside it (a launcher's payload needs App.app).");
}

// What is written, and how it is cut into files and literals.
void AddOutputOptions(CLI::App& app, Options& o) {
  app.add_option("-o,--output", o.Output,
                 "The main C++ file to write (through a temporary file in the "
                 "same directory, renamed into place); its parts go beside it "
                 "(OUTPUT without .cc, then .1.cc, .2.cc, ...), each written "
                 "before the main file. Required unless --list is given.");
  app.add_option("--store", o.Store,
                 "Also write the C++ file defining filestore::newStaticStatic, "
                 "which builds the file store from the records (it includes "
                 "filestore/static.h; the records include records/records.h "
                 "alone): only a program that reads the payload through the "
                 "store compiles and links it.");
  app.add_option("--parts", o.Parts,
                 "Number of part files holding the file contents, 0 to " +
                     std::to_string(embed::kMaxParts) +
                     ", written beside OUTPUT and compiled on their own; a file's "
                     "content is never split between two. 0 puts everything in "
                     "OUTPUT. \"auto\": none when the tree's regular files hold at "
                     "most " + MiB(embed::kAutoPartBytes) + " together, else one "
                     "part per " + MiB(embed::kAutoPartBytes) + ", rounded up, as "
                     "kestrelbox_embed() in CMake chooses.")
      ->capture_default_str();
  app.add_option("--max-literal", o.MaxLiteral,
                 "Longest text of one content literal, in characters: a file's "
                 "longer text is cut into several, at a line break where one is "
                 "in reach.")
      ->check(CLI::Range(std::size_t{1}, kMaxSizeOption))
      ->capture_default_str();
  app.add_option("--max-unit", o.MaxUnit,
                 "Largest generated file (OUTPUT or a part), in bytes. A tree "
                 "that does not fit is refused before any file is written.")
      ->check(CLI::Range(std::size_t{1}, kMaxSizeOption))
      ->capture_default_str();
  app.add_option("--depfile", o.Depfile,
                 "Also write a Makefile-style depfile naming the generated "
                 "files and, as what they depend on, SOURCE_DIR, every entry "
                 "in it (directories and symbolic links too) and the manifest, "
                 "for Ninja and make to run the generator again when any of "
                 "them changes. A path a depfile cannot spell is named through "
                 "a symbolic link in the directory DEPFILE.links, made beside "
                 "it.");
}

// Printing what would be carried instead, and the cache the launcher keeps
// its tree in.
void AddListAndCacheOptions(CLI::App& app, Options& o) {
  app.add_flag("--list", o.List,
               "Write nothing; print what the output would carry instead, one "
               "line per entry (mode, size, encoded size, path, and \" -> "
               "TARGET\" for a symbolic link, \" link to FIRST\" for a later "
               "name of a file, a hard link), then the totals, and with "
               "--cache a last line \"cache key KEY\".");
  app.add_flag("--json", o.Json,
               "With --list: describe every record in JSON instead, for "
               "programs: path, kind, mode, time, size, a link's target, a "
               "file's encoded size and member index, and the settings the "
               "output would be made with (share/doc/kestrelbox/payload_format.md, "
               "\"The listing in JSON\"). Names that are not UTF-8 are given as "
               "{\"hex\": \"...\"}.");
  app.add_flag("--cache", o.Cache,
               "Make a launcher that keeps its tree in the user's cache and "
               "uses it again at later starts, instead of writing it into a "
               "fresh directory under $TMPDIR at every start: the output also "
               "carries --cache-name and the tree's key, a SHA-256 of every "
               "path, type, permission bits, link target and byte of content "
               "the launcher writes (the same tree gives the same key), and "
               "the launcher keeps the tree in <cache base>/kestrelbox/NAME/KEY "
               "(see share/doc/kestrelbox/cache.md).");
  app.add_option("--cache-name", o.CacheName,
                 "With --cache: the launcher's NAME in the cache, one plain "
                 "path component. Required with --cache, unless --list is "
                 "given.");
}

// How the launcher hands its tree over.
void AddLaunchOptions(CLI::App& app, Options& o) {
  app.add_option("--launch", o.LaunchMode,
                 "How the launcher hands the written tree over: \"open\" runs "
                 "open on App.app and ends once open has; \"wait\" runs open -W "
                 "-n on it with the launcher's arguments after --args and ends "
                 "with it once the app has quit; \"exec\" runs the bundle's "
                 "executable itself, App.app/Contents/MacOS/NAME, NAME being the "
                 "CFBundleExecutable of App.app/Contents/Info.plist (XML or "
                 "binary), with the launcher's arguments, streams and "
                 "environment, and ends with its status. With exec the tree "
                 "must hold that file, with its owner's execute bit (a symbolic "
                 "link there must lead to such a file of the tree).")
      ->capture_default_str();
  app.add_flag("--clean", o.Clean,
               "With --launch wait or exec, not with --cache: the launcher "
               "removes the tree it wrote under $TMPDIR once the app has "
               "ended.");
  app.add_flag("--keep-times", o.KeepTimes,
               "The launcher gives every entry it writes (but the tree's "
               "top directory) its recorded modification time, under $TMPDIR "
               "and in the cache, whose check at each start then compares "
               "times too. By default each keeps the time it was written at.");
}

// How the files' bytes are compressed.
void AddEncodingOptions(CLI::App& app, Options& o) {
  app.add_option("--level", o.Level,
                 "Deflate compression level, " + std::to_string(embed::kMinLevel) +
                     " (store) to " + std::to_string(embed::kMaxLevel) + " (smallest).")
      ->check(CLI::Range(embed::kMinLevel, embed::kMaxLevel))
      ->capture_default_str();
  app.add_option("--max-block", o.MaxBlock,
                 "Most bytes of a file compressed at once: a longer file is "
                 "read and compressed a block at a time, each block a gzip "
                 "member of its own, so that the generator's memory does not "
                 "grow with the largest file, and its record carries a member "
                 "index from which a reader can begin at any member. The "
                 "default is the piece the launcher decodes and writes at a "
                 "time. Changes the output of such files only.")
      ->check(CLI::Range(std::size_t{1}, kMaxSizeOption))
      ->capture_default_str();
  app.add_option("--threads", o.Threads,
                 "Blocks compressed at once, on as many threads (default: one "
                 "per processor it may use). The output does not depend on it.");
}

// What the help says the program does.
std::string Description() {
  return "Turns the directory tree SOURCE_DIR into C++ sources that define "
         "records::PayloadRoot and records::PayloadCache (with --store, "
         "filestore::newStaticStatic in a file of its own): every "
         "directory, regular file and symbolic link becomes a constant record, "
         "each file's bytes gzip-compressed and base64-encoded, each link's "
         "target kept as text. The output depends only on the tree (names, "
         "contents, link targets, modes, times) and the options, never on where "
         "the tree lives or on --threads, and a file is left untouched when it "
         "would not change.\n\n"
         "Modification times come from the manifest where it gives one, else "
         "from SOURCE_DATE_EPOCH when it is set, else from each entry itself (a "
         "link's own, not its target's).\n\n"
         "Exit status 0 on success, with a warning on standard error for each "
         "entry whose setuid, setgid or sticky bits were dropped and for each "
         "extended attribute name dropped (the system's security tags, and on "
         "Linux every namespace but user.); 1 on failure, "
         "with one line on standard error saying what failed and where, or, "
         "for a tree that is refused, one line per fault found in it (the "
         "first " + std::to_string(embed::kMaxRefusalLines) + ", then one "
         "counting the rest). A tree that is refused, or of which a file "
         "cannot be read, leaves every output as it was.";
}

// --parts as a number: "auto" gives embed::kAutoParts; nullopt for
// anything but "auto" or a number from 0 to embed::kMaxParts.
std::optional<int> PartCount(const std::string& parts) {
  if (parts == "auto") return embed::kAutoParts;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(parts.c_str(), &end, 10);
  if (parts.empty() || *end != '\0' || errno != 0 || n < 0 || n > embed::kMaxParts) {
    return std::nullopt;
  }
  return static_cast<int>(n);
}

// Reads the command line into `o`. Returns the exit status when there is
// nothing more to do (--help or --version, on standard output; a wrong
// command line, said on standard error), nullopt otherwise.
std::optional<int> Parse(int argc, char** argv, Options& o) {
  CLI::App app{Description(), kProgram};
  app.formatter(std::make_shared<embed::UsageFirst>());
  app.set_version_flag("--version", std::string(kProgram) + " " + KESTRELBOX_VERSION,
                       "Print the program's name and version and exit.");
  AddTreeOptions(app, o);
  AddOutputOptions(app, o);
  AddListAndCacheOptions(app, o);
  AddLaunchOptions(app, o);
  AddEncodingOptions(app, o);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Usage(e.what());
  }
  if (o.Output.empty() && !o.List) return Usage("--output is required");
  if (o.Json && !o.List) return Usage("--json is for --list");
  if (o.Cache && o.CacheName.empty() && !o.List) return Usage("--cache needs --cache-name");
  if (!o.CacheName.empty() && !o.Cache) return Usage("--cache-name is for --cache");
  if (!embed::ParseLaunchMode(o.LaunchMode)) {
    return Usage(embed::LaunchRefusal(o.LaunchMode, o.Clean, o.Cache));
  }
  if (std::string refusal = embed::LaunchRefusal(o.LaunchMode, o.Clean, o.Cache);
      !refusal.empty()) {
    return Fail(base::Error(refusal));
  }
  std::optional<int> parts = PartCount(o.Parts);
  if (!parts) {
    return Usage("--parts: " + o.Parts + " is neither \"auto\" nor a number from 0 to " +
                 std::to_string(embed::kMaxParts));
  }
  o.PartCount = *parts;
  return std::nullopt;
}

// The name of the directory `source` (its trailing slashes dropped here)
// stands for: its base name, or for "", "." or ".." the base name of the
// directory it resolves to. What cannot be resolved cannot be walked
// either: the error is the one the walk would give.
base::Result<std::string> SourceName(std::string& source) {
  while (source.size() > 1 && source.back() == '/') source.pop_back();
  std::string name = base::Base(source);
  if (name != "." && name != "..") return {std::move(name), std::nullopt};
  char* real = realpath(source.c_str(), nullptr);
  if (!real) return {{}, base::SysError("stat", source, errno)};
  name = base::Base(real);
  std::free(real);
  return {std::move(name), std::nullopt};
}

// SOURCE_DATE_EPOCH when it is set and not empty.
base::Result<std::optional<std::int64_t>> Epoch() {
  const char* env = std::getenv("SOURCE_DATE_EPOCH");
  if (!env || !*env) return {std::nullopt, std::nullopt};
  base::Result<std::int64_t> e = embed::ParseEpoch(env);
  if (e.err) return {std::nullopt, std::move(e.err)};
  return {e.value, std::nullopt};
}

// The tree at o.Source as the output carries it: walked, its names and
// o.RequireDir checked, the manifest applied (o.Manifest, which becomes
// the one beside the tree when none was given and one is there). What is
// wrong with the tree goes to `refused`, every fault of it; the manifest
// is read only for a tree with none.
base::Result<embed::Node> ReadTree(Options& o, embed::Refusals& refused) {
  base::Result<std::optional<std::int64_t>> epoch = Epoch();
  if (epoch.err) return {{}, std::move(epoch.err)};
  base::Result<embed::WalkedTree> walked = embed::WalkTree(
      o.Source, o.Root, {.Epoch = epoch.value, .CopyOutsideLinks = o.CopyOutsideLinks});
  if (walked.err) return {{}, std::move(walked.err)};
  refused = std::move(walked.value.Refused);
  base::Result<embed::Node> tree = {std::move(walked.value.Root), std::nullopt};
  // Refused here rather than by the launcher on the Mac, where two names
  // that its file system takes for one would collide.
  for (base::Error& e : embed::CheckNames(tree.value, o.Source)) refused.push_back(std::move(e));
  if (!o.RequireDir.empty()) {
    if (base::Status s = RequireDir(tree.value, o.Source, o.RequireDir)) refused.push_back(*s);
  }
  if (!refused.empty()) return tree;
  if (o.Manifest.empty() && Exists(o.Source + ".manifest")) o.Manifest = o.Source + ".manifest";
  if (!o.Manifest.empty()) {
    base::Result<embed::Manifest> m = embed::ReadManifest(o.Manifest);
    if (m.err) return {{}, std::move(m.err)};
    if (base::Status s = embed::ApplyManifest(m.value, tree.value)) return {{}, std::move(s)};
  }
  return tree;
}

// --list: the listing of `tree` on standard output, as JSON with --json.
base::Status ListTree(const embed::Node& tree, const Options& o) {
  base::Result<std::string> listed =
      o.Json ? embed::ListJson(tree, {.Level = o.Level,
                                      .Threads = o.Threads,
                                      .MaxBlock = o.MaxBlock,
                                      .Parts = o.PartCount,
                                      .MaxLiteral = o.MaxLiteral,
                                      .Cache = o.Cache,
                                      .CacheName = o.CacheName.empty()
                                                       ? std::nullopt
                                                       : std::optional<std::string>(o.CacheName),
                                      .Launch = o.Launch})
             : embed::List(tree, o.Level, o.Threads, o.MaxBlock, o.Cache, o.Launch);
  if (listed.err) return listed.err;
  std::fwrite(listed.value.data(), 1, listed.value.size(), stdout);
  if (std::fflush(stdout) != 0) return base::SysError("write", "standard output", errno);
  return std::nullopt;
}

// Writes the generated files for `tree` (named `sourceName` in their
// banners), and the depfile when asked for.
base::Status WriteSources(embed::Node&& tree, const Options& o, const std::string& sourceName) {
  // The depfile names the tree as it is before the generation begins
  // (Generate takes the tree's contents).
  embed::Depfile deps;
  std::vector<std::string> outputs = {Absolute(o.Output)};
  if (!o.Depfile.empty()) {
    deps = embed::MakeDepfile(tree, Absolute(o.Source),
                              o.Manifest.empty() ? "" : Absolute(o.Manifest),
                              embed::LinksDir(Absolute(o.Depfile)));
  }
  // Each part is written as it is made, before the main file: a main file
  // never names parts that are not there yet.
  base::Status generated = embed::Generate(
      std::move(tree),
      {.SourceName = sourceName,
       .Level = o.Level,
       .Threads = o.Threads,
       .Parts = o.PartCount,
       .MaxLiteral = o.MaxLiteral,
       .MaxUnit = o.MaxUnit,
       .MaxBlock = o.MaxBlock,
       .CacheName = o.Cache ? std::optional<std::string>(o.CacheName) : std::nullopt,
       .Launch = o.Launch},
      [&](int k) -> base::Result<std::unique_ptr<embed::TextOut>> {
        std::string path = k == 0 ? o.Output : embed::PartPath(o.Output, k);
        if (k > 0) outputs.push_back(Absolute(path));
        base::Result<embed::OutputFile> f = embed::OutputFile::Create(std::move(path));
        if (!f.ok()) return {nullptr, std::move(f.err)};
        return {std::make_unique<embed::OutputFile>(std::move(f.value)), std::nullopt};
      });
  if (generated) return generated;
  if (!o.Store.empty()) {
    outputs.push_back(Absolute(o.Store));
    const std::string store = embed::StoreSource({.SourceName = sourceName});
    if (base::Status err = embed::WriteIfChanged(o.Store, store)) return err;
  }
  if (o.Depfile.empty()) return std::nullopt;
  return embed::WriteDepfile(o.Depfile, outputs, deps);
}

int Run(int argc, char** argv) {
  Options o;
  if (std::optional<int> status = Parse(argc, argv, o)) return *status;
  base::Result<std::string> sourceName = SourceName(o.Source);
  if (sourceName.err) return Fail(*sourceName.err);
  if (o.Root.empty()) o.Root = sourceName.value;
  if (o.Root.find('/') != std::string::npos || o.Root == "." || o.Root == "..") {
    return Fail(base::Error("root name: " + o.Root + ": must be one path component"));
  }
  if (!o.CacheName.empty()) {
    if (base::Status s = embed::CheckCacheName(o.CacheName)) return Fail(*s);
  }
  embed::Refusals refused;
  base::Result<embed::Node> tree = ReadTree(o, refused);
  if (tree.err) return Fail(*tree.err);
  if (!refused.empty()) return Refuse(refused);
  base::Result<embed::Launch> launch =
      embed::ReadLaunch(tree.value, o.Source, *embed::ParseLaunchMode(o.LaunchMode), o.Clean);
  if (launch.err) return Fail(*launch.err);
  o.Launch = std::move(launch.value);
  o.Launch.KeepTimes = o.KeepTimes;
  // Said only once everything has succeeded: a failure comes alone.
  std::vector<std::string> warnings = embed::SpecialBitsWarnings(tree.value, o.Source);
  for (std::string& w : embed::DroppedXattrWarnings(tree.value)) warnings.push_back(std::move(w));
  base::Status done = o.List ? ListTree(tree.value, o)
                             : WriteSources(std::move(tree.value), o, sourceName.value);
  if (done) return Fail(*done);
  for (const std::string& w : warnings) std::fprintf(stderr, "%s: %s\n", kProgram, w.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    return Fail(base::Error("cannot allocate memory"));
  }
}
