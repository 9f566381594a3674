// How the launcher writes its tree and hands it over (kestrelbox-embed
// --launch, --clean and --keep-times): the payload's records::LaunchSettings, the bundle's executable
// read from the tree for --launch exec, and their text in the generated
// source and in the listing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "records/records.h"
#include "tools/embed/tree.h"

namespace embed {

// The launch settings the generator writes: records::LaunchSettings with
// the executable's name held here.
struct Launch {
  records::LaunchMode Mode = records::LaunchMode::kOpen;
  bool Clean = false;
  // With kExec, the bundle's CFBundleExecutable; empty otherwise.
  std::string Executable;
  // --keep-times: every entry written with its recorded time.
  bool KeepTimes = false;

  bool IsDefault() const { return Mode == records::LaunchMode::kOpen && !Clean && !KeepTimes; }
};

// The mode --launch `name` stands for (embed::kLaunchModes), nullopt for
// any other text.
std::optional<records::LaunchMode> ParseLaunchMode(std::string_view name);

// The name of `mode` on the command line: "open", "wait" or "exec".
std::string_view LaunchModeName(records::LaunchMode mode);

// Refuses settings a launcher cannot have: LaunchRefusal's texts (command.h)
// for --clean with kOpen or with a cache (`cache`), and "launch settings:
// ..." for an executable that is not one plain name (records::IsPlainName)
// with kExec, or one given with another mode.
base::Status CheckLaunch(const Launch& launch, bool cache);

// The settings for `mode` and `clean` with a tree at `root`, read from
// `source` (which names it in errors). With kExec the executable's name is
// the CFBundleExecutable of App.app/Contents/Info.plist (XML or binary,
// bundle::ExecutableName), and it must name a regular file
// App.app/Contents/MacOS/<name> whose recorded mode lets its owner (who
// runs the launcher and so owns the written tree) execute it. Symbolic
// links on the way, the executable's own included, are followed inside the
// tree as they will be once it is written: a link is accepted when it leads
// to such a file of the tree (Walk has already refused a link that leads
// out of it). Fails with one line naming the path:
//   "<source>/App.app/Contents/Info.plist: not in the tree (--launch exec reads CFBundleExecutable there)"
//   "<...>/Info.plist: not a regular file"
//   "<...>/Info.plist: not a property list" (also past bundle::kMaxInfoPlist bytes)
//   "<...>/Info.plist: no CFBundleExecutable"
//   "<...>/Info.plist: CFBundleExecutable \"<name>\" is not one plain file name"
//   "<source>/App.app/Contents/MacOS/<name>: not in the tree (the CFBundleExecutable of App.app/Contents/Info.plist)"
//   "<...>/MacOS/<name>: not a regular file"
//   "<...>/MacOS/<name>: not executable by its owner (mode 0644)"
// or ReadBytes' error when Info.plist cannot be read. Paths and names as
// base::PrintableName writes them. Other modes read nothing.
base::Result<Launch> ReadLaunch(const Node& root, const std::string& source,
                                records::LaunchMode mode, bool clean);

// The main source's definition of the settings, inside the payload's
// namespace after the cache identity: "" for the default (PayloadLaunch
// then returns its own default settings, as every payload did before),
// else a comment naming the options and
//   constexpr LaunchSettings launchSettings = {LaunchMode::kExec, true, "NAME"sv, false};
// ({Mode, Clean, Executable, KeepTimes}).
std::string LaunchDefinition(const Launch& launch);

// The body of records::PayloadLaunch() for those settings.
std::string LaunchBody(const Launch& launch);

// The listing's line for the settings, ending in a line break: "launch
// open", then ", executable NAME" (base::ListingPath) with kExec and
// ", clean" with Clean and ", keep times" with KeepTimes, e.g. "launch
// exec, executable run, clean".
std::string LaunchLine(const Launch& launch);

}  // namespace embed
