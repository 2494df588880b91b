#include "php/module_functions.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "php/engine.h"
#include "php/engine_binding.h"
#include "php/script_request.h"
#include "platform/text.h"

namespace larkspire::php {
namespace {

using NamedValues = std::vector<std::pair<std::string, std::string>>;

// The request's lines by name, in the order the names first appear.
NamedValues RequestHeaders(const http::HeaderLines& headers) {
  NamedValues named;
  for (const std::string& line : headers.Lines()) {
    const std::string_view name = http::HeaderLines::NameOf(line);
    bool seen = false;
    for (const auto& entry : named) {
      if (platform::EqualsIgnoringCase(entry.first, name)) seen = true;
    }
    if (!seen) named.emplace_back(std::string(name), headers.Joined(name));
  }
  return named;
}

// The lines the engine holds for the answer so far, split at their colon.
NamedValues ResponseHeaders(const sapi_globals_struct& globals) {
  NamedValues named;
  for (const zend_llist_element* element = globals.sapi_headers.headers.head; element != nullptr;
       element = element->next) {
    const auto* header = reinterpret_cast<const sapi_header_struct*>(element->data);
    if (header->header == nullptr) continue;
    const std::string_view line(header->header, header->header_len);
    if (!http::HeaderLines::IsWritable(line)) continue;
    named.emplace_back(std::string(http::HeaderLines::NameOf(line)),
                       std::string(http::HeaderLines::ValueOf(line)));
  }
  return named;
}

// The array a function returns. Names that read as numbers become integer
// keys, as the engine makes them for any array.
void ReturnArray(zval* return_value, const NamedValues& named) {
  const EngineEntryPoints& e = EntryPoints();
  ZVAL_ARR(return_value, e.zend_new_array_0());
  for (const auto& [name, value] : named) {
    e.add_assoc_stringl_ex(return_value, name.data(), name.size(), value.data(), value.size());
  }
}

// Takes no argument: false (after the engine's ArgumentCountError) when
// given one.
bool NoArguments(zend_execute_data* execute_data) {
  if (ZEND_NUM_ARGS() == 0) return true;
  EntryPoints().zend_wrong_parameters_none_error();
  return false;
}

void GetAllHeaders(zend_execute_data* execute_data, zval* return_value) noexcept {
  try {
    if (!NoArguments(execute_data)) return;
    const ScriptRequest* block = CurrentScriptRequest();
    ReturnArray(return_value, block != nullptr && block->request != nullptr
                                  ? RequestHeaders(block->request->headers)
                                  : NamedValues());
  } catch (...) {
    // No memory for the copies: the function returns null.
  }
}

void ApacheResponseHeaders(zend_execute_data* execute_data, zval* return_value) noexcept {
  try {
    if (!NoArguments(execute_data)) return;
    const sapi_globals_struct* globals = Engine::Process().ThreadSapiGlobals();
    ReturnArray(return_value, globals != nullptr ? ResponseHeaders(*globals) : NamedValues());
  } catch (...) {
    // As above.
  }
}

// No arguments; an array.
ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(kReturnsArray, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

}  // namespace

const zend_function_entry kModuleFunctions[] = {
    ZEND_RAW_FENTRY("getallheaders", GetAllHeaders, kReturnsArray, 0)
        ZEND_RAW_FENTRY("apache_request_headers", GetAllHeaders, kReturnsArray, 0) ZEND_RAW_FENTRY(
            "apache_response_headers", ApacheResponseHeaders, kReturnsArray, 0) ZEND_FE_END,
};

}  // namespace larkspire::php
