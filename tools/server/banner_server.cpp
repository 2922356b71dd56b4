/*
 * Loads a directory of banners into memory once and hands them out over HTTP, as HTML tags in
 * rotation and as image files. The constructor runs LoadBannerDirectory, where ListReader checks
 * each entry and ReadImage fetches its file, so a bad entry throws before the HttpServer is built.
 * Requests then reach Answer, which rotates the banners or passes image paths to AnswerImage,
 * while Log turns a request and its status into one line. The tags are built without escaping, so
 * they depend on the checks made while loading. The loaded banners must stay unchanged while the
 * server runs, because replies point into them.
 */
#include "banner_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "file_descriptor.h"
#include "vercano/platform/SysUtils.h"

namespace vercano::tools {
namespace {

namespace fs = std::filesystem;

struct ImageType {
  std::string_view extension;
  std::string_view contentType;
};
// CheckImageName compares these with a name in lower case, so the extensions here must be in lower
// case. Its error message repeats the list and has to be changed with it.
constexpr std::array kImageTypes{
    ImageType{".png", "image/png"},   ImageType{".gif", "image/gif"},
    ImageType{".jpg", "image/jpeg"},  ImageType{".jpeg", "image/jpeg"},
    ImageType{".bmp", "image/bmp"},
};

std::string Lower(std::string_view text) {
  std::string out(text);
  // The lambda takes an unsigned char because tolower is undefined for negative values, which a
  // plain char of 0x80 or above may be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The result is a view into the caller's text and lives only as long as that text.
  return text;
}

// Asks whether escaping would change the text, so the checks and the error messages share one idea
// of a control character, including the C1 controls written in UTF-8.
bool HasControl(std::string_view text) { return EscapeControlBytes(text) != text; }

// "http://HOST..." or "https://HOST...", the scheme in any case.
bool IsWebAddress(std::string_view link) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    // The link must be longer than the scheme, which makes the character read next exist. A bare
    // scheme, or one followed directly by '/', '?' or '#', has no host and is refused.
    if (link.size() > scheme.size() && Lower(link.substr(0, scheme.size())) == scheme) {
      const char first = link[scheme.size()];
      return first != '/' && first != '?' && first != '#';
    }
  }
  return false;
}

// Collects the faults of one list file with their place.
class ListReader {
 public:
  explicit ListReader(fs::path list) : list_(std::move(list)) {}

  [[noreturn]] void Fail(int line, const std::string& fault) const {
    std::string where = list_.string();
    if (line > 0) where += ":" + std::to_string(line);
    throw BannerDirectoryError(EscapeControlBytes(where + ": " + fault));
  }

  // Splits at the first two bars only, so any further bar belongs to the alternate text:
  // "a.png|LINK|x|y" gives the text "x|y". The first fault found throws, and a Banner is returned
  // only after all three checks.
  Banner ParseLine(int line, std::string_view text) const {
    const auto first = text.find('|');
    const auto second = first == std::string_view::npos ? first : text.find('|', first + 1);
    if (second == std::string_view::npos) {
      Fail(line, "expected image|link|alternate text, found " +
                     std::to_string(first == std::string_view::npos ? 1 : 2) + " field(s)");
    }
    Banner banner;
    banner.image = Trim(text.substr(0, first));
    banner.link = Trim(text.substr(first + 1, second - first - 1));
    banner.alternate = Trim(text.substr(second + 1));
    // Takes the whole banner because it also fills in contentType.
    CheckImageName(line, banner);
    CheckLink(line, banner.link);
    CheckAlternate(line, banner.alternate);
    return banner;
  }

  void CheckImageName(int line, Banner& banner) const {
    const std::string& name = banner.image;
    if (name.empty()) Fail(line, "empty image name");
    const bool plain = std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '.' || c == '_' || c == '-';
    });
    // With no '/' allowed and no leading dot, the name can only be a direct child of the banner
    // directory, never ".." or a hidden file. It also needs no escaping in a URL.
    if (!plain || name.front() == '.') {
      Fail(line, "image name \"" + name + "\" must use only letters, digits, '.', '_', '-'");
    }
    const std::string lower = Lower(name);
    for (const ImageType& type : kImageTypes) {
      // Only the comparison ignores case: "Photo.PNG" is image/png but keeps its spelling, and
      // requests must use that spelling.
      if (lower.size() > type.extension.size() && lower.ends_with(type.extension)) {
        banner.contentType = type.contentType;
        return;
      }
    }
    Fail(line, "image \"" + name + "\" is not .png, .gif, .jpg, .jpeg or .bmp");
  }

  void CheckLink(int line, const std::string& link) const {
    if (link.empty()) Fail(line, "empty link");
    // BannerTag puts the link between double quotes as it stands, so a quote in it would end the
    // attribute early.
    if (HasControl(link) || link.find_first_of(" \t\"<>") != std::string::npos) {
      Fail(line, "link \"" + link + "\" holds a blank, a control character, '\"', '<' or '>'");
    }
    // The link is opened by the user's web browser: a web address only.
    if (!IsWebAddress(link)) Fail(line, "link \"" + link + "\" is not an http:// or https:// address");
  }

  void CheckAlternate(int line, const std::string& alternate) const {
    if (alternate.empty()) Fail(line, "empty alternate text");
    // The double quote is refused for the same reason as in a link. Blanks, '<' and '>' are
    // allowed in this text.
    if (HasControl(alternate) || alternate.find('"') != std::string::npos) {
      Fail(line, "alternate text holds a double quote or a control character");
    }
  }

 private:
  fs::path list_;
};

// A file's bytes and how many names it has, read through one descriptor
// so that both are of the same file.
struct FileContents {
  // Stays false, with no names and no bytes, when the file cannot be opened or is not a regular
  // file.
  bool opened = false;
  nlink_t names = 0;
  std::string bytes;
};

FileContents ReadWholeFile(const fs::path& path) {
  FileContents contents;
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, so a caller
  // has to resolve links first, as ReadImage does.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat status {};
  // Asks the descriptor and not the path, so a file swapped in under the same name after the open
  // cannot change the answer.
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return contents;
  contents.opened = true;
  contents.names = status.st_nlink;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    // A signal can interrupt a read before any byte arrives, which is no error and is simply tried
    // again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    contents.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return contents;
}

// A Host header we are willing to write into an image address.
bool PlainHostHeader(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  // These characters cover names, numeric addresses, a port and bracketed IPv6. Quotes and angle
  // brackets are left out because the host ends up inside the SRC attribute.
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
}

std::string Timestamp() {
  // The clock is read once so that the seconds and the milliseconds belong to the same moment.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char full[48];
  // The milliseconds are padded to three digits, so 7 prints as ".007Z" and not as ".7Z".
  std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(millis));
  return full;
}

// Log fields are printed between quotes; keep a line one line.
std::string Printable(std::string_view text) { return EscapeControlBytes(text, "\"\\"); }

// The image file a list line names, refused when it is missing, empty, a
// symbolic link that leads out of the directory or a hard link.
std::string ReadImage(const ListReader& reader, int line, const fs::path& directory, const std::string& name) {
  const fs::path image = directory / name;
  std::error_code error;
  // This test follows symbolic links, so a link to a regular file passes and a dangling one counts
  // as missing.
  if (!fs::is_regular_file(image, error)) reader.Fail(line, "image " + image.string() + " is missing");
  fs::path read = image;
  if (fs::is_symlink(image, error)) {
    // Links inside the directory are fine; one that leads elsewhere would
    // publish a file the list's owner did not put there.
    std::error_code targetError;
    std::error_code homeError;
    // Both paths are resolved before they are compared, so a banner directory that is itself
    // reached through a link still matches its own files.
    const fs::path target = fs::canonical(image, targetError);
    const fs::path home = fs::canonical(directory, homeError);
    // The relative path shows where the target lies: /b/x/a.png seen from /b/x is "a.png", while
    // /b/y/a.png is "../y/a.png" and is refused for its first part.
    const fs::path inside = target.lexically_relative(home);
    if (targetError || homeError || inside.empty() || *inside.begin() == "..") {
      reader.Fail(line, "image " + image.string() + " is a symbolic link that leads outside the banner directory (to " +
                            target.string() + ")");
    }
    // Reads the resolved path, since ReadWholeFile would refuse the link itself.
    read = target;
  }
  FileContents contents = ReadWholeFile(read);
  // A hard link is a file that also lives under another name, perhaps
  // outside the directory, where its owner may never have meant to publish
  // it.
  if (contents.names > 1) {
    reader.Fail(line, "image " + image.string() + " is a hard link (the file has " + std::to_string(contents.names) +
                          " names): copy it into the banner directory instead");
  }
  // A file that could not be opened also arrives here with no bytes, so this one test covers both
  // cases.
  if (contents.bytes.empty()) reader.Fail(line, "image " + image.string() + " is empty or unreadable");
  // A member of a local variable is not moved by a plain return, so without std::move the image
  // would be copied.
  return std::move(contents.bytes);
}


// The length of the well-formed UTF-8 sequence that starts at text[at]
// (a byte of 0x80 or above), 0 when none does: no overlong form, no
// surrogate, nothing past U+10FFFF.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xbf;
  // 0xC0 and 0xC1 are left out as leads because they could only begin overlong forms.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // Four leads narrow the range of the second byte. E0 80 AF, for instance, is refused because
    // 80 lies below A0.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, and this test keeps the loop
  // below within the text.
  if (at + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[at + k]);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xbf)) return 0;
  }
  return length;
}

constexpr std::string_view kImagesPrefix = "/images/";

bool PlainImageName(std::string_view name) {
  // Looser than the check for list names, since a leading dot passes. It only decides whether a
  // 404 gets a text.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-';
  });
}

// The part of a file a Range header asks for. Only one range is answered:
// a request for several gets the whole file, since answering each would
// let a short request ask for the same bytes hundreds of times. A header
// that is not one "bytes=" range is ignored.
struct ByteRange {
  // first and count have a meaning only for kPart.
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  std::size_t first = 0;
  std::size_t count = 0;
};

std::optional<std::size_t> ParseCount(std::string_view digits) {
  // Eighteen digits always fit in 64 bits, so the sum below cannot overflow. A longer number makes
  // ParseRange ignore the header.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// For a file of 1000 bytes, "bytes=0-99" gives first 0 and count 100, "bytes=-100" gives 900 and
// 100, and "bytes=990-2000" is cut to 990 and 10. An empty result means the whole file.
ByteRange ParseRange(std::string_view header, std::size_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return {};
  const std::string_view byteRange = Trim(header.substr(kUnit.size()));
  const auto dash = byteRange.find('-');
  if (byteRange.find(',') != std::string_view::npos || dash == std::string_view::npos) return {};
  const std::string_view from = byteRange.substr(0, dash);
  const std::string_view to = byteRange.substr(dash + 1);
  if (from.empty()) {  // the last N bytes
    const auto last = ParseCount(to);
    if (!last) return {};
    // The last zero bytes, or any bytes of an empty file, are well formed but cannot be served,
    // which differs from a header to be ignored.
    if (*last == 0 || size == 0) return {ByteRange::kUnsatisfiable};
    const std::size_t count = std::min(*last, size);
    return {ByteRange::kPart, size - count, count};
  }
  const auto first = ParseCount(from);
  const auto end = to.empty() ? std::optional<std::size_t>(size - 1) : ParseCount(to);
  // An end before the start is malformed only if the header gave that end. For "1500-" on 1000
  // bytes the filled-in end is 999, and the request must go on to be unsatisfiable.
  if (!first || !end || (*end < *first && !to.empty())) return {};
  // This also catches an empty file, for which size - 1 has wrapped around. Past this line size is
  // at least 1.
  if (*first >= size) return {ByteRange::kUnsatisfiable};
  return {ByteRange::kPart, *first, std::min(*end, size - 1) - *first + 1};
}
}  // namespace

// Writes control bytes as \xNN and copies other text, so a newline becomes \x0a. A backslash in
// the input is copied too unless alsoEscaped names it, as Printable does to keep real and written
// escapes apart.
std::string EscapeControlBytes(std::string_view text, std::string_view alsoEscaped) {
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out](unsigned char c) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    out += escaped;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f || alsoEscaped.find(static_cast<char>(c)) != std::string_view::npos) {
        escape(c);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    // A length of 0 handles just this one byte, and decoding starts afresh at the next.
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      // A byte of no character: a terminal that reads bytes as 8-bit
      // codes takes 0x80..0x9F as controls (0x9B starts a sequence).
      if (c <= 0x9f) {
        escape(c);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    const auto second = static_cast<unsigned char>(text[i + 1]);
    // The bytes C2 80 to C2 9F are valid UTF-8 for the C1 controls, so both bytes are written as
    // escapes.
    if (c == 0xc2 && second <= 0x9f) {  // a C1 control written in UTF-8
      escape(c);
      escape(second);
    } else {
      out.append(text.substr(i, length));
    }
    // The loop adds the last step itself.
    i += length - 1;
  }
  return out;
}

// Reads the list from top to bottom and throws BannerDirectoryError at the first fault, so a
// caller gets all the banners or none. Their order here is the order of rotation.
std::vector<Banner> LoadBannerDirectory(const fs::path& directory) {
  const fs::path list = directory / kBannerListName;
  const ListReader reader(list);
  std::error_code error;
  if (!fs::is_directory(directory, error)) reader.Fail(0, "no such banner directory " + directory.string());
  if (!fs::is_regular_file(list, error)) reader.Fail(0, "missing banner list");
  std::ifstream in(list, std::ios::binary);
  if (!in) reader.Fail(0, "cannot be read");

  std::vector<Banner> banners;
  std::string text;
  // Blank and comment lines are counted too, so the number in an error is the one an editor shows.
  for (int line = 1; std::getline(in, text); ++line) {
    // getline removes only the newline, so a list with Windows line ends would keep a '\r' at the
    // end of each alternate text.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const std::string_view content = Trim(text);
    if (content.empty() || content.front() == '#') continue;
    Banner banner = reader.ParseLine(line, content);
    banner.bytes = ReadImage(reader, line, directory, banner.image);
    banners.push_back(std::move(banner));
  }
  // Answer takes a remainder by the number of banners, so an empty list must never get through.
  if (banners.empty()) reader.Fail(0, "lists no banner");
  return banners;
}

fs::path DefaultBannerDirectory() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    // Goes up from the program's own directory: /opt/v/bin/prog leads to
    // /opt/v/share/vercano/banners. Without a list there, the directory set at build time is used.
    const fs::path installed = exe.parent_path().parent_path() / "share" / "vercano" / "banners";
    if (fs::is_regular_file(installed / kBannerListName, error)) return installed;
  }
  return fs::path(VERCANO_SOURCE_BANNERS_DIR);
}

// Nothing is escaped here. The link and the alternate text have been checked by ListReader, and a
// caller must pass an imageUrl without double quotes.
std::string BannerTag(const Banner& banner, std::string_view imageUrl) {
  std::string tag = "<A HREF=\"";
  tag += banner.link;
  tag += "\"><IMG SRC=\"";
  tag += imageUrl;
  tag += "\" ALT=\"";
  tag += banner.alternate;
  tag += "\"></A>";
  return tag;
}

BannerServer::BannerServer(Options options)
    : options_(std::move(options)), banners_(LoadBannerDirectory(options_.banners)) {
  try {
    http_ = std::make_unique<HttpServer>(
        options_.host, options_.port, options_.limits,
        [this](const HttpRequest& request) { return Answer(request); },
        [this](const HttpRequest& request, int status) { Log(request, status); });
  } catch (const std::runtime_error& error) {
    // Only faults of building the HttpServer are rewritten here. Those of LoadBannerDirectory
    // arise before the try block and keep their own type.
    throw std::runtime_error(EscapeControlBytes(error.what()));
  }
}

// Stops the server before the members that the callbacks use are destroyed.
BannerServer::~BannerServer() { Stop(); }

void BannerServer::Start() { http_->Start(); }

void BannerServer::Stop() { http_->Stop(); }

std::string BannerServer::BaseUrl() const {
  // Only an IPv6 address has a colon in the host. It goes in brackets so that the port's colon can
  // be told apart.
  const bool v6 = options_.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(Port());
}

std::string BannerServer::PageUrl() const { return BaseUrl() + "/banner"; }

// $remote_addr is left in the text as a placeholder. Answer does not look at the query, so its
// value does not affect which banner is chosen.
std::string BannerServer::CgiTemplate() const { return BaseUrl() + "/cgi-bin/banner?ip=$remote_addr"; }

std::string BannerServer::ImageUrl(const std::string& requestHost, const Banner& banner) const {
  // The address the client used reaches us for sure; a bound wildcard
  // address (0.0.0.0) would not.
  const std::string base = PlainHostHeader(requestHost) ? "http://" + requestHost : BaseUrl();
  return base + "/images/" + banner.image;
}

HttpReply BannerServer::Answer(const HttpRequest& request) {
  HttpReply reply;
  // HEAD takes the same path as GET and so also moves the rotation on.
  if (request.method != "GET" && request.method != "HEAD") {
    reply.status = 404;
    return reply;
  }
  const std::string& path = request.path;
  if (path == "/") {
    std::ostringstream page;
    page << "<HTML><BODY><H1>Vercano banner server</H1><UL>"
         << "<LI><A HREF=\"/banner\">/banner</A>: the next banner as an HTML fragment"
         << "<LI>/cgi-bin/banner?ip=ADDRESS: the next banner tag for the CGI thread"
         << "<LI>/images/NAME: the banner images</UL><P>" << banners_.size()
         << " banner(s).</BODY></HTML>";
    reply.contentType = "text/html";
    reply.text = page.str();
  } else if (path == "/banner" || path == "/cgi-bin/banner") {
    // The page and the CGI rotate independently.
    std::size_t& next = path == "/banner" ? nextPageBanner_ : nextCgiBanner_;
    // next is a reference, so the step is stored in the member. With three banners the picks run
    // 0, 1, 2, 0.
    const Banner& banner = banners_[next++ % banners_.size()];
    reply.contentType = "text/html";
    // A stored reply would show the same banner again instead of the next one.
    reply.headers.emplace_back("Cache-Control", "no-store");
    reply.text = BannerTag(banner, ImageUrl(request.host, banner));
  } else if (path.starts_with(kImagesPrefix)) {
    return AnswerImage(request, std::string_view(path).substr(kImagesPrefix.size()));
  } else {
    reply.status = 404;
  }
  return reply;
}

HttpReply BannerServer::AnswerImage(const HttpRequest& request, std::string_view name) const {
  HttpReply reply;
  // The name is looked up among the loaded banners and never on disk. If an image is listed twice,
  // both entries rotate but the first one's bytes are served.
  const auto found = std::find_if(banners_.begin(), banners_.end(),
                                  [&](const Banner& banner) { return banner.image == name; });
  if (found == banners_.end()) {
    reply.status = 404;
    // Only names an image could have get the text.
    if (PlainImageName(name)) {
      reply.contentType = "text/plain";
      reply.text = "no such image\n";
    }
    return reply;
  }
  const std::string_view bytes = found->bytes;
  reply.contentType = found->contentType;
  // This is a view into banners_ and not a copy, so the banner must outlive the sending of the
  // reply.
  reply.lasting = bytes;
  const ByteRange range = ParseRange(request.range, bytes.size());
  if (range.kind == ByteRange::kUnsatisfiable) {
    reply.status = 416;
    reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(bytes.size()));
    // A 416 carries only the size in its header, so the image set above is taken out again.
    reply.lasting = std::string_view();
  } else if (range.kind == ByteRange::kPart) {
    reply.status = 206;
    // The header names the last byte itself, hence the - 1: first 990 and count 10 of 1000 bytes
    // give "bytes 990-999/1000".
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.first + range.count - 1) + "/" +
                                                    std::to_string(bytes.size()));
    reply.lasting = bytes.substr(range.first, range.count);
  }
  return reply;
}

void BannerServer::Log(const HttpRequest& request, int status) const {
  std::ostringstream line;
  // Quotes and backslashes are escaped in the client's fields, so a field cannot close its own
  // quotes and pass for another one.
  line << Timestamp() << ' ' << Printable(request.method) << ' ' << Printable(request.path) << " query=\""
       << Printable(request.query) << "\" agent=\"" << Printable(request.userAgent) << "\" " << status;
  // A client may name an address with a password (in the query, its
  // agent): the log shows it as ***.
  const std::string shown = platform::HidePasswords(line.str());
  if (options_.log) {
    // The callback gets the line without a newline, which is added only for standard error.
    options_.log(shown);
  } else {
    const std::string text = shown + "\n";
    // One write per line, so that lines never mix with other output.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
  }
}

}  // namespace vercano::tools
