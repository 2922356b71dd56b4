// The framework's base vocabulary: 8-bit and wide text, the root object,
// bound methods (events), the framework's exceptions and text-file output.
#pragma once

#include "vercano/Export.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vercano::platform {

// 8-bit text, one byte per character (code page 1252 for upper-casing).
using AnsiString = std::string;
// Wide text, used only for the browser's Navigate.
using WideString = std::wstring;

// Narrow text is taken as UTF-8 (the system's narrow encoding on Linux).
// Wide text holds code points where wchar_t has 32 bits and UTF-16 where
// it has 16 (Windows). Bytes that are not valid UTF-8 map to
// U+DC80..U+DCFF and back, so any path survives the round trip unchanged.
VERCANO_PLATFORM_API WideString StringToWide(std::string_view narrow);
VERCANO_PLATFORM_API AnsiString WideToString(std::wstring_view wide);

class VERCANO_PLATFORM_API TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

// A method bound to an object: code and object, as the framework's events
// are. Assigned when its code part is set. Copyable, two words, no
// allocation.
template <typename... Args>
class VERCANO_PLATFORM_API TMethod {
 public:
  using Code = void (*)(void* object, Args... args);

  TMethod() = default;
  TMethod(Code code, void* object) : code_(code), object_(object) {}

  // Binds a member function: TNotifyEvent::Bind<&T::Handler>(this).
  template <auto Member, typename Object>
  static TMethod Bind(Object* object) {
    return TMethod(
        [](void* self, Args... args) {
          (static_cast<Object*>(self)->*Member)(std::forward<Args>(args)...);
        },
        object);
  }

  bool Assigned() const { return code_ != nullptr; }
  Code CodePart() const { return code_; }
  void* ObjectPart() const { return object_; }

  void operator()(Args... args) const { code_(object_, std::forward<Args>(args)...); }

  friend bool operator==(const TMethod& a, const TMethod& b) {
    return a.code_ == b.code_ && a.object_ == b.object_;
  }

 private:
  Code code_ = nullptr;
  void* object_ = nullptr;
};

// Event called with its sender.
using TNotifyEvent = TMethod<TObject*>;

// The framework's exceptions. Every failure the layer reports derives from
// Exception.
class VERCANO_PLATFORM_API Exception : public std::exception {
 public:
  explicit Exception(AnsiString message) : message_(std::move(message)) {}
  const AnsiString& Message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  AnsiString message_;
};

// Input/output error of file routines; ErrorCode is the errno value.
class VERCANO_PLATFORM_API EInOutError : public Exception {
 public:
  EInOutError(AnsiString message, int errorCode)
      : Exception(std::move(message)), ErrorCode(errorCode) {}
  int ErrorCode;
};

// Raised by the thread class itself (bad use of a thread object).
class VERCANO_PLATFORM_API EThread : public Exception {
  using Exception::Exception;
};

// Raised on a worker thread that blocks in the framework (Sleep, a wait,
// Synchronize, a network call) once the application has shut down. It
// unwinds the worker's body so the process can end. It deliberately does
// not derive from Exception or std::exception: code that swallows the
// framework's failures must let it pass.
class VERCANO_PLATFORM_API EApplicationShutdown final {
 public:
  const char* what() const noexcept { return "application has shut down"; }
};

// Text-file output: bind a name, rewrite (create or empty), write text,
// end lines with CR LF, close. Bytes are written unchanged. Each step
// raises EInOutError when it fails. A file still open when the object goes
// is closed without a report.
class VERCANO_PLATFORM_API TTextFile {
 public:
  TTextFile() = default;
  TTextFile(const TTextFile&) = delete;
  TTextFile& operator=(const TTextFile&) = delete;
  ~TTextFile();

  void Assign(const AnsiString& fileName);
  void Rewrite();
  // Opens for writing (creating the file if needed) without emptying it:
  // new bytes are written over the old ones, and Close, or the object's
  // end on an error, cuts the file after the last byte written. Unlike an
  // emptied file, whose old blocks the file system may write back at
  // close, this costs no forced flush.
  void RewriteInPlace();
  void Write(std::string_view text);
  void WriteLine();  // CR LF
  void Close();
  bool IsOpen() const { return file_ != nullptr; }

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  // Cuts an in-place file after what was written; the errno or 0.
  int CutAtEnd();

  AnsiString fileName_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  bool inPlace_ = false;
};

}  // namespace vercano::platform
