#include "base/log.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "base/escape.h"

namespace base {

namespace {

// Writes with SIGPIPE blocked in the calling thread, so that standard
// error being a pipe whose reader has gone makes the write fail (EPIPE)
// rather than end the program. The SIGPIPE the system then raises for this
// thread stays pending under the block, and is taken away before the mask
// is restored. Nothing changes SIGPIPE's action: a program started later
// inherits it as it was.
void WriteAll(const char* p, std::size_t left) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
  bool broken = false;
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      break;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Pending only when it is not ignored, and ours only when it was not
  // blocked already.
  sigset_t pending;
  if (broken && sigismember(&old, SIGPIPE) != 1 && ::sigpending(&pending) == 0 &&
      sigismember(&pending, SIGPIPE) == 1) {
    int sig = 0;
    ::sigwait(&pipe, &sig);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

void LogLine(std::string_view prefix, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char line[4096];
  std::size_t n = 0;
  // If localtime_r fails, n stays 0 and the line has no stamp.
  if (localtime_r(&now, &local) != nullptr) {
    n = std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &local);
  }
  // Escaped, each byte takes at most 4 characters, and the line end 1.
  if (n + 4 * (prefix.size() + message.size()) + 1 > sizeof line) {
    // After a 20-character stamp, 1019 bytes of text land here: 20 + 4 * 1019 + 1 = 4097.
    std::string big(line, n);
    big.append(LogText(prefix));
    big.append(LogText(message));
    big.push_back('\n');
    WriteAll(big.data(), big.size());
    return;
  }
  for (std::string_view part : {prefix, message}) {
    for (char c : part) n += LogTextByte(c, std::span<char, 4>(line + n, 4));
  }
  line[n++] = '\n';
  WriteAll(line, n);
}

void LogLine(std::string_view message) { LogLine({}, message); }

}  // namespace base
