// kestrelbox-pack: turns a directory tree into a ready KestrelBox launcher
// in one step, with the KestrelBox installation it belongs to. It runs that
// installation's kestrelbox-embed (beside this program) on the tree, then
// the system's C++ compiler on the generated source, and links the result
// with the installed launcher libraries as the installation's recipe says.
// The launcher is built into a temporary file beside OUTPUT and renamed
// into place at the end; every failure is one line on standard error and
// leaves OUTPUT as it was.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "system/platform.h"
#include "tools/embed/encode.h"
#include "tools/pack/progress.h"
#include "tools/pack/recipe.h"
#include "tools/pack/spawn.h"

namespace {

constexpr char kProgram[] = "kestrelbox-pack";

// Set by the build: the way from the directory holding this program to the
// installation prefix ("..") and from the prefix to the recipe.
constexpr char kBinToPrefix[] = KESTRELBOX_PACK_BIN_TO_PREFIX;
constexpr char kRecipe[] = KESTRELBOX_PACK_RECIPE;

int Fail(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
  return 1;
}

// The directory holding this program's executable, symbolic links
// resolved.
base::Result<std::string> SelfDir() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) {
    return {{}, base::Error("cannot find its own executable")};
  }
  path.resize(std::strlen(path.c_str()));
#else
  std::string path = "/proc/self/exe";
#endif
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return {{}, base::SysError("resolve", path, errno)};
  std::string dir = base::Join({real, ".."});
  std::free(real);
  return {std::move(dir), std::nullopt};
}

// `path` made absolute against the working directory.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return base::Join({cwd, path});
}

// The first line of the file `path` that holds more than blanks, or "".
std::string FirstLine(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return "";
  std::string line;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
    } else if (line.find_first_not_of(" \t\r") != std::string::npos) {
      break;
    } else {
      line.clear();
    }
  }
  std::fclose(f);
  return line;
}

// The files a packing makes, removed again unless it succeeds. The
// scratch directory (under $TMPDIR, with a random name) holds the generated
// source, its object and the children's logs; a log named with Keep stays
// there, in the directory, when a step fails.
class Scratch {
 public:
  ~Scratch() {
    if (!output_.empty()) unlink(output_.c_str());
    if (dir_.empty()) return;
    for (const char* name : {"payload.cc", "payload.o", "generate.log",
                             "compile.log", "link.log"}) {
      if (keep_ != name) unlink(Path(name).c_str());
    }
    for (int k = 1; k <= parts_; ++k) {
      unlink(Path(PartName(k, ".cc")).c_str());
      unlink(Path(PartName(k, ".o")).c_str());
    }
    if (keep_.empty()) rmdir(dir_.c_str());
  }

  // Reserves the temporary launcher beside `output`.
  base::Status ReserveOutput(const std::string& output) {
    std::string pattern = output + ".pack-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) return base::SysError("write", output, errno);
    close(fd);
    output_ = pattern;
    return std::nullopt;
  }

  base::Status MakeDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = base::Join({tmp && *tmp ? tmp : "/tmp", "kestrelbox-pack.XXXXXX"});
    if (!mkdtemp(pattern.data())) return base::SysError("mkdir", pattern, errno);
    dir_ = pattern;
    return std::nullopt;
  }

  std::string Path(const std::string& name) const { return base::Join({dir_, name}); }
  const std::string& Dir() const { return dir_; }
  const std::string& Output() const { return output_; }

  void Keep(const std::string& name) { keep_ = name; }

  // The generator's part files beside payload.cc: payload.1.cc, ...
  static std::string PartName(int k, const char* ext) {
    return "payload." + std::to_string(k) + ext;
  }
  // Counts the parts the generator wrote; they are removed with the rest.
  int FindParts() {
    while (access(Path(PartName(parts_ + 1, ".cc")).c_str(), F_OK) == 0) ++parts_;
    return parts_;
  }
  // The temporary launcher became OUTPUT: nothing left to remove there.
  void Released() { output_.clear(); }

 private:
  std::string dir_, output_, keep_;
  int parts_ = 0;
};

// Runs the generator, which names what is wrong with a tree in one line of
// its own: that line is passed on as it stands. On success returns what the
// generator said all the same (its warnings, "" when none).
base::Result<std::string> Generate(const std::string& embed,
                                   const std::vector<std::string>& args, Scratch& scratch,
                                   pack::Progress& progress) {
  std::vector<std::string> argv = {embed};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-o", scratch.Path("payload.cc")});
  std::string log = scratch.Path("generate.log");
  progress.Begin("generating");
  pack::ChildOptions options;
  options.Stdout = options.Stderr = log;
  base::Status err = pack::RunChild(embed, argv, options, [&] { progress.Tick(); });
  if (!err) {
    base::Result<std::string> said = base::ReadWholeFile(log);
    return {said.ok() ? std::move(said.value) : std::string(), std::nullopt};
  }
  std::string line = FirstLine(log);
  if (line.empty() || pack::Interrupted()) line = "generating failed: " + err->Text();
  return {{}, base::Error(line)};
}

// Runs one compiler step in the scratch directory, its output going to
// `log`, kept when the step fails.
base::Status Compile(const std::string& cxx, const std::vector<std::string>& argv,
                     const char* what, const std::string& log, Scratch& scratch,
                     pack::Progress& progress) {
  progress.Begin(what);
  pack::ChildOptions options;
  options.Dir = scratch.Dir();
  options.Stdout = options.Stderr = scratch.Path(log);
  base::Status err = pack::RunChild(cxx, argv, options, [&] { progress.Tick(); });
  if (!err) return std::nullopt;
  if (pack::Interrupted()) return base::Error(std::string(what) + " failed: interrupted");
  scratch.Keep(log);
  return base::Error(std::string(what) + " failed (" + err->Text() + "), log kept in " +
                     scratch.Path(log));
}

// Builds the launcher `output` from the generator's arguments: generates,
// compiles and links in a scratch directory into a temporary file beside
// `output`, which becomes `output` at the end. Whatever happens, the scratch
// files are removed when it returns (but a failed compiler step's log). On
// success returns the generator's warnings ("" when none).
base::Result<std::string> Pack(const std::string& embed,
                               const std::vector<std::string>& embedArgs,
                               const std::string& cxx, const pack::Recipe& recipe,
                               const std::string& output, pack::Progress& progress) {
  Scratch scratch;
  if (base::Status err = scratch.ReserveOutput(output)) return {{}, err};
  if (base::Status err = scratch.MakeDir()) return {{}, err};
  base::Result<std::string> generated = Generate(embed, embedArgs, scratch, progress);
  if (!generated.ok()) return generated;
  const int parts = scratch.FindParts();

  // Relative names in the scratch directory, whose own name is mapped away:
  // nothing in the object depends on where it was made. Each source gives
  // the object of its name (payload.o, payload.1.o, ...).
  std::vector<std::string> argv = {cxx};
  argv.insert(argv.end(), recipe.Compile.begin(), recipe.Compile.end());
  argv.insert(argv.end(), {"-ffile-prefix-map=" + scratch.Dir() + "=.", "-c", "payload.cc"});
  for (int k = 1; k <= parts; ++k) argv.push_back(Scratch::PartName(k, ".cc"));
  if (base::Status err = Compile(cxx, argv, "compiling", "compile.log", scratch, progress)) {
    return {{}, err};
  }

  argv = {cxx, "payload.o"};
  for (int k = 1; k <= parts; ++k) argv.push_back(Scratch::PartName(k, ".o"));
  argv.insert(argv.end(), recipe.Link.begin(), recipe.Link.end());
  argv.insert(argv.end(), {"-o", scratch.Output()});
  if (base::Status err = Compile(cxx, argv, "linking", "link.log", scratch, progress)) {
    return {{}, err};
  }

  mode_t mask = umask(0);
  umask(mask);
  if (chmod(scratch.Output().c_str(), 0777 & ~mask) != 0) {
    return {{}, base::SysError("chmod", scratch.Output(), errno)};
  }
  if (rename(scratch.Output().c_str(), output.c_str()) != 0) {
    return {{}, base::SysError("rename", scratch.Output(), errno)};
  }
  scratch.Released();
  return generated;
}

int Run(int argc, char** argv) {
  std::string tree, output, manifest;
  int level = -1;
  bool list = false;
  bool cache = false;
  std::string cacheName;

  CLI::App app{
      "Turns the directory tree TREE into a KestrelBox launcher, OUTPUT: an "
      "executable that writes the tree into a fresh directory under $TMPDIR "
      "and opens the bundle App.app there. Uses the kestrelbox-embed beside "
      "this program and the C++ compiler named by $CXX (else c++), and links "
      "with the launcher libraries of the same installation.\n\nThe same "
      "tree, compiler and SOURCE_DATE_EPOCH give the same launcher, byte for "
      "byte. Modification times come from the manifest, else from "
      "SOURCE_DATE_EPOCH when it is set, else from the files.",
      kProgram};
  app.add_option("TREE", tree,
                 "Directory to carry, the payload's \"res\": App.app directly "
                 "inside it. Only directories and regular files may occur in "
                 "it.")
      ->required();
  app.add_option("-o,--output", output,
                 "The launcher to write. Required unless --list is given.");
  app.add_option("--manifest", manifest,
                 "Mode manifest (default: TREE.manifest beside the tree, if it "
                 "exists); see kestrelbox-embed --help.");
  app.add_option("--level", level,
                 "Deflate compression level, 0 (store) to 12 (smallest); "
                 "kestrelbox-embed's default when not given.")
      ->check(CLI::Range(embed::kMinLevel, embed::kMaxLevel));
  app.add_flag("--cache", cache,
               "Make a launcher that keeps its tree in the user's cache "
               "($XDG_CACHE_HOME, else ~/.cache; ~/Library/Caches on macOS), "
               "in kestrelbox/NAME/KEY, KEY being a digest of the tree, and "
               "at later starts checks it and opens it there instead of "
               "writing it again (see doc/cache.md). With --list, the "
               "listing ends with the key.");
  app.add_option("--cache-name", cacheName,
                 "With --cache: the launcher's NAME in the cache, one plain "
                 "path component (default: OUTPUT's file name).");
  app.add_flag("--list", list,
               "Write nothing; print what the launcher would carry, like tar "
               "-tv: mode, size, encoded size and path of every entry, then "
               "the totals.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Fail(std::string(e.what()) + " (see --help)");
  }
  if (output.empty() && !list) return Fail("--output is required (see --help)");

  pack::CatchInterrupts();

  base::Result<std::string> bin = SelfDir();
  if (!bin.ok()) return Fail(bin.err->Text());
  const std::string embed = base::Join({bin.value, "kestrelbox-embed"});
  if (access(embed.c_str(), X_OK) != 0) {
    return Fail("generator missing: " + base::SysError("run", embed, errno).Text());
  }

  // The launcher opens App.app at the payload's root: the generator refuses
  // a tree without it.
  std::vector<std::string> embedArgs = {tree, "--root", "res", "--require-dir", "App.app"};
  if (!manifest.empty()) embedArgs.insert(embedArgs.end(), {"--manifest", manifest});
  if (level >= 0) embedArgs.insert(embedArgs.end(), {"--level", std::to_string(level)});
  if (!cacheName.empty() && !cache) return Fail("--cache-name is for --cache (see --help)");
  if (cache) {
    embedArgs.push_back("--cache");
    if (cacheName.empty() && !output.empty()) cacheName = base::Base(output);
    if (!cacheName.empty()) embedArgs.insert(embedArgs.end(), {"--cache-name", cacheName});
  }

  if (list) {
    std::vector<std::string> argv = {embed};
    argv.insert(argv.end(), embedArgs.begin(), embedArgs.end());
    argv.push_back("--list");
    // The generator writes the listing, or its one line of error, itself.
    pack::ChildOptions options;
    options.InheritStdin = true;
    base::Status err = pack::RunChild(embed, argv, options);
    if (int sig = pack::Interrupted()) pack::DieOf(sig);
    if (err && err->Text().rfind("exit status ", 0) != 0) {
      return Fail("listing failed: " + err->Text());
    }
    return err ? 1 : 0;
  }

  const char* cxxEnv = std::getenv("CXX");
  const std::string cxxName = cxxEnv && *cxxEnv ? cxxEnv : "c++";
  base::Result<std::string> cxx = kestrelbox::LookPath(cxxName);
  if (!cxx.ok()) {
    return Fail("compiler not found: " + cxxName + " (set CXX to a C++ compiler)");
  }

  const std::string prefix = base::Join({bin.value, kBinToPrefix});
  base::Result<pack::Recipe> recipe = pack::ReadRecipe(base::Join({prefix, kRecipe}), prefix);
  if (!recipe.ok()) return Fail(recipe.err->Text());

  pack::Progress progress(STDERR_FILENO, 3);
  base::Result<std::string> packed =
      Pack(embed, embedArgs, cxx.value, recipe.value, Absolute(output), progress);
  progress.Clear();
  // Interrupted: the scratch files are gone; end as the signal would have.
  if (int sig = pack::Interrupted()) pack::DieOf(sig);
  if (!packed.ok()) return Fail(packed.err->Text());
  // The generator's warnings (bits it dropped), passed on as they are.
  std::fputs(packed.value.c_str(), stderr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
