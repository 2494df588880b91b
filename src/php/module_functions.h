#pragma once
// The functions the gateway's module adds to the language: the request's
// and the answer's headers, as other servers' modules offer them.

#include "php/engine_api.h"

namespace larkspire::php {

// getallheaders() and its alias apache_request_headers(): the request's
// header lines by name as sent (the first line's spelling), the values of
// lines of one name joined ("; " for Cookie, ", " for any other).
// apache_response_headers(): the header lines the script has set so far,
// by name. The table ends with an empty entry.
extern const zend_function_entry kModuleFunctions[];

}  // namespace larkspire::php
