// Text conversion and text-file output.
#include "vercano/platform/System.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "SystemCalls.h"

namespace vercano::platform {

namespace {

// Bytes that are not part of valid UTF-8 travel as these code points.
constexpr wchar_t kEscapeBase = 0xDC00;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at text[i] and its code point, or 0
// when the bytes there are not one (overlong forms, surrogates and values
// past U+10FFFF are not).
std::size_t DecodeOne(std::string_view text, std::size_t i, char32_t& codePoint) {
  // The lead byte alone fixes the length, the payload bits and the smallest code point that length
  // may carry. The caller must pass i below text.size(), since this byte is read unchecked.
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5 to FF
    // cannot start a sequence.
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[i + k]);
    if (!IsContinuation(byte)) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (byte & 0x3F);
  }
  // The lead byte lets some bad sequences through to here: E0 80 80 falls below minimum, ED A0 80
  // gives 0xD800 and F4 90 80 80 gives 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  codePoint = value;
  return length;
}

// Does no checking of its own: WideToString replaces surrogates and values past U+10FFFF before
// they get here.
void EncodeOne(char32_t value, AnsiString& out) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | (value >> 12));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (value >> 18));
    out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

// Where wchar_t has 16 bits (Windows), wide text is UTF-16: characters
// past U+FFFF take a surrogate pair. Elsewhere it holds code points.
constexpr bool kUtf16 = sizeof(wchar_t) == 2;

bool IsLowSurrogate(char32_t value) { return value >= 0xDC00 && value <= 0xDFFF; }

void AppendWide(char32_t codePoint, WideString& wide) {
  if (kUtf16 && codePoint > 0xFFFF) {
    // U+1F600 leaves offset 0xF600, whose upper bits 0x3D and lower bits 0x200 make the pair D83D
    // DE00.
    const char32_t offset = codePoint - 0x10000;
    wide += static_cast<wchar_t>(0xD800 + (offset >> 10));
    wide += static_cast<wchar_t>(0xDC00 + (offset & 0x3FF));
  } else {
    wide += static_cast<wchar_t>(codePoint);
  }
}

EInOutError IoError(const AnsiString& what, const AnsiString& fileName, int errorCode) {
  return EInOutError(what + " '" + fileName + "': " + std::generic_category().message(errorCode),
                     errorCode);
}

}  // namespace

// Never fails: bytes that do not decode are escaped one by one, and WideToString turns them back
// into the same bytes.
WideString StringToWide(std::string_view narrow) {
  WideString wide;
  wide.reserve(narrow.size());
  for (std::size_t i = 0; i < narrow.size();) {
    char32_t codePoint = 0;
    const std::size_t length = DecodeOne(narrow, i, codePoint);
    if (length == 0) {
      // Only bytes from 0x80 up fail to decode, so escapes lie in DC80 to DCFF; 0xFF becomes DCFF.
      // DecodeOne refuses encoded surrogates, so valid input cannot produce the same value.
      // Stepping one byte lets a valid character right after a bad byte still be found.
      wide += static_cast<wchar_t>(kEscapeBase + static_cast<unsigned char>(narrow[i]));
      ++i;
    } else {
      AppendWide(codePoint, wide);
      i += length;
    }
  }
  return wide;
}

AnsiString WideToString(std::wstring_view wide) {
  AnsiString narrow;
  narrow.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    auto value = static_cast<char32_t>(wide[i]);
    // Pairs must be tried before the escape test below, because a pair's low half may itself lie
    // in DC80 to DCFF.
    if (kUtf16 && value >= 0xD800 && value <= 0xDBFF && i + 1 < wide.size() &&
        IsLowSurrogate(static_cast<char32_t>(wide[i + 1]))) {
      // A pair: one character past U+FFFF.
      value = 0x10000 + ((value - 0xD800) << 10) + (static_cast<char32_t>(wide[i + 1]) - 0xDC00);
      ++i;
      EncodeOne(value, narrow);
    } else if (value >= 0xDC80 && value <= 0xDCFF) {
      narrow += static_cast<char>(value - kEscapeBase);  // an escaped byte
    } else if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
      EncodeOne(0xFFFD, narrow);  // no character: the replacement mark
    } else {
      EncodeOne(value, narrow);
    }
  }
  return narrow;
}

// --- TTextFile -------------------------------------------------------------

TTextFile::~TTextFile() {
  // Left open by an error: the file holds no old bytes past the new ones.
  if (file_) CutAtEnd();
}

void TTextFile::Assign(const AnsiString& fileName) { fileName_ = fileName; }

void TTextFile::Rewrite() {
  file_.reset();
  // Opening with "wb" already empties the file, so CutAtEnd has nothing to do for it.
  inPlace_ = false;
  std::FILE* opened = detail::OpenFile(fileName_.c_str(), "wb");
  if (opened == nullptr) throw IoError("cannot create", fileName_, errno);
  file_.reset(opened);
}

// Old bytes stay until overwritten, and the rest goes when CutAtEnd runs: four bytes written over
// ten leave a file of four.
void TTextFile::RewriteInPlace() {
  if (file_) CutAtEnd();
  file_.reset();
  std::FILE* opened = detail::OpenFileInPlace(fileName_.c_str());
  if (opened == nullptr) throw IoError("cannot create", fileName_, errno);
  file_.reset(opened);
  inPlace_ = true;
}

// Needs an open file. Returns the error number, 0 for success, instead of throwing, because the
// destructor calls it too.
int TTextFile::CutAtEnd() {
  if (!inPlace_) return 0;
  errno = 0;
  if (std::fflush(file_.get()) != 0) return errno != 0 ? errno : EIO;
  if (!detail::CutFileHere(file_.get())) return errno != 0 ? errno : EIO;
  return 0;
}

void TTextFile::Write(std::string_view text) {
  if (!file_) throw IoError("not open for writing", fileName_, EBADF);
  if (text.empty()) return;
  errno = 0;
  // The stream buffers, so a full disk may show up only when Close flushes.
  if (std::fwrite(text.data(), 1, text.size(), file_.get()) != text.size())
    throw IoError("cannot write", fileName_, errno != 0 ? errno : EIO);
}

void TTextFile::WriteLine() { Write("\r\n"); }

void TTextFile::Close() {
  if (!file_) throw IoError("not open", fileName_, EBADF);
  const int cutError = CutAtEnd();
  // Released before anything can throw, so the file is closed exactly once and the object counts
  // as closed even when Close reports an error. The errors are held back until fclose has run, and
  // the earliest one is thrown.
  std::FILE* file = file_.release();
  errno = 0;
  const bool flushed = std::fflush(file) == 0;
  const int flushError = errno;
  errno = 0;
  const bool closed = std::fclose(file) == 0;
  const int closeError = errno;
  if (cutError != 0) throw IoError("cannot write", fileName_, cutError);
  if (!flushed) throw IoError("cannot write", fileName_, flushError != 0 ? flushError : EIO);
  if (!closed) throw IoError("cannot close", fileName_, closeError != 0 ? closeError : EIO);
}

}  // namespace vercano::platform
