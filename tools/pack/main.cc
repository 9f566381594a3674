// kestrelbox-pack: turns a directory tree into a ready KestrelBox launcher
// in one step, with the KestrelBox installation it belongs to. It runs that
// installation's kestrelbox-embed (beside this program) on the tree, then
// the system's C++ compiler on the generated source, and links the result
// with the installed launcher libraries as the installation's recipe says.
// The launcher is built into a temporary file beside OUTPUT and renamed
// into place at the end; every failure is one line on standard error (one
// per fault of a tree the generator refuses) and leaves OUTPUT as it was.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "system/platform.h"
#include "system/signals.h"
#include "system/spawn.h"
#include "tools/embed/command.h"
#include "tools/embed/parts.h"
#include "tools/embed/refusals.h"
#include "tools/embed/usage_first.h"
#include "tools/pack/progress.h"
#include "tools/pack/recipe.h"

namespace {

constexpr char kProgram[] = "kestrelbox-pack";

// Set by the build: the way from the directory holding this program to the
// installation prefix ("..") and from the prefix to the recipe.
constexpr char kBinToPrefix[] = KESTRELBOX_PACK_BIN_TO_PREFIX;
constexpr char kRecipe[] = KESTRELBOX_PACK_RECIPE;

// Says `text` on standard error, each of its lines after the program's
// name; status 1.
int Fail(const std::string& text) {
  for (std::size_t at = 0, end = 0; end != std::string::npos; at = end + 1) {
    end = text.find('\n', at);
    std::fprintf(stderr, "%s: %s\n", kProgram, text.substr(at, end - at).c_str());
  }
  return 1;
}

// `path` made absolute against the working directory.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return base::Join({cwd, path});
}

// The lines of the file `path` that hold more than blanks, joined by line
// breaks, or "".
std::string SaidLines(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return "";
  std::string said, line;
  for (int c = 0; c != EOF;) {
    c = std::fgetc(f);
    if (c != '\n' && c != EOF) {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (line.find_first_not_of(" \t\r") != std::string::npos) {
      said += (said.empty() ? "" : "\n") + line;
    }
    line.clear();
  }
  std::fclose(f);
  return said;
}

// A program to run, and the words its command line starts with (the
// program's path first).
struct Command {
  std::string Path;
  std::vector<std::string> Argv;
};

// The scratch directory's files: the generated source, with its parts
// beside it as the generator names them (embed::PartPath), each compiled
// to the object of its name (ObjectOf), and the children's logs.
constexpr char kSource[] = "payload.cc";
constexpr char kGenerateLog[] = "generate.log";
constexpr char kCompileLog[] = "compile.log";
constexpr char kLinkLog[] = "link.log";

// The object a compiler makes of the source `source` ("x.cc" gives "x.o").
std::string ObjectOf(const std::string& source) {
  return source.substr(0, source.size() - 3) + ".o";
}

// The files a packing makes, removed again unless it succeeds. The
// scratch directory (under $TMPDIR, with a random name) holds the generated
// sources, their objects and the children's logs; a log named with Keep
// stays there, in the directory, when a step fails.
class Scratch {
 public:
  ~Scratch() {
    if (!output_.empty()) unlink(output_.c_str());
    if (dir_.empty()) return;
    for (const std::string& source : Sources()) {
      unlink(Path(source).c_str());
      unlink(Path(ObjectOf(source)).c_str());
    }
    for (const char* log : {kGenerateLog, kCompileLog, kLinkLog}) {
      if (keep_ != log) unlink(Path(log).c_str());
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
    std::string pattern =
        base::Join({tmp && *tmp ? tmp : "/tmp", std::string(kProgram) + ".XXXXXX"});
    if (!mkdtemp(pattern.data())) return base::SysError("mkdir", pattern, errno);
    dir_ = pattern;
    return std::nullopt;
  }

  std::string Path(const std::string& name) const { return base::Join({dir_, name}); }
  const std::string& Dir() const { return dir_; }
  const std::string& Output() const { return output_; }

  void Keep(const std::string& name) { keep_ = name; }

  // Counts the parts the generator wrote beside kSource; they are
  // removed with the rest.
  void FindParts() {
    while (access(Path(embed::PartPath(kSource, parts_ + 1)).c_str(), F_OK) == 0) ++parts_;
  }
  // The generated sources: kSource, then its parts found so far.
  std::vector<std::string> Sources() const {
    std::vector<std::string> sources = {kSource};
    for (int k = 1; k <= parts_; ++k) sources.push_back(embed::PartPath(kSource, k));
    return sources;
  }
  // The temporary launcher became OUTPUT: nothing left to remove there.
  void Released() { output_.clear(); }

 private:
  std::string dir_, output_, keep_;
  int parts_ = 0;
};

// Runs the generator, which names what is wrong with a tree in lines of its
// own, one per fault: they are passed on as they stand. On success returns
// what the generator said all the same (its warnings, "" when none).
base::Result<std::string> Generate(const std::string& embed,
                                   const std::vector<std::string>& args, Scratch& scratch,
                                   pack::Progress& progress) {
  std::vector<std::string> argv = {embed};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-o", scratch.Path(kSource)});
  std::string log = scratch.Path(kGenerateLog);
  progress.Begin("generating");
  sys::ChildOptions options;
  options.Stdout = options.Stderr = log;
  options.EndOnStopSignal = true;
  base::Status err = sys::RunChild(embed, argv, options, [&] { progress.Tick(); });
  if (!err) {
    base::Result<std::string> said = base::ReadWholeFile(log);
    return {said.ok() ? std::move(said.value) : std::string(), std::nullopt};
  }
  std::string line = SaidLines(log);
  if (line.empty() || sys::FirstStopSignal().number) line = "generating failed: " + err->Text();
  return {{}, base::Error(line)};
}

// Runs one compiler step in the scratch directory, its output going to
// `log`, kept when the step fails.
base::Status Compile(const Command& cxx, const std::vector<std::string>& argv,
                     const char* what, const std::string& log, Scratch& scratch,
                     pack::Progress& progress) {
  progress.Begin(what);
  sys::ChildOptions options;
  options.Dir = scratch.Dir();
  options.Stdout = options.Stderr = scratch.Path(log);
  options.EndOnStopSignal = true;
  base::Status err = sys::RunChild(cxx.Path, argv, options, [&] { progress.Tick(); });
  if (!err) return std::nullopt;
  if (sys::FirstStopSignal().number) {
    return base::Error(std::string(what) + " failed: interrupted");
  }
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
                               const Command& cxx, const pack::Recipe& recipe,
                               const std::string& output, bool keepSymbols,
                               pack::Progress& progress) {
  Scratch scratch;
  if (base::Status err = scratch.ReserveOutput(output)) return {{}, err};
  if (base::Status err = scratch.MakeDir()) return {{}, err};
  base::Result<std::string> generated = Generate(embed, embedArgs, scratch, progress);
  if (!generated.ok()) return generated;
  scratch.FindParts();
  const std::vector<std::string> sources = scratch.Sources();

  // Relative names in the scratch directory, whose own name is mapped away:
  // nothing in the object depends on where it was made. Each source gives
  // the object of its name.
  std::vector<std::string> argv = cxx.Argv;
  argv.insert(argv.end(), recipe.Compile.begin(), recipe.Compile.end());
  argv.insert(argv.end(), {"-ffile-prefix-map=" + scratch.Dir() + "=.", "-c"});
  argv.insert(argv.end(), sources.begin(), sources.end());
  if (base::Status err = Compile(cxx, argv, "compiling", kCompileLog, scratch, progress)) {
    return {{}, err};
  }

  argv = cxx.Argv;
  for (const std::string& source : sources) argv.push_back(ObjectOf(source));
  argv.insert(argv.end(), recipe.Link.begin(), recipe.Link.end());
  if (!keepSymbols) argv.insert(argv.end(), recipe.Strip.begin(), recipe.Strip.end());
  argv.insert(argv.end(), {"-o", scratch.Output()});
  if (base::Status err = Compile(cxx, argv, "linking", kLinkLog, scratch, progress)) {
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

// What the command line asks for.
struct Options {
  std::string Tree, Output, Manifest;
  int Level = -1;  // the generator's default when negative
  bool List = false;
  bool KeepSymbols = false;
  // --copy-outside-links, passed on to the generator.
  bool CopyOutsideLinks = false;
  // --cache, and --cache-name as given ("" for OUTPUT's file name).
  bool Cache = false;
  std::string CacheName;
  // --launch, --clean and --keep-times, passed on to the generator.
  std::string Launch = std::string(embed::kLaunchModes[0]);
  bool Clean = false;
  bool KeepTimes = false;
};

// What the help says the program does.
std::string Description() {
  const std::string part = std::to_string(embed::kAutoPartBytes >> 20) + " MiB";
  return "Turns the directory tree TREE into a KestrelBox launcher, OUTPUT: an "
         "executable that writes the tree into a fresh directory under $TMPDIR "
         "and opens the bundle App.app there. Runs the kestrelbox-embed beside "
         "this program on TREE, with --parts auto (the file contents in the "
         "main generated source when the tree's regular files hold at most " +
         part + ", else in one part per " + part + "), then the C++ compiler "
         "named by $CXX (else c++, looked up on PATH; words apart at blanks, "
         "without a shell, as in CXX=\"ccache g++\") on the generated source "
         "and its parts, all in one run, and links the launcher with the "
         "libraries of the same installation, in a scratch directory under "
         "$TMPDIR, without symbols or debug information unless --keep-symbols.\n\n"
         "The same tree, compiler and SOURCE_DATE_EPOCH give the same launcher, "
         "byte for byte. Modification times come from the manifest, else from "
         "SOURCE_DATE_EPOCH when it is set, else from the files.\n\n"
         "Exit status 0 on success, with the generator's warnings (bits it "
         "dropped) on standard error; 1 on failure, with one line on standard "
         "error (for a tree the generator refuses, its own lines as they "
         "stand: one per fault, the first " + std::to_string(embed::kMaxRefusalLines) +
         ", then one counting the rest), "
         "OUTPUT left as it was and no scratch file left behind but the log of "
         "a failed compiling or linking step, which the line names. SIGINT, "
         "SIGTERM or SIGHUP removes the scratch files, then ends this program "
         "as it would have. On a terminal, standard error shows the steps as "
         "they run.";
}

void AddOptions(CLI::App& app, Options& o) {
  app.add_option("TREE", o.Tree,
                 "Directory to carry, the payload's \"res\": the directory "
                 "App.app directly inside it. Directories, regular files and "
                 "symbolic links may occur in it, as kestrelbox-embed takes "
                 "them: a link is carried as a link, and its target must be "
                 "relative and lead to a directory or file inside TREE (see "
                 "kestrelbox-embed --help) unless --copy-outside-links is "
                 "given; sockets, FIFOs and devices are refused.")
      ->required();
  app.add_flag("--copy-outside-links", o.CopyOutsideLinks,
               "Carry what a symbolic link whose target is absolute or leads "
               "out of TREE leads to, a file or a directory, in the link's "
               "place (kestrelbox-embed --copy-outside-links).");
  app.add_option("-o,--output", o.Output,
                 "The launcher to write: made beside it under a temporary "
                 "name, then renamed into place. Required unless --list is "
                 "given.");
  app.add_option("--manifest", o.Manifest,
                 "Mode manifest (default: TREE.manifest beside the tree, if it "
                 "exists); see kestrelbox-embed --help.");
  app.add_option("--level", o.Level,
                 "Deflate compression level, " + std::to_string(embed::kMinLevel) +
                     " (store) to " + std::to_string(embed::kMaxLevel) +
                     " (smallest); kestrelbox-embed's default when not given.")
      ->check(CLI::Range(embed::kMinLevel, embed::kMaxLevel));
  app.add_flag("--cache", o.Cache,
               "Make a launcher that keeps its tree in the user's cache "
               "($XDG_CACHE_HOME, else ~/.cache; ~/Library/Caches on macOS), "
               "in kestrelbox/NAME/KEY, KEY being a digest of the tree, and "
               "at later starts checks it and opens it there instead of "
               "writing it again (see share/doc/kestrelbox/cache.md). With --list, "
               "the "
               "listing ends with the key.");
  app.add_option("--cache-name", o.CacheName,
                 "With --cache: the launcher's NAME in the cache, one plain "
                 "path component (default: OUTPUT's file name).");
  app.add_option("--launch", o.Launch,
                 "How the launcher hands its tree over: open (the default), "
                 "wait (open -W -n, with the launcher's arguments, until the app "
                 "has quit) or exec (the bundle's executable, the "
                 "CFBundleExecutable of App.app/Contents/Info.plist, run by the "
                 "launcher itself); see kestrelbox-embed --help.");
  app.add_flag("--clean", o.Clean,
               "With --launch wait or exec, not with --cache: the launcher "
               "removes its tree once the app has ended.");
  app.add_flag("--keep-times", o.KeepTimes,
               "The launcher gives every entry it writes its recorded "
               "modification time (see kestrelbox-embed --help), in $TMPDIR "
               "and in the cache; by default each keeps the time it was "
               "written at.");
  app.add_flag("--keep-symbols", o.KeepSymbols,
               "Keep the launcher's symbols and debug information, which "
               "are left out by default, when it is linked.");
  app.add_flag("--list", o.List,
               "Write nothing; print what the launcher would carry, like tar "
               "-tv: mode, size, encoded size and path of every entry (and "
               "\" -> TARGET\" for a symbolic link), then the totals.");
}

// Reads the command line into `o`. Returns the exit status when there is
// nothing more to do (--help or --version, on standard output; a wrong
// command line, said on standard error), nullopt otherwise.
std::optional<int> Parse(int argc, char** argv, Options& o) {
  CLI::App app{Description(), kProgram};
  app.formatter(std::make_shared<embed::UsageFirst>());
  app.set_version_flag("--version", std::string(kProgram) + " " + KESTRELBOX_VERSION,
                       "Print the program's name and version and exit.");
  AddOptions(app, o);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Fail(std::string(e.what()) + " (see --help)");
  }
  if (o.Output.empty() && !o.List) return Fail("--output is required (see --help)");
  if (!o.CacheName.empty() && !o.Cache) return Fail("--cache-name is for --cache (see --help)");
  // Refused here in the generator's words, before anything is read or run.
  const std::string refusal = embed::LaunchRefusal(o.Launch, o.Clean, o.Cache);
  if (refusal.starts_with("--launch:")) return Fail(refusal + " (see --help)");
  if (!refusal.empty()) return Fail(refusal);
  return std::nullopt;
}

// The generator's arguments for the tree, but the output. The launcher
// opens App.app at the payload's root: the generator refuses a tree
// without it.
std::vector<std::string> EmbedArgs(const Options& o) {
  std::vector<std::string> args = {o.Tree, "--root", "res", "--require-dir", "App.app"};
  if (!o.Manifest.empty()) args.insert(args.end(), {"--manifest", o.Manifest});
  if (o.Level >= 0) args.insert(args.end(), {"--level", std::to_string(o.Level)});
  if (o.Launch != embed::kLaunchModes[0]) args.insert(args.end(), {"--launch", o.Launch});
  if (o.Clean) args.push_back("--clean");
  if (o.KeepTimes) args.push_back("--keep-times");
  if (o.CopyOutsideLinks) args.push_back("--copy-outside-links");
  if (o.Cache) {
    // Named after the launcher written unless named otherwise; a listing
    // without either needs no name.
    const std::string name = o.CacheName.empty() && !o.Output.empty() ? base::Base(o.Output)
                                                                      : o.CacheName;
    args.push_back("--cache");
    if (!name.empty()) args.insert(args.end(), {"--cache-name", name});
  }
  return args;
}

// --list: the generator lists the tree on standard output, or says in its
// lines of error what is wrong with it. Returns the exit status.
int List(const std::string& embed, const std::vector<std::string>& embedArgs) {
  std::vector<std::string> argv = {embed};
  argv.insert(argv.end(), embedArgs.begin(), embedArgs.end());
  argv.push_back("--list");
  sys::ChildOptions options;
  options.InheritStdin = true;
  options.EndOnStopSignal = true;
  base::Status err = sys::RunChild(embed, argv, options);
  if (int sig = sys::FirstStopSignal().number) sys::EndBySignal(sig);
  if (err && err->Text().rfind("exit status ", 0) != 0) {
    return Fail("listing failed: " + err->Text());
  }
  return err ? 1 : 0;
}

// `text` cut into its words at blanks (spaces and tabs), as a command
// line without a shell: no quoting, no expansion, no empty words.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  for (std::size_t at = 0; (at = text.find_first_not_of(" \t", at)) != std::string_view::npos;) {
    std::size_t end = std::min(text.find_first_of(" \t", at), text.size());
    words.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// The C++ compiler's command: $CXX cut into words (a compiler with
// arguments of its own, "g++ -O1", or behind a wrapper, "ccache g++"),
// else c++; its first word looked up on PATH and put in its place.
base::Result<Command> Compiler() {
  const char* env = std::getenv("CXX");
  std::vector<std::string> words = Words(env ? env : "");
  if (words.empty()) words = {"c++"};
  base::Result<std::string> path = sys::LookPath(words[0]);
  if (!path.ok()) {
    return {{}, base::Error("compiler not found: " + words[0] + " (set CXX to a C++ compiler)")};
  }
  words[0] = path.value;
  return {Command{path.value, std::move(words)}, std::nullopt};
}

// Builds the launcher o.Output with the installation whose programs are in
// `bin`. Returns the exit status.
int Build(const std::string& bin, const std::string& embed, const Options& o) {
  base::Result<Command> cxx = Compiler();
  if (!cxx.ok()) return Fail(cxx.err->Text());
  const std::string prefix = base::Join({bin, kBinToPrefix});
  base::Result<pack::Recipe> recipe = pack::ReadRecipe(base::Join({prefix, kRecipe}), prefix);
  if (!recipe.ok()) return Fail(recipe.err->Text());

  pack::Progress progress(STDERR_FILENO, 3);
  base::Result<std::string> packed =
      Pack(embed, EmbedArgs(o), cxx.value, recipe.value, Absolute(o.Output), o.KeepSymbols,
           progress);
  progress.Clear();
  // Interrupted: the scratch files are gone; end as the signal would have.
  if (int sig = sys::FirstStopSignal().number) sys::EndBySignal(sig);
  if (!packed.ok()) return Fail(packed.err->Text());
  // The generator's warnings (bits it dropped), passed on as they are.
  std::fputs(packed.value.c_str(), stderr);
  return 0;
}

int Run(int argc, char** argv) {
  Options o;
  if (std::optional<int> status = Parse(argc, argv, o)) return *status;
  // A stop signal stops the step that runs and ends kestrelbox-pack by it
  // once the scratch files are removed (held back until then).
  base::IgnoreError(sys::CatchStopSignals(),
                    "without the signal thread the stop signals keep their actions");
  sys::StopScope hold;

  base::Result<std::string> bin = sys::OwnExecutableDir();
  if (!bin.ok()) return Fail(bin.err->Text());
  const std::string generator = base::Join({bin.value, embed::kGeneratorName});
  if (access(generator.c_str(), X_OK) != 0) {
    return Fail("generator missing: " + base::SysError("run", generator, errno).Text());
  }
  return o.List ? List(generator, EmbedArgs(o)) : Build(bin.value, generator, o);
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
