#include "handler/html_escape.h"

namespace larkspire::handler {

namespace {

template <typename Reference>
void append_escaped(std::string& out, std::string_view text, Reference reference_of) {
  for (char c : text) {
    if (const char* reference = reference_of(c)) {
      out += reference;
    } else {
      out += c;
    }
  }
}

const char* full_reference(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return nullptr;
  }
}

const char* attribute_reference(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '"': return "&quot;";
    default: return nullptr;
  }
}

}  // namespace

void append_html_escaped(std::string& out, std::string_view text) {
  append_escaped(out, text, full_reference);
}

void append_attribute_escaped(std::string& out, std::string_view text) {
  append_escaped(out, text, attribute_reference);
}

}  // namespace larkspire::handler
