#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "system/spawn.h"
#include "tools/open/launch.h"

namespace openapp {

base::Result<pid_t> StartDetached(const std::string& exe, std::span<const std::string> args) {
  sys::ChildOptions options;
  options.NewSession = true;
  options.Stdout = options.Stderr = sys::kNullDevice;
  options.StartOp = "cannot start";
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return sys::StartChild(exe, argv, options);
}

base::Status WaitForQuit(pid_t pid, const std::string& exe) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::SysError("wait for", exe, errno);
  }
  return std::nullopt;
}

}  // namespace openapp
