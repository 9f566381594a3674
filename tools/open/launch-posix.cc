#include "system/spawn.h"
#include "tools/open/launch.h"

namespace openapp {

base::Status StartDetached(const std::string& exe) {
  kestrelbox::ChildOptions options;
  options.NewSession = true;
  options.Stdout = options.Stderr = kestrelbox::kNullDevice;
  options.StartOp = "cannot start";
  const std::string argv[] = {exe};
  return kestrelbox::StartChild(exe, argv, options).err;
}

}  // namespace openapp
