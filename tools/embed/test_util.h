// Helpers for the generator's tests: a scratch directory and file writing.
#pragma once

#include <pwd.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <optional>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/file.h"
#include "testing/test_util.h"

namespace embed::testing {

// The store tests' scratch directory.
using filestore::testing::TempDir;

// Writes `content` to `path` (creating parent directories) with `mode`.
inline void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), mode);
}

inline void MakeDir(const std::string& path, mode_t mode = 0755) {
  std::filesystem::create_directories(path);
  chmod(path.c_str(), mode);
}

// Runs `body` in a child process that, when we are the superuser (whom
// permissions do not stop), first becomes nobody, with the file-size limit
// `fsize` if given. Returns what `body` returns, or what went wrong.
inline std::string InChildAsNobody(const std::function<std::string()>& body,
                            std::optional<rlim_t> fsize) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(p[0]);
    if (geteuid() == 0) {
      const struct passwd* nobody = getpwnam("nobody");
      uid_t uid = nobody ? nobody->pw_uid : 65534;
      gid_t gid = nobody ? nobody->pw_gid : 65534;
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
      if (geteuid() == 0) _exit(3);
    }
    if (fsize) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim = {*fsize, *fsize};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(4);
    }
    umask(022);
    std::string text = body();
    if (write(p[1], text.data(), text.size()) < 0) _exit(5);
    _exit(0);
  }
  close(p[1]);
  auto text = base::ReadWholeFd(p[0], "the child's report");
  close(p[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed with status " + std::to_string(status);
  }
  return text.err ? text.err->Text() : text.value;
}

}  // namespace embed::testing
