#include "banner_server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>

#include "vercano/platform/SysUtils.h"

namespace vercano::tools {
namespace {

namespace fs = std::filesystem;

struct ImageType {
  std::string_view extension;
  std::string_view contentType;
};
constexpr std::array kImageTypes{
    ImageType{".png", "image/png"},   ImageType{".gif", "image/gif"},
    ImageType{".jpg", "image/jpeg"},  ImageType{".jpeg", "image/jpeg"},
    ImageType{".bmp", "image/bmp"},
};

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool HasControl(std::string_view text) { return EscapeControlBytes(text) != text; }

// "http://HOST..." or "https://HOST...", the scheme in any case.
bool IsWebAddress(std::string_view link) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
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
    if (!plain || name.front() == '.') {
      Fail(line, "image name \"" + name + "\" must use only letters, digits, '.', '_', '-'");
    }
    const std::string lower = Lower(name);
    for (const ImageType& type : kImageTypes) {
      if (lower.size() > type.extension.size() && lower.ends_with(type.extension)) {
        banner.contentType = type.contentType;
        return;
      }
    }
    Fail(line, "image \"" + name + "\" is not .png, .gif, .jpg, .jpeg or .bmp");
  }

  void CheckLink(int line, const std::string& link) const {
    if (link.empty()) Fail(line, "empty link");
    if (HasControl(link) || link.find_first_of(" \t\"<>") != std::string::npos) {
      Fail(line, "link \"" + link + "\" holds a blank, a control character, '\"', '<' or '>'");
    }
    // The link is opened by the user's web browser: a web address only.
    if (!IsWebAddress(link)) Fail(line, "link \"" + link + "\" is not an http:// or https:// address");
  }

  void CheckAlternate(int line, const std::string& alternate) const {
    if (alternate.empty()) Fail(line, "empty alternate text");
    if (HasControl(alternate) || alternate.find('"') != std::string::npos) {
      Fail(line, "alternate text holds a double quote or a control character");
    }
  }

 private:
  fs::path list_;
};

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A Host header we are willing to write into an image address.
bool PlainHostHeader(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
}

std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char full[48];
  std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(millis));
  return full;
}

// Log fields are printed between quotes; keep a line one line.
std::string Printable(std::string_view text) { return EscapeControlBytes(text, "\"\\"); }

// The image file a list line names, refused when it is missing, empty or
// a link that leads out of the directory.
std::string ReadImage(const ListReader& reader, int line, const fs::path& directory, const std::string& name) {
  const fs::path image = directory / name;
  std::error_code error;
  if (!fs::is_regular_file(image, error)) reader.Fail(line, "image " + image.string() + " is missing");
  fs::path read = image;
  if (fs::is_symlink(image, error)) {
    // Links inside the directory are fine; one that leads elsewhere would
    // publish a file the list's owner did not put there.
    std::error_code targetError;
    std::error_code homeError;
    const fs::path target = fs::canonical(image, targetError);
    const fs::path home = fs::canonical(directory, homeError);
    const fs::path inside = target.lexically_relative(home);
    if (targetError || homeError || inside.empty() || *inside.begin() == "..") {
      reader.Fail(line, "image " + image.string() + " is a symbolic link that leads outside the banner directory (to " +
                            target.string() + ")");
    }
    read = target;
  }
  std::string bytes = ReadWholeFile(read);
  if (bytes.empty()) reader.Fail(line, "image " + image.string() + " is empty or unreadable");
  return bytes;
}

}  // namespace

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
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      escape(c);
      escape(next);
      ++i;
    } else if (c < 0x20 || c == 0x7f || alsoEscaped.find(static_cast<char>(c)) != std::string_view::npos) {
      escape(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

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
  for (int line = 1; std::getline(in, text); ++line) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const std::string_view content = Trim(text);
    if (content.empty() || content.front() == '#') continue;
    Banner banner = reader.ParseLine(line, content);
    banner.bytes = ReadImage(reader, line, directory, banner.image);
    banners.push_back(std::move(banner));
  }
  if (banners.empty()) reader.Fail(0, "lists no banner");
  return banners;
}

fs::path DefaultBannerDirectory() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path installed = exe.parent_path().parent_path() / "share" / "vercano" / "banners";
    if (fs::is_regular_file(installed / kBannerListName, error)) return installed;
  }
  return fs::path(VERCANO_SOURCE_BANNERS_DIR);
}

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

struct BannerServer::Http {
  explicit Http(const ConnectionLimits& limits) : server(limits) {}
  GuardedServer server;
  std::mutex logLock;
  std::atomic<bool> listenEnded{false};
};

BannerServer::BannerServer(Options options)
    : options_(std::move(options)),
      banners_(LoadBannerDirectory(options_.banners)),
      http_(std::make_unique<Http>(options_.limits)) {
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
  // would let a second server share a port that is already taken.
  http_->server.set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  Route();
  if (options_.port == 0) {
    port_ = http_->server.bind_to_any_port(options_.host);
  } else if (http_->server.bind_to_port(options_.host, options_.port)) {
    port_ = options_.port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0) {
    throw std::runtime_error(
        EscapeControlBytes("cannot listen on " + options_.host + ":" + std::to_string(options_.port)));
  }
  http_->server.LengthenListenQueue();
}

BannerServer::~BannerServer() { Stop(); }

void BannerServer::Start() {
  if (serving_.joinable()) return;
  serving_ = std::thread([http = http_.get()] {
    http->server.listen_after_bind();
    http->listenEnded.store(true);
  });
  // The server only honours stop() once its loop runs; wait for that so a
  // Stop right after Start cannot be lost.
  while (!http_->server.is_running() && !http_->listenEnded.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void BannerServer::Stop() {
  if (!serving_.joinable()) return;
  http_->server.stop();
  serving_.join();
}

std::string BannerServer::BaseUrl() const {
  const bool v6 = options_.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port_);
}

std::string BannerServer::PageUrl() const { return BaseUrl() + "/banner"; }

std::string BannerServer::CgiTemplate() const { return BaseUrl() + "/cgi-bin/banner?ip=$remote_addr"; }

std::string BannerServer::ImageUrl(const std::string& requestHost, const Banner& banner) const {
  // The address the client used reaches us for sure; a bound wildcard
  // address (0.0.0.0) would not.
  const std::string base = PlainHostHeader(requestHost) ? "http://" + requestHost : BaseUrl();
  return base + "/images/" + banner.image;
}

void BannerServer::Route() {
  GuardedServer& server = http_->server;

  // A request for several ranges gets the whole file: answering each range
  // would let a short request ask for the same bytes hundreds of times.
  server.SetRequestSetup([](httplib::Request& req) {
    if (req.ranges.size() > 1) req.ranges.clear();
  });

  server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
    std::ostringstream page;
    page << "<HTML><BODY><H1>Vercano banner server</H1><UL>"
         << "<LI><A HREF=\"/banner\">/banner</A>: the next banner as an HTML fragment"
         << "<LI>/cgi-bin/banner?ip=ADDRESS: the next banner tag for the CGI thread"
         << "<LI>/images/NAME: the banner images</UL><P>" << banners_.size()
         << " banner(s).</BODY></HTML>";
    res.set_content(page.str(), "text/html");
  });

  server.Get("/banner", [this](const httplib::Request& req, httplib::Response& res) {
    const Banner& banner = banners_[nextPageBanner_.fetch_add(1) % banners_.size()];
    res.set_header("Cache-Control", "no-store");
    res.set_content(BannerTag(banner, ImageUrl(req.get_header_value("Host"), banner)), "text/html");
  });

  server.Get("/cgi-bin/banner", [this](const httplib::Request& req, httplib::Response& res) {
    const Banner& banner = banners_[nextCgiBanner_.fetch_add(1) % banners_.size()];
    res.set_header("Cache-Control", "no-store");
    res.set_content(BannerTag(banner, ImageUrl(req.get_header_value("Host"), banner)), "text/html");
  });

  server.Get(R"(/images/([A-Za-z0-9._-]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    const auto found = std::find_if(banners_.begin(), banners_.end(),
                                    [&](const Banner& banner) { return banner.image == name; });
    if (found == banners_.end()) {
      res.status = 404;
      res.set_content("no such image\n", "text/plain");
      return;
    }
    res.set_content(found->bytes, found->contentType.c_str());
  });

  server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    const auto mark = req.target.find('?');
    const std::string query = mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
    std::ostringstream line;
    line << Timestamp() << ' ' << Printable(req.method) << ' ' << Printable(req.path) << " query=\""
         << Printable(query) << "\" agent=\"" << Printable(req.get_header_value("User-Agent"))
         << "\" " << res.status;
    // A client may name an address with a password (in the query, its
    // agent): the log shows it as ***.
    const std::string shown = platform::HidePasswords(line.str());
    const std::lock_guard guard(http_->logLock);
    if (options_.log) {
      options_.log(shown);
    } else {
      const std::string text = shown + "\n";
      // One write per line, so lines of concurrent requests never mix.
      [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
    }
  });
}

}  // namespace vercano::tools
