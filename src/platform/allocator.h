#pragma once
// How the C library's allocator gives back the memory a burst of requests
// used.

namespace larkspire::platform {

// Sets glibc's allocator for the whole process (and the processes it forks
// afterwards), so that memory freed after a burst of requests goes back to
// the system:
// - a block of 256 KiB or more is a mapping of its own, unmapped when
//   freed, and an arena gives back its free top beyond 128 KiB. Left to
//   itself, glibc raises both thresholds to the largest block freed so far
//   (a request body's 1 MiB buffer, a script's output): such blocks then
//   come from the arenas of the threads that served them, and each arena
//   keeps up to twice that at its top, where malloc_trim does not reach it
//   (it trims the top of the main arena alone). 200 parallel 20 MB uploads
//   left the program 90 to 150 MiB above where it started, of which
//   malloc_trim gave back 2 to 4 MiB;
// - at most one arena per usable processor (glibc's default is eight): a
//   thread per connection being served, each burst added arenas that each
//   keep a little, and four bursts of 200 uploads added 90 arenas and
//   14 MiB; the running connection threads are bounded per processor.
// Called once at start-up, before any thread or process is started.
void ReturnFreedMemoryPromptly();

// Gives the system back the free memory the allocator holds in pages of
// their own inside every arena (malloc_trim): what the thresholds above
// leave behind among blocks still in use. It walks and locks each arena in
// turn, so it is for the end of a burst, not for a request: after 200
// parallel 20 MB script answers on the thread-safe engine it gave back
// 11 MiB of the 12 the program still held above its start.
void GiveBackFreeMemory();

}  // namespace larkspire::platform
