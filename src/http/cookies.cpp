/*
 * Turns Set-Cookie text into a name, a value and an ordered attribute list, and writes that shape
 * back. Parsing hands over the parts between semicolons one at a time; the first becomes the
 * cookie's own pair even when it is empty, and later empty parts, as after a trailing semicolon,
 * are dropped.
 */
#include "http/cookies.h"

#include "platform/text.h"

namespace larkspire::http {

namespace {

// Calls `each` with every ";"-separated part of `text`, blanks trimmed.
template <typename Each>
void for_each_part(std::string_view text, Each each) {
  while (true) {
    auto semicolon = text.find(';');
    each(platform::trim_blanks(text.substr(0, semicolon)));
    if (semicolon == std::string_view::npos) return;
    text.remove_prefix(semicolon + 1);
  }
}

}  // namespace

TIdCookie TIdCookie::FromSetCookieText(std::string_view text) {
  TIdCookie cookie;
  bool first = true;
  for_each_part(text, [&](std::string_view part) {
    // Only the first "=" splits a part, so "id=a=b" gives the name "id" and the value "a=b".
    auto equals = part.find('=');
    std::string_view name = platform::trim_blanks(part.substr(0, equals));
    std::string_view value =
        equals == std::string_view::npos ? std::string_view()
                                         : platform::trim_blanks(part.substr(equals + 1));
    if (first) {
      cookie.Name = name;
      cookie.Value = value;
      first = false;
    } else if (!part.empty()) {
      cookie.Attributes.push_back({std::string(name), std::string(value),
                                   equals != std::string_view::npos});
    }
  });
  return cookie;
}

std::string TIdCookie::Attribute(std::string_view name) const {
  for (const auto& attribute : Attributes) {
    if (platform::iequals(attribute.Name, name)) return attribute.Value;
  }
  return {};
}

std::string TIdCookie::SetCookieText() const {
  std::string text = Name + "=" + Value;
  for (const auto& attribute : Attributes) {
    text += "; ";
    text += attribute.Name;
    // HasValue keeps "Secure" apart from "Path=", whose values are both empty, so each is written
    // back in its own form.
    if (attribute.HasValue) text += "=" + attribute.Value;
  }
  return text;
}

void TIdCookies::AddServerCookie(std::string_view set_cookie_text) {
  cookies_.push_back(TIdCookie::FromSetCookieText(set_cookie_text));
}

}  // namespace larkspire::http
