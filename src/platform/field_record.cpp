/*
 * Keeps named fields in one byte string and finds them through an index of offsets. Add writes the
 * bytes and the index entry together, while FromBytes takes over finished bytes and has Index
 * rebuild the entries. Find and All scan the index in order and return views into bytes_, so those
 * views last only until the record changes or goes.
 */
#include "platform/field_record.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace larkspire::platform {

namespace {

void AppendLength(std::string& bytes, std::size_t length) {
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("Field too long for a record");
  }
  const auto value = static_cast<std::uint32_t>(length);
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Takes one length-prefixed piece at `at`: its offset and size, `at` moved
// past it; none when the bytes end first.
std::optional<std::pair<std::size_t, std::size_t>> TakePiece(const std::string& bytes,
                                                             std::size_t& at) {
  std::uint32_t length = 0;
  // Relies on `at` never exceeding the size, so the subtraction cannot wrap. The length read below
  // is likewise compared with what is left, not added to `at` first, so a huge one cannot
  // overflow.
  if (bytes.size() - at < sizeof length) return std::nullopt;
  std::memcpy(&length, bytes.data() + at, sizeof length);
  at += sizeof length;
  if (bytes.size() - at < length) return std::nullopt;
  const std::size_t piece_at = at;
  at += length;
  return std::pair{piece_at, std::size_t{length}};
}

}  // namespace

void FieldRecord::Add(std::string_view name, std::string_view value) {
  AppendLength(bytes_, name.size());
  // Taken after the length prefix, so it points at the text itself. In an empty record, Add("id",
  // "7") puts the name at 4, the second length at 6 and the value at 10.
  const std::size_t name_at = bytes_.size();
  bytes_.append(name);
  AppendLength(bytes_, value.size());
  const std::size_t value_at = bytes_.size();
  bytes_.append(value);
  fields_.push_back({name_at, name.size(), value_at, value.size()});
}

std::string_view FieldRecord::NameOf(const Field& field) const {
  return std::string_view(bytes_).substr(field.name_at, field.name_size);
}

std::string_view FieldRecord::ValueOf(const Field& field) const {
  return std::string_view(bytes_).substr(field.value_at, field.value_size);
}

void FieldRecord::AddNumber(std::string_view name, std::int64_t value) {
  Add(name, std::to_string(value));
}

std::optional<std::string_view> FieldRecord::Find(std::string_view name) const {
  for (const Field& field : fields_) {
    if (NameOf(field) == name) return ValueOf(field);
  }
  return std::nullopt;
}

std::string FieldRecord::Text(std::string_view name, std::string_view fallback) const {
  return std::string(Find(name).value_or(fallback));
}

std::int64_t FieldRecord::Number(std::string_view name, std::int64_t fallback) const {
  const auto text = Find(name);
  if (!text) return fallback;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be a number in range: "12x", "+5" and an empty text all give the fallback.
  if (error != std::errc() || end != text->data() + text->size()) return fallback;
  return value;
}

std::vector<std::string_view> FieldRecord::All(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Field& field : fields_) {
    if (NameOf(field) == name) values.push_back(ValueOf(field));
  }
  return values;
}

FieldRecord FieldRecord::FromBytes(std::string bytes) {
  FieldRecord record;
  record.bytes_ = std::move(bytes);
  record.Index();
  return record;
}

void FieldRecord::Index() {
  fields_.clear();
  std::size_t at = 0;
  // Each field takes at least 8 bytes for its two lengths, so the loop ends; empty bytes make a
  // record without fields.
  while (at < bytes_.size()) {
    const auto name = TakePiece(bytes_, at);
    const auto value = name ? TakePiece(bytes_, at) : std::nullopt;
    if (!value) throw std::runtime_error("Malformed record");
    fields_.push_back({name->first, name->second, value->first, value->second});
  }
}

}  // namespace larkspire::platform
