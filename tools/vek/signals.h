// What the tool does on signals:
//  - SIGTERM, SIGPIPE and SIGHUP remove every registered temporary file and
//    then end the process by that signal, as they would have. A signal that
//    was ignored when the tool started (nohup) stays ignored.
//  - SIGINT (Ctrl-C) inside an InterruptScope only asks the
//    transfer to stop (Interrupt_Requested): the upload ends at the next
//    record boundary, a download at the next block (VEK_Download_Stop), the terminal is left idle and the partial output
//    kept. A second one removes the temporaries and quits at once with 130.
//    Outside the scope Ctrl-C ends the tool as usual, after removing the
//    temporaries.
// Windows: Ctrl-C and Ctrl-Break as SIGINT; closing the console as SIGTERM.
#pragma once

namespace vek::cli {

// The exit status of a run stopped by Ctrl-C.
inline constexpr int kInterruptedStatus = 130;

// A file to remove if a signal ends the process; a slot for Forget_Temporary,
// -1 when all slots are taken (the file is then only removed by its owner).
// The handlers are installed on the first registration.
int Remember_Temporary(const char* path);
void Forget_Temporary(int slot);

// Around making a temporary file and its Remember_Temporary, with the ending
// signals blocked on the calling thread (POSIX): an ending signal handled on
// another thread meanwhile waits until the file is registered, and removes
// it. Once the tool is ending by a signal no temporary is made: Begin then
// only waits for the end. Installs the handlers, so that none of the ending
// signals can end the tool by its default action with the file made.
void Begin_Temporary();
void End_Temporary();

class InterruptScope {
public:
    // said: what the first Ctrl-C prints (a literal: the handler writes it).
    explicit InterruptScope(const char* said = "\nvek: stopping at the next record (Ctrl-C again to quit at once)\n");
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// True once Ctrl-C was pressed inside the current (or the last) scope.
bool Interrupt_Requested();

}  // namespace vek::cli
