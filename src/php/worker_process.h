#pragma once
// A worker process: forked from the zygote with the engine started, it
// accepts the connections of its site on the listening sockets the program
// bound, and serves each itself: reads the request, answers it from the
// site (a script on its own engine, one at a time) and writes the answer.
// What would wait on the client goes back to the program, whose event loop
// holds such connections without a thread: a head that has not come whole
// at once, the rest of an answer the socket did not take, a lingering
// close. It also takes the scripts the program's own listener read (when
// every worker was held up) from the site's queue, and serves them alike.

#include <vector>

#include "php/worker_board.h"
#include "platform/field_record.h"
#include "platform/unique_fd.h"

namespace larkspire::php {

class Gateway;

// The worker's life. `site` is the site record (php/served_site.h) with its
// descriptors `fds` (the listening sockets, then the workers' end of the
// site's queue, then the program's standard error, which becomes the
// worker's); `keeper_out` and `keeper_in` are the two ends of the
// worker's keeper socket, whose in end the program holds too: while a
// script runs, a copy of its connection waits in it, so that the program
// can answer 502 when the worker dies before the answer has begun.
// SIGTERM asks a running script to stop through the engine's own time-out,
// and ends an idle worker at once. The worker ends once its site is no
// longer served (the listening sockets shut down, the queue closed), when
// a limit is reached (WorkerBoard::Limits), or on SIGTERM.
[[noreturn]] void RunWorker(const platform::FieldRecord& site, std::vector<platform::UniqueFd> fds,
                            platform::UniqueFd keeper_out, platform::UniqueFd keeper_in,
                            Gateway& gateway, WorkerBoard& board);

}  // namespace larkspire::php
