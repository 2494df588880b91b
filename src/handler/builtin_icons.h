#pragma once
// The four icons of the listing page, built into the program.

#include <string_view>

namespace larkspire::handler {

inline constexpr std::string_view kFolderIconPath = "/larkspire_icons/folder.gif";
inline constexpr std::string_view kGenericIconPath = "/larkspire_icons/generic.gif";
inline constexpr std::string_view kBackIconPath = "/larkspire_icons/back.gif";
inline constexpr std::string_view kBlankIconPath = "/larkspire_icons/blank.gif";

// The GIF bytes of each icon.
std::string_view FolderGif();
std::string_view GenericGif();
std::string_view BackGif();
std::string_view BlankGif();

// The icon served at `path` (compared byte for byte), or empty when
// `path` is not one of the four.
std::string_view BuiltinIcon(std::string_view path);

}  // namespace larkspire::handler
