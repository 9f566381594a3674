#include "system/spawn.h"
#include "tools/open/launch.h"

namespace openapp {

base::Status StartDetached(const std::string& exe) {
  sys::ChildOptions options;
  options.NewSession = true;
  options.Stdout = options.Stderr = sys::kNullDevice;
  options.StartOp = "cannot start";
  const std::string argv[] = {exe};
  return sys::StartChild(exe, argv, options).err;
}

}  // namespace openapp
