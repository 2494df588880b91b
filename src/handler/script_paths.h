#pragma once
// Finding the PHP script that answers a URL which names no file itself: a
// script followed by extra path, or a site's front controller.

#include <optional>
#include <string>
#include <string_view>

#include "handler/script_runner.h"

namespace larkspire::handler {

// The extension of the path's last segment (from its last ".") is ".php",
// with A to Z lowered.
bool IsPhp(std::string_view file_path);
// The path up to and including its first ".php" (any case, anywhere); the
// whole path when it has none.
std::string_view PhpPrefix(std::string_view path);

// A script and the URL it is run for.
struct ScriptMatch {
  std::string file_path;  // full path of the script
  std::string document;   // PHP_SELF
  ScriptUrl url;
};

// The script of a URL with extra path after it: the first prefix of
// `url_path`, from the left, that ends in a segment with the ".php"
// extension and names an existing regular file under `document_root`; the rest
// of the path is its PATH_INFO. `url_path` is the request path as mapped
// and confined to the root (the expanded path less the root), so every
// prefix of it lies inside the root too. None when no prefix qualifies.
std::optional<ScriptMatch> FindScriptPrefix(const std::string& document_root,
                                            std::string_view url_path);

// The front controller a site's `fallback` value names: a path under the
// root ("/" in front optional, no ".." segment) of an existing regular
// file with the ".php" extension. None when it names no such file.
std::optional<ScriptMatch> FindFallbackScript(const std::string& document_root,
                                              std::string_view fallback);

}  // namespace larkspire::handler
