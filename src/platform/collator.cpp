/*
 * Turns UTF-8 names into ICU sort keys, byte strings whose plain byte order is the collation order
 * of the names. A name is first converted to UTF-16 in a scratch buffer, then its key is written
 * at the end of the caller's string. The shared collator takes its locale from the environment.
 */
#include "platform/collator.h"

#include <unicode/ucol.h>
#include <unicode/utf16.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/utf8.h"

namespace larkspire::platform {

namespace {

// Code points from 0x10000 up become a surrogate pair: U+1F600 gives D83D DE00.
void ToUtf16(std::string_view name, std::u16string& text) {
  text.clear();
  ForEachCharacter(name, [&](char32_t code_point) {
    if (code_point < 0x10000) {
      text.push_back(static_cast<char16_t>(code_point));
    } else {
      text.push_back(static_cast<char16_t>(U16_LEAD(code_point)));
      text.push_back(static_cast<char16_t>(U16_TRAIL(code_point)));
    }
  });
}

}  // namespace

void Collator::Close::operator()(UCollator* collator) const { ucol_close(collator); }

Collator::Collator(const std::string& icu_locale) {
  UErrorCode status = U_ZERO_ERROR;
  collator_.reset(ucol_open(icu_locale.c_str(), &status));
  if (U_FAILURE(status) || !collator_) {
    // A locale ICU cannot open falls back to the root collation.
    status = U_ZERO_ERROR;
    // The status had to be cleared first: ICU calls return at once when handed a failure code.
    collator_.reset(ucol_open("", &status));
  }
  if (U_FAILURE(status) || !collator_) {
    throw std::runtime_error(std::string("Cannot open the collation: ") + u_errorName(status));
  }
  // Accents and case count as differences, after the base letters.
  ucol_setStrength(collator_.get(), UCOL_TERTIARY);
}

Collator::~Collator() = default;

std::string Collator::SortKey(std::string_view name) const {
  std::string key;
  std::u16string scratch;
  AppendSortKey(name, key, scratch);
  return key;
}

void Collator::AppendSortKey(std::string_view name, std::string& out,
                             std::u16string& scratch) const {
  ToUtf16(name, scratch);
  const std::size_t start = out.size();
  // Room for a typical key; ICU says how much it needs when that is short.
  std::size_t room = scratch.size() * 4 + 16;
  for (;;) {
    out.resize(start + room);
    // ICU returns the full key size, its final zero included, even when the room is too small.
    // Five UTF-16 units get 36 bytes; if 50 are needed, the second round has room for them and
    // keeps 49.
    int32_t needed =
        ucol_getSortKey(collator_.get(), reinterpret_cast<const UChar*>(scratch.data()),
                        static_cast<int32_t>(scratch.size()),
                        reinterpret_cast<uint8_t*>(out.data() + start), static_cast<int32_t>(room));
    // No key was made: `out` gets back its former length.
    if (needed <= 0) {
      out.resize(start);
      return;
    }
    if (static_cast<std::size_t>(needed) <= room) {
      out.resize(start + static_cast<std::size_t>(needed) - 1);  // without the terminating zero
      return;
    }
    room = static_cast<std::size_t>(needed);
  }
}

std::string Collator::UserLocaleId() {
  std::string value;
  for (const char* variable : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* text = std::getenv(variable);
    if (text != nullptr && *text != '\0') {
      value = text;
      break;
    }
  }
  // "de_DE.UTF-8" becomes "de_DE", and "C.UTF-8" becomes "C", caught below.
  value = value.substr(0, value.find_first_of(".@"));
  if (value == "C" || value == "POSIX") return {};
  return value;
}

const Collator& Collator::User() {
  // Built once, on the first call, even with several threads; later changes to the environment
  // have no effect.
  static const Collator kUser(UserLocaleId());
  return kUser;
}

}  // namespace larkspire::platform
