#pragma once
// A worker process: forked from the zygote with the engine started, it
// runs one script at a time for the requests the program hands it, writes
// each answer to the client itself and reports what the request log needs.

#include "php/zygote.h"
#include "platform/unique_fd.h"

namespace larkspire::php {

class Gateway;

// The worker's life, on the socket to the program: each message is a
// script job (php/script_job.h); each answer a record with "status" (the
// status sent), "written" (1 when the whole answer went out) and "retire"
// (1 when the worker ends after it: a limit the job carried reached, or
// SIGTERM). SIGTERM asks a running script to stop through the engine's own
// time-out, and ends an idle worker at once. Ends the process when the
// program closes its end.
[[noreturn]] void RunWorker(platform::UniqueFd socket, Gateway& gateway);

}  // namespace larkspire::php
