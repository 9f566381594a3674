#include "tools/pack/recipe.h"

#include <algorithm>
#include <utility>

#include "base/file.h"

namespace pack {
namespace {

std::string Substitute(std::string_view arg, std::string_view prefix) {
  constexpr std::string_view kPrefix = "<prefix>";
  std::string out;
  // The search resumes after each placeholder, so text taken from the prefix is not itself
  // expanded. With prefix "/opt/k", "-L<prefix>/lib" becomes "-L/opt/k/lib".
  for (std::size_t at; (at = arg.find(kPrefix)) != std::string_view::npos;) {
    out += arg.substr(0, at);
    out += prefix;
    arg.remove_prefix(at + kPrefix.size());
  }
  out += arg;
  return out;
}

}  // namespace

base::Result<Recipe> ParseRecipe(std::string_view text, std::string_view file,
                                 std::string_view prefix) {
  Recipe recipe;
  int lineNo = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNo;

    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line.remove_prefix(first);
    std::size_t blank = line.find_first_of(" \t");
    std::string_view keyword = line.substr(0, blank);
    std::string_view arg;
    if (blank != std::string_view::npos) {
      arg = line.substr(blank + 1);
      arg.remove_prefix(std::min(arg.size(), arg.find_first_not_of(" \t")));
    }
    auto bad = [&](std::string_view why) {
      return base::Result<Recipe>{{}, base::Error("recipe " + std::string(file) + ":" +
                                                  std::to_string(lineNo) + ": " +
                                                  std::string(why))};
    };
    if (arg.empty()) return bad("\"" + std::string(keyword) + "\" without an argument");
    if (keyword == "compile") {
      recipe.Compile.push_back(Substitute(arg, prefix));
    } else if (keyword == "link") {
      recipe.Link.push_back(Substitute(arg, prefix));
    } else if (keyword == "strip") {
      recipe.Strip.push_back(Substitute(arg, prefix));
    } else {
      return bad("unknown keyword \"" + std::string(keyword) + "\"");
    }
  }
  return {std::move(recipe), std::nullopt};
}

base::Result<Recipe> ReadRecipe(const std::string& file, std::string_view prefix) {
  base::Result<std::string> text = base::ReadWholeFile(file);
  if (!text.ok()) return {{}, std::move(text.err)};
  return ParseRecipe(text.value, file, prefix);
}

}  // namespace pack
