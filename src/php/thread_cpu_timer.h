#pragma once
// The engine's time limit on the thread that runs the script.
//
// Debian's engine (built without its own per-thread timers) arms
// setitimer(ITIMER_PROF) for a script's max_execution_time: one timer for
// the whole process, counting the processor time of every thread, so that
// other threads' work (serving files) counted against the script. This
// program defines setitimer itself and exports it, so the engine's calls
// (resolved through the program first) reach it: ITIMER_PROF becomes a
// timer on the calling thread's own processor clock that sends the same
// SIGPROF to that thread alone, and the engine's handler fires as before,
// only for the script's own time. Other timers go to the system unchanged.

namespace larkspire::php {

// Keeps the definition in the program (a static library's member is only
// linked when something refers to it); does nothing else.
void LinkThreadCpuTimer();

}  // namespace larkspire::php
