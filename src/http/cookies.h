#pragma once
// Cookies a response sets, parsed from and written back as Set-Cookie text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::http {

struct TIdCookieAttribute {
  std::string Name;   // as written, e.g. "Path", "HttpOnly"
  std::string Value;  // empty for flags such as Secure
  bool HasValue = false;
};

class TIdCookie {
 public:
  // Parses the text of a Set-Cookie header (without "Set-Cookie: "):
  // the first ";"-separated part gives name and value, the others the
  // attributes, kept in their order.
  static TIdCookie FromSetCookieText(std::string_view text);

  std::string Name;
  std::string Value;
  std::vector<TIdCookieAttribute> Attributes;

  // The attribute's value (first match, without regard to case), or empty.
  std::string Attribute(std::string_view name) const;
  // The header value that sets this cookie again, every attribute kept.
  std::string SetCookieText() const;
};

class TIdCookies {
 public:
  void AddServerCookie(std::string_view set_cookie_text);
  std::size_t Count() const { return cookies_.size(); }
  const TIdCookie& operator[](std::size_t index) const { return cookies_[index]; }
  const std::vector<TIdCookie>& Items() const { return cookies_; }

 private:
  std::vector<TIdCookie> cookies_;
};

}  // namespace larkspire::http
