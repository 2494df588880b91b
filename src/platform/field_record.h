#pragma once
// A small record of named fields, written to bytes and read back: what one
// process hands another over a socket. A reader takes the fields it knows
// and passes over the rest, so either side may add fields.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::platform {

class FieldRecord {
 public:
  FieldRecord() = default;

  // Appends a field; a name may repeat (a list, in order).
  void Add(std::string_view name, std::string_view value);
  void AddNumber(std::string_view name, std::int64_t value);

  // The first field of that name; none when absent.
  std::optional<std::string_view> Find(std::string_view name) const;
  // The first field's text, or `fallback`.
  std::string Text(std::string_view name, std::string_view fallback = {}) const;
  // The first field's decimal number, or `fallback` when absent or not a
  // number.
  std::int64_t Number(std::string_view name, std::int64_t fallback = 0) const;
  // Every field of that name, in order.
  std::vector<std::string_view> All(std::string_view name) const;

  // The bytes: each field as its name's length, the name, its value's
  // length and the value (lengths as 32-bit numbers in this machine's
  // order: both ends run on one machine).
  const std::string& Bytes() const { return bytes_; }
  // Reads `bytes` written by Bytes. Throws "Malformed record" when they
  // do not read as one.
  static FieldRecord FromBytes(std::string bytes);

 private:
  void Index();

  std::string bytes_;
  // Where each field's name and value lie in bytes_ (offsets, so that a
  // copy or a move of the record stays valid).
  struct Field {
    std::size_t name_at, name_size, value_at, value_size;
  };
  std::string_view NameOf(const Field& field) const;
  std::string_view ValueOf(const Field& field) const;

  std::vector<Field> fields_;
};

}  // namespace larkspire::platform
