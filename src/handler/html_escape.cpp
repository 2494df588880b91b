/*
 * Appends text to a string the caller owns, swapping markup characters for HTML references. Both
 * public functions run the same copying loop and differ only in the lookup they hand it, where a
 * null result means the character stays as it is.
 */
#include "handler/html_escape.h"

namespace larkspire::handler {

namespace {

template <typename Reference>
void AppendEscaped(std::string& out, std::string_view text, Reference reference_of) {
  std::size_t run = 0;  // start of the characters copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* reference = reference_of(text[i]);
    if (reference == nullptr) continue;
    // For "a<b" this copies "a", the reference follows, and "b" is left for the append after the
    // loop.
    out.append(text, run, i - run);
    out += reference;
    run = i + 1;
  }
  out.append(text, run, text.size() - run);
}

const char* FullReference(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return nullptr;
  }
}

const char* AttributeReference(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '"': return "&quot;";
    default: return nullptr;
  }
}

}  // namespace

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  AppendEscaped(out, text, FullReference);
}

void AppendAttributeEscaped(std::string& out, std::string_view text) {
  AppendEscaped(out, text, AttributeReference);
}

}  // namespace larkspire::handler
