#pragma once
// The PHP engine's own declarations (records, callback signatures, entry
// point types). Included by the php folder's sources only.

#include <SAPI.h>
#include <ext/standard/info.h>
#include <php.h>
#include <php_ini.h>
#include <php_main.h>
#include <php_variables.h>
#include <zend_build.h>
#include <zend_execute.h>
#include <zend_extensions.h>
#include <zend_ini_scanner.h>
#include <zend_modules.h>
#include <zend_stream.h>
