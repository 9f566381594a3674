#include "tools/open/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "tools/bundle/info_plist.h"

namespace openapp {
namespace {

using base::Error;
using base::Result;

Result<std::string> Fail(std::string_view bundle, std::string_view what) {
  return {{}, Error(std::string(bundle) + ": " + std::string(what))};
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
  base::Result<std::string> named = bundle::ExecutableName(data.value);
  if (named.err) {
    return Fail(bundle, named.err->Kind() == base::ErrorKind::kCorrupt
                            ? "Contents/Info.plist is not a property list"
                            : "Info.plist has no CFBundleExecutable");
  }
  const std::string& name = named.value;
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    return Fail(bundle, "CFBundleExecutable \"" + name + "\" is not a file name");
  }
  const std::string rel = "Contents/MacOS/" + name;
  const std::string exe = base + "/" + rel;
  if (stat(exe.c_str(), &st) != 0) {
    return Fail(bundle, base::SysError("stat", exe, errno).Text());
  }
  if (!S_ISREG(st.st_mode) || access(exe.c_str(), X_OK) != 0) {
    return Fail(bundle, rel + ": not executable");
  }
  return {exe, {}};
}

}  // namespace openapp
