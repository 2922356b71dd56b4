// Any bytes as an image file (the seeds are PNG, GIF, JPEG and BMP files).
// LoadFromFile must give a picture within the size caps or raise the
// framework's error; it must never crash, and on an error the picture must
// keep what it held.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vercano/platform/Graphics.h"

namespace {

namespace p = vercano::platform;

// A 2x1 GIF: a red and a blue pixel. What the picture holds before each
// load.
const unsigned char kKnownGif[] = {
    'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0,            // screen, 2-colour table
    0xFF, 0, 0, 0, 0, 0xFF,                                          // red, blue
    0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0,                                 // image 2x1
    2, 2, 0x44, 0x0A, 0, 0x3B};                                      // codes 0 1, end

struct Files {
  std::string dir;
  std::string known;
  std::string input;
  Files() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/vercano-picture-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    known = dir + "/known.gif";
    input = dir + "/input.img";
    Write(known, kKnownGif, sizeof kKnownGif);
  }
  ~Files() {
    ::unlink(known.c_str());
    ::unlink(input.c_str());
    ::rmdir(dir.c_str());
  }
  static void Write(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
};

Files& TheFiles() {
  static Files files;
  return files;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Files& files = TheFiles();
  Files::Write(files.input, data, size);

  p::TPicture picture;
  picture.LoadFromFile(files.known);
  if (picture.Width() != 2 || picture.Height() != 1) Fail("the known picture did not load");
  const std::vector<std::uint8_t> before = picture.Pixels();

  try {
    picture.LoadFromFile(files.input);
  } catch (const p::Exception&) {
    if (picture.Width() != 2 || picture.Height() != 1 || picture.Pixels() != before) {
      Fail("a failed load changed the picture");
    }
    return 0;
  }
  if (picture.Empty()) Fail("a load that raised nothing gave an empty picture");
  if (picture.Width() > p::TPictureData::MaxSide || picture.Height() > p::TPictureData::MaxSide ||
      static_cast<long long>(picture.Width()) * picture.Height() > p::TPictureData::MaxPixels) {
    Fail("an image over the size caps was accepted");
  }
  if (picture.Pixels().size() !=
      static_cast<std::size_t>(picture.Width()) * static_cast<std::size_t>(picture.Height()) * 4) {
    Fail("the pixels do not match the size");
  }
  return 0;
}
