#include "php/setting_check.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include "php/engine.h"
#include "php/engine_binding.h"
#include "php/persistent_string.h"
#include "platform/error_output.h"
#include "platform/text.h"

namespace larkspire::php {
namespace {

using ErrorHook = void (*)(int type, zend_string* file, std::uint32_t line, zend_string* message);

// Where the engine's messages go while a check runs on this thread.
thread_local std::vector<std::string>* messages_heard = nullptr;
// The engine's own error hook, for a message of another thread meanwhile.
std::atomic<ErrorHook> engine_error_hook{nullptr};

// A warning or an error is a refusal; a notice or a deprecation is not.
constexpr int kRefusingTypes = E_ERROR | E_WARNING | E_CORE_ERROR | E_CORE_WARNING |
                               E_COMPILE_ERROR | E_COMPILE_WARNING | E_USER_ERROR | E_USER_WARNING |
                               E_RECOVERABLE_ERROR;

void Hear(int type, zend_string* file, const std::uint32_t line, zend_string* message) noexcept {
  if (messages_heard == nullptr) {
    if (const ErrorHook hook = engine_error_hook.load()) hook(type, file, line, message);
    return;
  }
  if ((type & kRefusingTypes) == 0 || message == nullptr) return;
  try {
    std::string text = platform::SingleLine(std::string_view(ZSTR_VAL(message), ZSTR_LEN(message)));
    // The parser's place in a file that is none.
    const std::size_t place = text.find(" in Unknown on line ");
    if (place != std::string::npos) text.erase(place);
    messages_heard->push_back(std::move(text));
  } catch (...) {
    // No memory for it: the refusal goes without PHP's words.
  }
}

// Takes the engine's messages instead of its error hook while it lives.
class MessagesHeard {
 public:
  MessagesHeard() : hook_(*EntryPoints().zend_error_cb) {
    engine_error_hook = hook_;
    *EntryPoints().zend_error_cb = Hear;
    messages_heard = &messages_;
  }
  ~MessagesHeard() {
    messages_heard = nullptr;
    *EntryPoints().zend_error_cb = hook_;
  }
  MessagesHeard(const MessagesHeard&) = delete;
  MessagesHeard& operator=(const MessagesHeard&) = delete;

  // The messages heard since the last call; forgets them.
  std::vector<std::string> Take() { return std::exchange(messages_, {}); }
  bool Any() const { return !messages_.empty(); }

 private:
  const ErrorHook hook_;
  std::vector<std::string> messages_;
};

// The value the engine's INI parser makes of one "name=value" line; none
// when it cannot read it.
struct Parsed {
  bool read = false;
  std::optional<std::string> value;
};

void KeepValue(zval* name, zval* value, zval*, int callback_type, void* parsed) noexcept {
  if (callback_type != ZEND_INI_PARSER_ENTRY || name == nullptr || value == nullptr ||
      Z_TYPE_P(value) != IS_STRING) {
    return;
  }
  try {
    static_cast<Parsed*>(parsed)->value.emplace(Z_STRVAL_P(value), Z_STRLEN_P(value));
  } catch (...) {
    // No memory: read as nothing.
  }
}

Parsed Parse(std::string line) {
  Parsed parsed;
  line += '\n';
  parsed.read = EntryPoints().zend_parse_ini_string(line.data(), false, ZEND_INI_SCANNER_NORMAL,
                                                    KeepValue, &parsed) == SUCCESS;
  return parsed;
}

bool IsConstant(std::string_view word) {
  return EntryPoints().zend_get_constant_str(word.data(), word.size()) != nullptr;
}

bool IsWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool IsWordChar(char c) { return IsWordStart(c) || (c >= '0' && c <= '9'); }

// The scanner's words of their own, which are no constants.
bool IsKeyword(std::string_view word) {
  for (const char* keyword : {"true", "on", "yes", "false", "off", "no", "none", "null"}) {
    if (platform::EqualsIgnoringCase(word, keyword)) return true;
  }
  return false;
}

// Sets `name` to `value` as a request's setting is set, and says whether
// the engine took it; the setting is put back.
bool TakesRequestSetting(const std::string& name, const std::string& value,
                         const MessagesHeard& heard) {
  const EngineEntryPoints& e = EntryPoints();
  zend_string* key = PersistentString(name);
  if (key == nullptr) return true;
  const zend_result set = e.zend_alter_ini_entry_chars(key, value.data(), value.size(),
                                                       ZEND_INI_PERDIR, ZEND_INI_STAGE_ACTIVATE);
  std::free(key);
  e.zend_ini_deactivate();
  return set == SUCCESS && !heard.Any();
}

}  // namespace

ConstantWords UnknownConstants(std::string_view value, bool (*known)(std::string_view word)) {
  ConstantWords words;
  std::size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (c == '"' || c == '\'') {
      // A quoted string: no constant in it.
      const std::size_t end = value.find(c, i + 1);
      i = end == std::string_view::npos ? value.size() : end + 1;
      continue;
    }
    if (std::string_view("&|^~!()").find(c) != std::string_view::npos) {
      words.expression = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    // A run of other characters: a word only when it is one whole.
    std::size_t end = i;
    while (end < value.size() &&
           std::string_view(" \t\"'&|^~!()").find(value[end]) == std::string_view::npos) {
      ++end;
    }
    const std::string_view run = value.substr(i, end - i);
    bool word = IsWordStart(run.front());
    for (char r : run) word = word && IsWordChar(r);
    if (word && !IsKeyword(run) && !known(run)) words.unknown.emplace_back(run);
    i = end;
  }
  return words;
}

std::vector<SettingRefusal> CheckSettings(std::string_view lines,
                                          const std::unordered_map<std::string, int>& modes) {
  std::vector<SettingRefusal> refusals;
  if (EntryPoints().zend_error_cb == nullptr || !Engine::Process().Active()) return refusals;
  MessagesHeard heard;
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string name(platform::TrimBlanks(line.substr(0, equals)));
    const std::string value(platform::TrimBlanks(line.substr(equals + 1)));
    const auto mode = modes.find(name);
    if (mode == modes.end()) continue;
    // The reason: `what`, then PHP's first message, if it gave one.
    auto refuse = [&](const std::string& what) {
      std::vector<std::string> messages = heard.Take();
      std::string reason = what;
      if (!messages.empty())
        reason = what.empty() ? messages.front() : what + ": " + messages.front();
      refusals.push_back({name, value, std::move(reason), std::move(messages)});
    };
    const Parsed parsed = Parse(name + "=" + value);
    if (!parsed.read || !parsed.value) {
      refuse("PHP cannot read the value");
      continue;
    }
    const ConstantWords words = UnknownConstants(value, IsConstant);
    if (!words.unknown.empty() && (words.expression || name == "error_reporting")) {
      heard.Take();
      refuse(words.unknown.front() + " is no PHP constant");
      continue;
    }
    if ((mode->second & (ZEND_INI_USER | ZEND_INI_PERDIR)) == 0) continue;
    if (TakesRequestSetting(name, *parsed.value, heard)) continue;
    if (heard.Any()) {
      refuse("");
    } else {
      refuse("PHP does not take the value");
    }
  }
  return refusals;
}

}  // namespace larkspire::php
