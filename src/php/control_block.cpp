#include "php/control_block.h"

#include "php/engine_binding.h"

namespace larkspire::php {

TPHPControlBlock* CurrentControlBlock() {
  sapi_globals_struct* globals = ThreadSapiGlobals(ThreadResourceTable());
  if (globals == nullptr) return nullptr;
  return static_cast<TPHPControlBlock*>(globals->server_context);
}

}  // namespace larkspire::php
