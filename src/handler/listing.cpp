/*
 * Builds the HTML page for a folder: the entries are read and sorted first, then measured, then
 * written as preformatted lines whose columns are lined up with spaces. Names come from the file
 * system, so each is percent-encoded for its link and HTML-escaped for display. The helpers append
 * to one growing string, which saves a temporary for most pieces.
 */
#include "handler/listing.h"

#include <algorithm>
#include <vector>

#include "handler/builtin_icons.h"
#include "handler/document_root.h"
#include "handler/encode_url_path.h"
#include "handler/format_size.h"
#include "handler/html_escape.h"
#include "handler/read_folder.h"
#include "platform/utf8.h"

namespace larkspire::handler {

namespace {

constexpr std::size_t kMinimumNameWidth = 20;
constexpr std::string_view kLineEnd = "\r\n";

// Writes `value` in decimal, padded with zeros to at least `width` digits; a longer number is not
// cut, and a negative one is written as 0. The digits are collected last first and then emitted
// backwards: 7 with width 2 collects "7", pads one zero and gives "07".
void AppendDigits(std::string& out, int value, int width) {
  char digits[12];
  int count = 0;
  unsigned rest = value < 0 ? 0u : static_cast<unsigned>(value);
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0 && count < 11);
  for (int pad = count; pad < width; ++pad) out += '0';
  while (count > 0) out += digits[--count];
}

void AppendSpaces(std::string& out, std::size_t count) { out.append(count, ' '); }

// The modification time as the listing shows it.
void AppendListingTime(std::string& text, const platform::LocalFileTime& time,
                       const platform::LocaleInfo& locale) {
  AppendDigits(text, time.day, 2);
  text += '-';
  // Keeps the table index within 0 to 11 even when the month field is 0 or otherwise out of range.
  int month = std::clamp(time.month, 1, 12);
  text += locale.short_month_names[static_cast<std::size_t>(month - 1)];
  text += '-';
  AppendDigits(text, time.year, 4);
  text += ' ';
  AppendDigits(text, time.hour, 2);
  text += locale.time_separator;
  AppendDigits(text, time.minute, 2);
  text += locale.time_separator;
  AppendDigits(text, time.second, 2);
}

// `name_width` must not exceed `column_width`: the padding is an unsigned difference and would
// wrap to a huge count. ListingPage ensures this by taking the maximum over the whole list.
void AppendEntry(std::string& out, const ListingEntry& item, std::size_t name_width,
                 std::size_t column_width, const platform::LocaleInfo& locale) {
  bool folder = item.IsFolder();
  out += "<img src=\"";
  out += folder ? kFolderIconPath : kGenericIconPath;
  out += "\" alt=\"\"> <a href=\"";
  // A ":" in the name would make the link's start read as a scheme
  // ("javascript:..."); "./" keeps it a relative path.
  if (item.name.find(':') != std::string::npos) out += "./";
  // Percent-encoding leaves only & and " for the attribute to escape.
  auto needs_reference = [](char c) { return c == '&' || c == '"'; };
  // Without either character the encoded name can go straight into the page; otherwise it needs a
  // temporary string for the second escaping. A name such as "a&b" becomes "a&amp;b" in the link.
  if (std::none_of(item.name.begin(), item.name.end(), needs_reference)) {
    AppendEncodedUrlPath(out, item.name);
  } else {
    AppendAttributeEscaped(out, EncodeUrlPath(item.name));
  }
  out += "\">";
  AppendHtmlEscaped(out, item.name);
  out += "</a>";
  AppendSpaces(out, column_width - name_width);
  out += "  ";
  AppendListingTime(out, item.modified, locale);
  out += "  ";
  if (folder) {
    out += '-';
  } else {
    out += FormatSize(item.size, locale);
  }
  out += kLineEnd;
}

}  // namespace

std::string FormatListingTime(const platform::LocalFileTime& time,
                              const platform::LocaleInfo& locale) {
  std::string text;
  text.reserve(24);
  AppendListingTime(text, time, locale);
  return text;
}

std::string ListingPage(const std::vector<ListingEntry>& list, std::string_view path,
                        bool below_root, const platform::LocaleInfo& locale) {
  // Widths count characters, so that accented UTF-8 names line up.
  std::vector<std::size_t> widths;
  widths.reserve(list.size());
  std::size_t column_width = kMinimumNameWidth;
  std::size_t name_bytes = 0;
  for (const auto& item : list) {
    // Kept parallel to `list`, so that index i below finds the width of the same entry.
    widths.push_back(platform::CharacterCount(item.name));
    column_width = std::max(column_width, widths.back());
    name_bytes += item.name.size();
  }

  std::string page;
  // Only a reservation, so a low estimate costs a reallocation and nothing else. The path is
  // written twice, and its longest reference, "&quot;", takes 6 bytes.
  page.reserve(512 + 2 * 6 * path.size() + list.size() * (150 + column_width) + 5 * name_bytes);
  page += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\r\n";
  page += "<html>\r\n";
  page += "<head><title>Index of ";
  AppendHtmlEscaped(page, path);
  page += "</title></head>\r\n";
  page += "<body>\r\n";
  page += "<h1>Index of ";
  AppendHtmlEscaped(page, path);
  page += "</h1>\r\n";
  page += "<pre>\r\n";
  page += "<img src=\"";
  page += kBlankIconPath;
  page += "\" alt=\"\"> Name";
  // The heading "Name" fills 4 characters of the column, which is never narrower than
  // kMinimumNameWidth, so the difference cannot wrap.
  AppendSpaces(page, column_width - 4);
  page += "  Last modified         Size\r\n";
  page += "<hr>";
  if (below_root) {
    page += "<img src=\"";
    page += kBackIconPath;
    page += "\" alt=\"\"> <a href=\"../\">Parent Directory</a>\r\n";
  }
  // Two passes put folders ahead of files while each group keeps the order the list came in.
  for (bool folders : {true, false}) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].IsFolder() != folders) continue;
      AppendEntry(page, list[i], widths[i], column_width, locale);
    }
  }
  page += "<hr></pre>\r\n";
  page +=
      "<address>larkspire, a small desktop web server &mdash; "
      "<a href=\"/\" target=\"_blank\">top folder</a></address>\r\n";
  page += "</body></html>\r\n";
  return page;
}

std::string DirectoryListing(const std::string& folder, const std::string& path,
                             const std::string& document_root, SortKeyCache* sort_keys) {
  std::vector<ListingEntry> list;
  // Throws when the folder may not be read or reading fails midway, so no partial page is
  // returned.
  ReadFolder(folder, list, sort_keys);
  // `folder` ends in "/" and the root usually does not, hence the prefix form: with root
  // "/srv/www", the folder "/srv/www/" is the root itself and gets no parent link.
  bool below_root = folder != RootPrefix(document_root);
  return ListingPage(list, path, below_root, platform::LocaleInfo::User());
}

}  // namespace larkspire::handler
