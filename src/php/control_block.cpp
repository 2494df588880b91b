/*
 * Finds the calling thread's control block through the server_context of its SAPI globals; null
 * when either is missing.
 */
#include "php/control_block.h"

#include "php/engine.h"
#include "php/engine_api.h"

namespace larkspire::php {

TPHPControlBlock* CurrentControlBlock() {
  sapi_globals_struct* globals = PhpEngine::Process().ThreadSapiGlobals();
  if (globals == nullptr) return nullptr;
  return static_cast<TPHPControlBlock*>(globals->server_context);
}

}  // namespace larkspire::php
