// The recipe: how kestrelbox-pack compiles and links a launcher against the
// installation it belongs to. The build writes it, with the compiler
// arguments and the libraries (the launcher's, and ISA-L's as pkg-config
// gave them) it was configured with, and `cmake --install` puts it beside
// the libraries, so that kestrelbox-pack needs neither CMake nor
// pkg-config.
//
// Format, one argument per line:
//
//   # comment
//   compile ARG    an argument for compiling the generated payload
//   link ARG       an argument for linking, after the payload's object
//   strip ARG      an argument for linking, after the link ones, that
//                  leaves out symbols and debug information (not given
//                  with kestrelbox-pack --keep-symbols)
//
// ARG is the rest of the line, blanks included; "<prefix>" in it stands for
// the installation prefix. Blank lines and "#" lines are ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pack {

struct Recipe {
  std::vector<std::string> Compile;
  std::vector<std::string> Link;
  std::vector<std::string> Strip;
};

// Parses recipe text, putting `prefix` for every "<prefix>". `file` only
// names the recipe in errors: "recipe <file>:<line>: <reason>" for a line
// with another keyword or no argument.
base::Result<Recipe> ParseRecipe(std::string_view text, std::string_view file,
                                 std::string_view prefix);

// Reads and parses the recipe `file`; one that cannot be read gives
// ReadWholeFile's error ("open <file>: ..." or "read <file>: ...").
base::Result<Recipe> ReadRecipe(const std::string& file, std::string_view prefix);

}  // namespace pack
