/*
 * Maps four fixed URL paths to GIF images linked into the program as byte arrays. BuiltinIcon
 * picks the accessor for a path, and each accessor pairs an array with its size through BytesOf.
 * Nothing is copied, and the arrays have static storage, so the views stay valid while the program
 * runs.
 */
#include "handler/builtin_icons.h"

#include <cstddef>

// Defined in the source the build generates from resources/*.gif.
namespace larkspire::handler::resources {
// The bound is unknown here, so sizeof cannot give the length; each array needs its size constant.
extern const unsigned char kFolderGifBytes[];
extern const std::size_t kFolderGifSize;
extern const unsigned char kGenericGifBytes[];
extern const std::size_t kGenericGifSize;
extern const unsigned char kBackGifBytes[];
extern const std::size_t kBackGifSize;
extern const unsigned char kBlankGifBytes[];
extern const std::size_t kBlankGifSize;
}  // namespace larkspire::handler::resources

namespace larkspire::handler {

namespace {

std::string_view BytesOf(const unsigned char* data, std::size_t size) {
  // The explicit size matters because GIF data can hold zero bytes.
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

std::string_view FolderGif() {
  return BytesOf(resources::kFolderGifBytes, resources::kFolderGifSize);
}
std::string_view GenericGif() {
  return BytesOf(resources::kGenericGifBytes, resources::kGenericGifSize);
}
std::string_view BackGif() { return BytesOf(resources::kBackGifBytes, resources::kBackGifSize); }
std::string_view BlankGif() { return BytesOf(resources::kBlankGifBytes, resources::kBlankGifSize); }

std::string_view BuiltinIcon(std::string_view path) {
  if (path == kFolderIconPath) return FolderGif();
  if (path == kGenericIconPath) return GenericGif();
  if (path == kBackIconPath) return BackGif();
  if (path == kBlankIconPath) return BlankGif();
  // An icon of size 0 would look the same as this.
  return {};
}

}  // namespace larkspire::handler
