#include "handler/builtin_icons.h"

#include <cstddef>

// Defined in the source the build generates from resources/*.gif.
namespace larkspire::handler::resources {
extern const unsigned char FOLDER_GIF[];
extern const std::size_t FOLDER_GIF_size;
extern const unsigned char GENERIC_GIF[];
extern const std::size_t GENERIC_GIF_size;
extern const unsigned char BACK_GIF[];
extern const std::size_t BACK_GIF_size;
extern const unsigned char BLANK_GIF[];
extern const std::size_t BLANK_GIF_size;
}  // namespace larkspire::handler::resources

namespace larkspire::handler {

namespace {

std::string_view bytes_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

std::string_view FOLDER_GIF() { return bytes_of(resources::FOLDER_GIF, resources::FOLDER_GIF_size); }
std::string_view GENERIC_GIF() {
  return bytes_of(resources::GENERIC_GIF, resources::GENERIC_GIF_size);
}
std::string_view BACK_GIF() { return bytes_of(resources::BACK_GIF, resources::BACK_GIF_size); }
std::string_view BLANK_GIF() { return bytes_of(resources::BLANK_GIF, resources::BLANK_GIF_size); }

std::string_view builtin_icon(std::string_view path) {
  if (path == kFolderIconPath) return FOLDER_GIF();
  if (path == kGenericIconPath) return GENERIC_GIF();
  if (path == kBackIconPath) return BACK_GIF();
  if (path == kBlankIconPath) return BLANK_GIF();
  return {};
}

}  // namespace larkspire::handler
