/*
 * Keeps a one-line status on a terminal: Begin moves to the next step and restarts its clock, Tick
 * turns the spinner, and both redraw through Draw. The constructor tests for a terminal once;
 * without one, Draw and Clear do nothing.
 */
#include "tools/pack/progress.h"

#include <unistd.h>

#include <cstdio>

namespace pack {
namespace {

constexpr int kBarWidth = 24;
constexpr char kSpinner[] = "|/-\\";

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n <= 0) return;  // progress is best effort
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Progress::Progress(int fd, int steps)
    : fd_(fd), steps_(steps), enabled_(isatty(fd) == 1) {}

void Progress::Begin(std::string_view what) {
  ++step_;
  ticks_ = 0;
  what_ = what;
  start_ = std::chrono::steady_clock::now();
  Draw();
}

void Progress::Tick() {
  ++ticks_;
  Draw();
}

void Progress::Clear() {
  if (enabled_) WriteAll(fd_, "\r\033[K");
}

void Progress::Draw() {
  if (!enabled_ || step_ == 0) return;
  const int done = step_ - 1;
  // The step under way counts as not done: in step 2 of 3, done is 1, so 8 of 24 cells fill and
  // the line says 33%.
  const int filled = done * kBarWidth / steps_;
  std::string bar(kBarWidth, ' ');
  for (int i = 0; i < filled; ++i) bar[i] = '=';
  bar[filled < kBarWidth ? filled : kBarWidth - 1] = kSpinner[ticks_ % 4];
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  char line[160];
  std::snprintf(line, sizeof line, "\r[%s] %3d%% %d/%d %s %.1fs\033[K",
                bar.c_str(), done * 100 / steps_, step_, steps_, what_.c_str(),
                seconds);
  WriteAll(fd_, line);
}

}  // namespace pack
