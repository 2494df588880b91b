/*
 * Builds a lookup table from file extension to content type and answers queries against it.
 * Construction runs in one pass: the built-in associations fill a temporary ordered list, each
 * overlay file is applied to that list in turn, and the result is flattened into a map keyed by
 * lower-cased extension. Because overlays replace entries, a later file wins over an earlier one
 * and both win over the built-in list. Nothing changes the map after construction, so lookups only
 * read it. A separate function, which doesn't touch the map, adds a charset to a type about to be
 * sent.
 */
#include "http/mime_types.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/text.h"

namespace larkspire::http {

namespace {

struct MimeLine {
  std::string extension;  // with its leading dot
  std::string type;
};

// The built-in associations, in order; for an extension listed twice the
// first line counts.
const MimeLine kBuiltInTypes[] = {
    {".aiff", "audio/x-aiff"},
    {".au", "audio/basic"},
    {".mid", "midi/mid"},
    {".mp3", "audio/x-mpg"},
    {".m3u", "audio/x-mpegurl"},
    {".qcp", "audio/vnd.qcelp"},
    {".ra", "audio/x-realaudio"},
    {".wav", "audio/x-wav"},
    {".gsm", "audio/x-gsm"},
    {".wax", "audio/x-ms-wax"},
    {".wma", "audio/x-ms-wma"},
    {".ram", "audio/x-pn-realaudio"},
    {".mjf", "audio/x-vnd.AudioExplosion.MjuiceMediaFile"},
    {".bmp", "image/bmp"},
    {".gif", "image/gif"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpe", "image/jpeg"},
    {".pict", "image/x-pict"},
    {".png", "image/x-png"},
    {".svg", "image/svg-xml"},
    {".tif", "image/x-tiff"},
    {".rf", "image/vnd.rn-realflash"},
    {".rp", "image/vnd.rn-realpix"},
    {".ico", "image/x-icon"},
    {".art", "image/x-jg"},
    {".pntg", "image/x-macpaint"},
    {".qtif", "image/x-quicktime"},
    {".sgi", "image/x-sgi"},
    {".targa", "image/x-targa"},
    {".xbm", "image/xbm"},
    {".psd", "image/x-psd"},
    {".pnm", "image/x-portable-anymap"},
    {".pbm", "image/x-portable-bitmap"},
    {".pgm", "image/x-portable-graymap"},
    {".ppm", "image/x-portable-pixmap"},
    {".rgb", "image/x-rgb"},
    {".xbm", "image/x-xbitmap"},
    {".xpm", "image/x-xpixmap"},
    {".xwd", "image/x-xwindowdump"},
    {".323", "text/h323"},
    {".xml", "text/xml"},
    {".uls", "text/iuls"},
    {".txt", "text/plain"},
    {".rtx", "text/richtext"},
    {".wsc", "text/scriptlet"},
    {".rt", "text/vnd.rn-realtext"},
    {".htt", "text/webviewhtml"},
    {".htc", "text/x-component"},
    {".vcf", "text/x-vcard"},
    {".avi", "video/x-msvideo"},
    {".flc", "video/flc"},
    {".mpeg", "video/x-mpeg2a"},
    {".mov", "video/quicktime"},
    {".rv", "video/vnd.rn-realvideo"},
    {".ivf", "video/x-ivf"},
    {".wm", "video/x-ms-wm"},
    {".wmp", "video/x-ms-wmp"},
    {".wmv", "video/x-ms-wmv"},
    {".wmx", "video/x-ms-wmx"},
    {".wvx", "video/x-ms-wvx"},
    {".rms", "video/vnd.rn-realvideo-secure"},
    {".asx", "video/x-ms-asf-plugin"},
    {".movie", "video/x-sgi-movie"},
    {".wmd", "application/x-ms-wmd"},
    {".wms", "application/x-ms-wms"},
    {".wmz", "application/x-ms-wmz"},
    {".p12", "application/x-pkcs12"},
    {".p7b", "application/x-pkcs7-certificates"},
    {".p7r", "application/x-pkcs7-certreqresp"},
    {".qtl", "application/x-quicktimeplayer"},
    {".rtsp", "application/x-rtsp"},
    {".swf", "application/x-shockwave-flash"},
    {".sit", "application/x-stuffit"},
    {".tar", "application/x-tar"},
    {".man", "application/x-troff-man"},
    {".urls", "application/x-url-list"},
    {".zip", "application/x-zip-compressed"},
    {".cdf", "application/x-cdf"},
    {".fml", "application/x-file-mirror-list"},
    {".fif", "application/fractals"},
    {".spl", "application/futuresplash"},
    {".hta", "application/hta"},
    {".hqx", "application/mac-binhex40"},
    {".doc", "application/msword"},
    {".pdf", "application/pdf"},
    {".p10", "application/pkcs10"},
    {".p7m", "application/pkcs7-mime"},
    {".p7s", "application/pkcs7-signature"},
    {".cer", "application/x-x509-ca-cert"},
    {".crl", "application/pkix-crl"},
    {".ps", "application/postscript"},
    {".sdp", "application/x-sdp"},
    {".setpay", "application/set-payment-initiation"},
    {".setreg", "application/set-registration-initiation"},
    {".smil", "application/smil"},
    {".ssm", "application/streamingmedia"},
    {".xfdf", "application/vnd.adobe.xfdf"},
    {".fdf", "application/vnd.fdf"},
    {".xls", "application/x-msexcel"},
    {".sst", "application/vnd.ms-pki.certstore"},
    {".pko", "application/vnd.ms-pki.pko"},
    {".cat", "application/vnd.ms-pki.seccat"},
    {".stl", "application/vnd.ms-pki.stl"},
    {".rmf", "application/vnd.rmf"},
    {".rm", "application/vnd.rn-realmedia"},
    {".rnx", "application/vnd.rn-realplayer"},
    {".rjs", "application/vnd.rn-realsystem-rjs"},
    {".rmx", "application/vnd.rn-realsystem-rmx"},
    {".rmp", "application/vnd.rn-rn_music_package"},
    {".rsml", "application/vnd.rn-rsml"},
    {".vsl", "application/x-cnet-vsl"},
    {".z", "application/x-compress"},
    {".tgz", "application/x-compressed"},
    {".dir", "application/x-director"},
    {".gz", "application/x-gzip"},
    {".uin", "application/x-icq"},
    {".hpf", "application/x-icq-hpf"},
    {".pnq", "application/x-icq-pnq"},
    {".scm", "application/x-icq-scm"},
    {".ins", "application/x-internet-signup"},
    {".iii", "application/x-iphone"},
    {".latex", "application/x-latex"},
    {".nix", "application/x-mix-transfer"},
    {".wbmp", "image/vnd.wap.wbmp"},
    {".wml", "text/vnd.wap.wml"},
    {".wmlc", "application/vnd.wap.wmlc"},
    {".wmls", "text/vnd.wap.wmlscript"},
    {".wmlsc", "application/vnd.wap.wmlscriptc"},
    {".css", "text/css"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".shtml", "server-parsed-html"},
    {".xml", "text/xml"},
    {".sgm", "text/sgml"},
    {".sgml", "text/sgml"},
};

// The combined list in order, with the position of the first line of each
// extension (lower-cased) for replacing it.
class MimeLines {
 public:
  // Passing false for `replace` keeps repeated built-in extensions as separate lines. ".xbm" is
  // listed twice: "image/xbm" comes first and is the one indexed, and "image/x-xbitmap" is
  // appended behind it without disturbing that index.
  MimeLines() {
    for (const auto& line : kBuiltInTypes) Set(line.extension, line.type, false);
  }

  // Replaces the type of the first line for `extension`, or adds a line;
  // with `replace` false a line is always added (the built-in duplicates).
  void Set(const std::string& extension, const std::string& type, bool replace = true) {
    // The size is taken before the line is appended, so it is the position the new line will get.
    // If the extension is already known, try_emplace leaves the stored position alone and `found`
    // points at the first line.
    auto [found, added] = first_line_.try_emplace(platform::AsciiLower(extension), lines_.size());
    if (!added && replace) {
      lines_[found->second].type = type;
      return;
    }
    // The extension is stored in the case it was given; only the index key is lower-cased here,
    // and Build lower-cases the lines later.
    lines_.push_back({extension, type});
  }

  const std::vector<MimeLine>& Lines() const { return lines_; }

 private:
  std::vector<MimeLine> lines_;
  // Positions stay valid because lines are only ever appended, never removed or reordered;
  // pointers into the vector would break when it grows.
  std::unordered_map<std::string, std::size_t> first_line_;
};

// Lays a mime.types file ("type ext1 ext2 ...", "#" starts a comment) over
// the lines. A file that cannot be read changes nothing.
void OverlayFile(MimeLines& lines, const std::string& file_name) {
  std::ifstream in(file_name);
  std::string text;
  while (std::getline(in, text)) {
    // Without a "#", find gives npos and substr keeps the whole line.
    text = text.substr(0, text.find('#'));
    std::istringstream words(text);
    std::string type;
    // Skips blank lines and lines holding only a comment. A type with no extensions after it
    // passes this test but sets nothing, as the loop below finds no words.
    if (!(words >> type)) continue;
    // The file lists extensions without a dot, while the table's keys carry one: "text/css css"
    // sets ".css".
    std::string extension;
    while (words >> extension) lines.Set("." + extension, type);
  }
}

std::vector<std::string> SystemOverlayFiles() {
  std::vector<std::string> files{"/etc/mime.types"};
  // An unset HOME must not reach the std::string constructor, which requires a non-null pointer;
  // an empty one would turn the path into "/.mime.types".
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    files.push_back(std::string(home) + "/.mime.types");
  }
  return files;
}

}  // namespace

MimeTypes::MimeTypes() { Build(SystemOverlayFiles()); }

MimeTypes::MimeTypes(const std::vector<std::string>& overlay_files) { Build(overlay_files); }

void MimeTypes::Build(const std::vector<std::string>& overlay_files) {
  MimeLines lines;
  for (const auto& file : overlay_files) OverlayFile(lines, file);
  for (const auto& line : lines.Lines()) {
    std::string extension = platform::AsciiLower(line.extension);
    // A bare "." is kept out of the map, so a name ending in a dot, such as "notes.", gets the
    // default type.
    if (extension.empty() || extension == ".") continue;
    types_.emplace(std::move(extension), line.type);  // keeps the first line
  }
}

std::string MimeTypes::TypeOf(std::string_view file_name) const {
  // The directory part is cut off first so that a dot in it isn't taken for an extension:
  // "/site.css/readme" has the segment "readme", with no dot, and gets the default type.
  auto slash = file_name.find_last_of('/');
  std::string_view segment =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  auto dot = segment.find_last_of('.');
  if (dot != std::string_view::npos) {
    // Only the last extension counts: "a.tar.GZ" is looked up as ".gz". A name that is all
    // extension, such as ".css", matches too.
    auto found = types_.find(platform::AsciiLower(segment.substr(dot)));
    if (found != types_.end()) return found->second;
  }
  return "application/octet-stream";
}

// Comparisons use a lower-cased copy, while the returned text keeps the caller's spelling:
// "Text/CSS" becomes "Text/CSS; charset=UTF-8".
std::string WithTextCharset(std::string type) {
  std::string lowered = platform::AsciiLower(type);
  // Parameters are cut off before comparing, so "text/html; level=1" still counts as text/html and
  // is returned unchanged.
  std::string_view essence =
      platform::TrimBlanks(std::string_view(lowered).substr(0, lowered.find(';')));
  if (!essence.starts_with("text/") || essence == "text/html") return type;
  // Searches the whole lower-cased value, so "text/plain; Charset=ISO-8859-1" keeps its own
  // charset and doesn't gain a second.
  if (lowered.find("charset=") != std::string::npos) return type;
  return type + "; charset=UTF-8";
}

}  // namespace larkspire::http
