#pragma once
// Linguistic ordering of names: an ICU collator of tertiary strength.

#include <memory>
#include <string>
#include <string_view>

struct UCollator;

namespace larkspire::platform {

class Collator {
 public:
  // `icu_locale` such as "de_DE" or "en_US"; empty for the root collation.
  explicit Collator(const std::string& icu_locale);
  ~Collator();
  Collator(const Collator&) = delete;
  Collator& operator=(const Collator&) = delete;

  // A key whose byte order (as std::string compares) is the collation order
  // of the names. 8-bit names are read as UTF-8; bytes that are not part of
  // a well-formed sequence count as Latin-1 characters. Safe to call from
  // several threads at once.
  std::string SortKey(std::string_view name) const;
  // The same key appended to `out`; `scratch` is working room the caller
  // may reuse from one name to the next, so that many keys cost no
  // allocation each.
  void AppendSortKey(std::string_view name, std::string& out, std::u16string& scratch) const;

  // The ICU locale of the user's collation: the first of LC_ALL, LC_COLLATE
  // and LANG that is set, without its codeset and modifier; empty (root)
  // when none is set or it names the C or POSIX locale.
  static std::string UserLocaleId();
  // The collator of UserLocaleId(), made once for the whole process.
  static const Collator& User();

 private:
  struct Close {
    void operator()(UCollator* collator) const;
  };
  std::unique_ptr<UCollator, Close> collator_;
};

}  // namespace larkspire::platform
