// The depfile: a Makefile-style rule naming the generated files and every
// path they were made from, which Ninja and CMake's Makefile generators read
// to run the generator again when the tree changes.
//
// What a depfile can spell is narrower than what a file system allows (see
// base::DepfileSpelling): a path is written as it stands only when it holds
// nothing but letters, digits, bytes above 0x7f, "+,-./_~=![]" and spaces.
// Any other path is reached through a symbolic link with a plain name in a
// directory beside the depfile: both read a prerequisite's time through
// stat(), which follows the link, so a change, a removal or a new entry is
// seen all the same.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/embed/tree.h"

namespace embed {

// What a depfile names as prerequisites, and the links it goes through.
struct Depfile {
  // The prerequisites, each on a line of its own: " \\\n  " and the path
  // as base::DepfileSpelling gives it.
  std::string Prerequisites;
  // What link k (counted from 1, named "k" in the links directory) points
  // to, in order: the paths that could not be spelled.
  std::vector<std::string> Links;
};

// The prerequisites of the generated files: `source` (the tree's
// directory, an absolute path), every entry below it depth-first in the
// tree's order (directories too, so that a new or removed entry is seen;
// an entry carried in place of a link both as reached through the link and
// by its CarriedFrom path, right after), and `manifest` unless empty. A path that cannot be spelled becomes
// `linksDir` + "/k" and is Links[k-1].
Depfile MakeDepfile(const Node& tree, std::string_view source, std::string_view manifest,
                    std::string_view linksDir);

// The depfile's text: the rule "OUTPUTS: PREREQUISITES", `outputs` as its
// targets as base::DepfileBestSpelling spells them, ending in a line
// break.
std::string DepfileText(std::span<const std::string> outputs, const Depfile& depfile);

// The directory holding the links of the depfile `path`: `path` + ".links".
std::string LinksDir(std::string_view path);

// Writes DepfileText(outputs, depfile) to `path` (as WriteIfChanged does)
// after making its links: LinksDir(path) is created when missing (mode 0777 less the umask),
// emptied of what an earlier run left there, and given one symbolic link
// per entry of Links. On failure returns base::SysError's "<op> <path>:
// <reason>" (op "mkdir", "open directory", "read directory", "remove",
// "symlink", or WriteIfChanged's); the depfile is then not written.
base::Status WriteDepfile(const std::string& path, std::span<const std::string> outputs,
                          const Depfile& depfile);

}  // namespace embed
