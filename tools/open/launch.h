// Starting a program detached from the caller, as a desktop starts an
// application: its own session, standard streams on the null device, no
// arguments but its own path.
#pragma once

#include <string>

#include "base/error.h"

namespace openapp {

// Starts `exe` (a full path) with argv = {exe}, the caller's environment
// and working directory, in a new session, with standard input, output and
// error on /dev/null. Returns once the program is running (its exec has
// succeeded), without waiting for it to finish; the program is not the
// caller's child to reap (it is re-parented when the caller exits).
//
// On failure nothing is left running and the Error is
// "cannot start <exe>: <reason>" (the program could not be spawned or
// executed). Started with system/spawn.h's StartChild.
base::Status StartDetached(const std::string& exe);

}  // namespace openapp
