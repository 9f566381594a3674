// kestrelbox-pack's progress on standard error: one line, redrawn in place,
// with a bar of the steps done, the step under way and its time so far.
// Drawn only when standard error is a terminal; elsewhere nothing is
// written.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pack {

class Progress {
 public:
  // `steps` steps will follow; draws on `fd` when it is a terminal.
  Progress(int fd, int steps);

  bool enabled() const { return enabled_; }

  // The next step, named `what` ("compiling"), begins.
  void Begin(std::string_view what);
  // Redraws the line (the time and the spinner move on).
  void Tick();
  // Erases the line, so that what follows starts a clean one.
  void Clear();

 private:
  void Draw();

  int fd_;
  int steps_;
  bool enabled_;
  int step_ = 0;  // 1-based once a step began
  int ticks_ = 0;
  std::string what_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace pack
