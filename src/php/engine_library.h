#pragma once
// Loading the engine library, process-wide (no engine headers needed here).

#include <string>

namespace larkspire::php {

// True once a load has succeeded; the library is never unloaded.
bool EngineLibraryLoaded();
// Loads the library by file name alone, through the loader's standard
// search, when none is loaded yet, then looks every entry point up (a name
// the library lacks leaves its pointer unset). False when the load fails.
bool LoadEngineLibrary(const std::string& file_name);

}  // namespace larkspire::php
