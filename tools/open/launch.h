// Starting a program detached from the caller, as a desktop starts an
// application: its own session, standard streams on the null device, the
// arguments it is given; and waiting until it has quit.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>

#include "base/error.h"

namespace openapp {

// Starts `exe` (a full path) with argv = {exe, args...} (each argument
// passed unchanged, empty ones included), the caller's environment and
// working directory, in a new session, with standard input, output and
// error on /dev/null. Returns the program's process id once it is running
// (its exec has succeeded), without waiting for it to finish. It is the
// caller's child: WaitForQuit reaps it, or it is re-parented when the
// caller exits.
//
// On failure nothing is left running and the Error is
// "cannot start <exe>: <reason>" (the program could not be spawned or
// executed). Started with system/spawn.h's StartChild.
base::Result<pid_t> StartDetached(const std::string& exe, std::span<const std::string> args);

// Waits until the child `pid` that StartDetached started as `exe` has
// ended, whatever its exit status or the signal that ended it, and reaps
// it. A signal caught meanwhile does not end the wait. The Error, when
// waiting itself fails, is "wait for <exe>: <reason>".
base::Status WaitForQuit(pid_t pid, const std::string& exe);

}  // namespace openapp
