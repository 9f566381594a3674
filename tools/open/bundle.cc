/*
 * Finds the program an application bundle runs, by reading the bundle's property list and checking
 * the file it names on disk. Control runs through a chain of checks, from directory to list to
 * name to file, and the first to fail returns an error that starts with the bundle's path.
 */
#include "tools/open/bundle.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/file.h"

namespace openapp {
namespace {

using base::Error;
using base::Result;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

Result<std::string> Fail(std::string_view bundle, std::string_view what) {
  return {{}, Error(std::string(bundle) + ": " + std::string(what))};
}

// Parses XML or binary property-list text; null when it is neither.
PlistPtr ParsePlist(const std::string& data) {
  // Stays null when the parser rejects the data, which is how the caller learns of a failure.
  plist_t root = nullptr;
  auto len = static_cast<std::uint32_t>(data.size());
  if (plist_is_binary(data.data(), len)) {
    plist_from_bin(data.data(), len, &root);
  } else {
    plist_from_xml(data.data(), len, &root);
  }
  return PlistPtr(root);
}

// The string value under `key` of the dictionary `dict`, or nothing.
std::string StringValue(plist_t dict, const char* key) {
  // A null or non-dictionary node, a missing key and a non-string value all give the empty string,
  // just as an empty value does.
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return {};
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
  char* val = nullptr;
  plist_get_string_val(node, &val);
  std::string out = val ? val : "";
  // libplist hands out an allocated copy, which the caller must free.
  std::free(val);
  return out;
}

}  // namespace

Result<std::string> BundleExecutable(std::string_view bundle) {
  const std::string base(bundle);
  struct stat st;
  if (stat((base + "/Contents").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(bundle, "not an application bundle");
  }
  auto data = base::ReadWholeFile(base + "/Contents/Info.plist", kMaxInfoPlist);
  if (data.err) return Fail(bundle, data.err->Text());
  PlistPtr root = ParsePlist(data.value);
  if (!root) return Fail(bundle, "Contents/Info.plist is not a property list");
  std::string name = StringValue(root.get(), "CFBundleExecutable");
  if (name.empty()) return Fail(bundle, "Info.plist has no CFBundleExecutable");
  // The name is joined to Contents/MacOS, so one such as "../x" would lead out of that directory.
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    return Fail(bundle, "CFBundleExecutable \"" + name + "\" is not a file name");
  }
  const std::string rel = "Contents/MacOS/" + name;
  const std::string exe = base + "/" + rel;
  if (stat(exe.c_str(), &st) != 0) {
    return Fail(bundle, base::SysError("stat", exe, errno).Text());
  }
  // Directories usually carry execute permission too, so access alone would accept one.
  if (!S_ISREG(st.st_mode) || access(exe.c_str(), X_OK) != 0) {
    return Fail(bundle, rel + ": not executable");
  }
  return {exe, {}};
}

}  // namespace openapp
