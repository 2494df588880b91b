/*
 * Reads the calling thread's script record from the engine's server_context, which must hold null
 * or a ScriptRequest.
 */
#include "php/script_request.h"

#include "php/engine.h"
#include "php/engine_api.h"

namespace larkspire::php {

ScriptRequest* CurrentScriptRequest() {
  sapi_globals_struct* globals = Engine::Process().ThreadSapiGlobals();
  if (globals == nullptr) return nullptr;
  return static_cast<ScriptRequest*>(globals->server_context);
}

}  // namespace larkspire::php
