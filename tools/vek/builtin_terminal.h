// The simulated terminal the CLI starts in-process for --port sim. Its state
// (records, values, the task downloaded) is kept across runs in a folder of
// the user's, so that a value put in one run is read in the next:
// $XDG_STATE_HOME/vek/sim, else ~/.local/state/vek/sim. vek --port sim reset
// removes it, and the next run starts from the sample state again.
#pragma once
#include <string>

#include "cli.h"

namespace vek::cli {

// Starts it with the state kept (the sample state when none is), in the
// line format of the options; returns the path of its port, or an empty
// string after printing why not.
std::string Start_Builtin_Terminal(const GlobalOptions& options);
// Stops it and keeps its state for the next run.
void Stop_Builtin_Terminal();

// The folder of the kept state; empty when the user has no home to keep
// it in.
std::string Builtin_State_Folder();

// ---- Platform part (posix/) ----

// Takes the lock of the state folder dir (made when missing), waiting up
// to wait_ms for another vek that holds it (after a second, saying so on
// stderr). A descriptor to give back to Unlock_State_Folder, or -1 with
// *why.
int Lock_State_Folder(const std::string& dir, unsigned wait_ms, std::string* why);
void Unlock_State_Folder(int lock);

}  // namespace vek::cli
