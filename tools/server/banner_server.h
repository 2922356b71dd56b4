// The banner server: serves a directory of banners over HTTP, for the
// web banner (a banner page address) and for the CGI banner thread (a
// banner CGI), plus the banner images themselves.
//
// Endpoints, each GET:
//   /banner               the next banner as an HTML fragment
//   /cgi-bin/banner?ip=A  the next banner as exactly
//                         <A HREF="link"><IMG SRC="image address" ALT="alternate text"></A>
//   /images/NAME          the image file NAME of the directory
//   /                     a short index of the above
// The page and the CGI rotate through the banners independently, one step
// per request. Image addresses are absolute, on this server.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "connections.h"

namespace vercano::tools {

// One line of a banner list.
struct Banner {
  std::string image;      // file name inside the directory
  std::string link;       // where the banner leads
  std::string alternate;  // text shown in place of the image
  std::string contentType;
  std::string bytes;      // the image file, read when the list is loaded
};

// The name of the file that lists a directory's banners.
inline constexpr std::string_view kBannerListName = "banners.txt";

// A banner directory that cannot be served. what() names the file (and the
// line, when one is at fault) and the fault, as "FILE:LINE: fault".
class BannerDirectoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads DIR/banners.txt and every image it names. Format, one banner per
// line:
//   image|link|alternate text
// Blank lines and lines whose first non-blank character is '#' are
// skipped; blanks around each field are trimmed; a CR before the line end
// is dropped. The image is a file of the directory whose name uses only
// letters, digits, '.', '_' and '-' and ends in .png, .gif, .jpg, .jpeg or
// .bmp; one that is a symbolic link must lead to a file inside the
// directory, and the file may have no other name (a hard link could be a
// file from anywhere). The link is an http:// or https:// address with no blanks,
// double quotes, '<' or '>'. The alternate text is not empty and has no
// double quote (a '|' in it is kept). No field holds a control character.
// At least one banner. Raises BannerDirectoryError, whose message shows
// control bytes as \xHH.
std::vector<Banner> LoadBannerDirectory(const std::filesystem::path& directory);

// text with the bytes a terminal would act on and those in alsoEscaped
// written as \xHH, so that it prints as one plain line: C0 controls, DEL,
// the C1 controls as UTF-8 writes them (0xC2 0x80..0x9F), and every byte
// from 0x80 to 0x9F that is not part of a well-formed UTF-8 sequence (an
// 8-bit terminal takes 0x9B for a control sequence). Other characters,
// UTF-8 or not, pass as they are.
std::string EscapeControlBytes(std::string_view text, std::string_view alsoEscaped = {});

// The sample banners: next to an installed program
// (<exe>/../share/vercano/banners) if there, else those of the source tree.
std::filesystem::path DefaultBannerDirectory();

// The tag the CGI answers for a banner whose image lives at imageUrl.
std::string BannerTag(const Banner& banner, std::string_view imageUrl);

class BannerServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::filesystem::path banners = DefaultBannerDirectory();
    // Receives one line per request (no line end); called from the
    // server's thread, one call at a time. Empty: lines go to stderr.
    std::function<void(const std::string&)> log;
    ConnectionLimits limits;
  };

  // Loads the banner directory (BannerDirectoryError) and binds the port
  // (std::runtime_error when it cannot). Serves once Start is called.
  explicit BannerServer(Options options);
  BannerServer(const BannerServer&) = delete;
  BannerServer& operator=(const BannerServer&) = delete;
  // Stops serving and waits for the server's thread.
  ~BannerServer();

  // Serves on a thread of its own until Stop.
  void Start();
  // Idempotent; any thread but the server's own.
  void Stop();

  int Port() const { return http_->Port(); }
  const std::string& Host() const { return options_.host; }
  // "http://HOST:PORT", with an IPv6 host in brackets.
  std::string BaseUrl() const;
  // The banner page address.
  std::string PageUrl() const;
  // The CGI address template with the client's address as $remote_addr.
  std::string CgiTemplate() const;
  const std::vector<Banner>& Banners() const { return banners_; }

 private:
  HttpReply Answer(const HttpRequest& request);
  HttpReply AnswerImage(const HttpRequest& request, std::string_view name) const;
  void Log(const HttpRequest& request, int status) const;
  std::string ImageUrl(const std::string& requestHost, const Banner& banner) const;

  Options options_;
  std::vector<Banner> banners_;
  // Request counters of the two rotations; the server's thread only.
  std::size_t nextPageBanner_ = 0;
  std::size_t nextCgiBanner_ = 0;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace vercano::tools
