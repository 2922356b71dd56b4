// Any bytes as a fetched banner page. The success handler must wrap them
// as head + body + tail, leave that in the client's body and write exactly
// it and one CR LF to the page file: n + 102 bytes for a body of n. Inputs
// of odd length store the page in a directory that does not exist yet, so
// that the handler's creation of the one missing level runs too.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "vercano/HiloBanner.h"
#include "vercano/platform/Http.h"

namespace {

namespace p = vercano::platform;

// A banner page thread that is never started: an ordinary object whose
// success handler is called directly, as a GET would call it.
class PageStore : public vercano::THiloBanner {
 public:
  explicit PageStore(const std::string& file) : THiloBanner("http://127.0.0.1/unused", 0, file) {
    FHTTP = std::make_unique<p::TNMHTTP>(nullptr);
  }
  // Runs the handler on body; returns what the client's body holds after.
  std::string Store(std::string body) {
    FHTTP->Body = std::move(body);
    HTTPSuccess(p::CmdType::CmdGET);
    return FHTTP->Body;
  }
};

struct Place {
  std::string dir;
  std::string nestedDir;
  std::unique_ptr<PageStore> flat;
  std::unique_ptr<PageStore> nested;

  Place() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/vercano-page-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    nestedDir = dir + "/banner";
    flat = std::make_unique<PageStore>(dir + "/page.html");
    nested = std::make_unique<PageStore>(nestedDir + "/page.html");
  }
  ~Place() {
    ::unlink((dir + "/page.html").c_str());
    ::unlink((nestedDir + "/page.html").c_str());
    ::rmdir(nestedDir.c_str());
    ::rmdir(dir.c_str());
  }
};

Place& ThePlace() {
  static Place place;
  return place;
}

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

[[noreturn]] void Fail(const char* what, std::size_t size) {
  std::fprintf(stderr, "body of %zu bytes: %s\n", size, what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Place& place = ThePlace();
  const std::string body(reinterpret_cast<const char*>(data), size);
  const bool nested = size % 2 == 1;
  const std::string path = (nested ? place.nestedDir : place.dir) + "/page.html";
  if (nested) {
    ::unlink(path.c_str());
    ::rmdir(place.nestedDir.c_str());
  }

  const std::string wrapped = (nested ? place.nested : place.flat)->Store(body);
  const std::string page =
      std::string(vercano::THiloBanner::PageHead) + body + std::string(vercano::THiloBanner::PageTail);
  if (wrapped != page) Fail("the client's body is not head + body + tail", size);

  const std::optional<std::string> file = ReadWhole(path);
  if (!file) Fail("no page file", size);
  if (file->size() != size + 102) Fail("the page file is not n + 102 bytes", size);
  if (*file != page + "\r\n") Fail("the page file is not the wrapped page and CR LF", size);
  return 0;
}
