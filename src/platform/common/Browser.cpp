#include "vercano/platform/Browser.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string_view>
#include <utility>

#include "SystemCalls.h"
#include "WebAddress.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Http.h"

namespace vercano::platform {

// The fetch a control waits for. Touched on the UI thread only: the
// worker merely carries the pointer to it into the work it queues there.
struct TWebBrowser::Pending {
  TWebBrowser* browser;  // null once superseded or once the control is gone
};

namespace {

using TDelivery = std::function<void(AnsiString bytes, AnsiString error)>;

// Fetches one address off the UI thread and hands the outcome to deliver
// (on the worker); frees itself when done.
class AddressFetch final : public TThread {
 public:
  static void Start(AnsiString address, TDelivery deliver) {
    auto* fetch = new AddressFetch(std::move(address), std::move(deliver));
    fetch->FreeOnTerminate = true;
    fetch->Resume();
  }

 protected:
  void Execute() override {
    AnsiString bytes;
    AnsiString error;
    try {
      TNMHTTP http(nullptr);
      http.Get(address_);
      bytes = std::move(http.Body);
    } catch (const EApplicationShutdown&) {
      return;  // nobody is left to show it
    } catch (const std::exception& failure) {
      error = failure.what();
      if (error.empty()) error = "cannot load " + address_;
    }
    deliver_(std::move(bytes), std::move(error));
  }

 private:
  AddressFetch(AnsiString address, TDelivery deliver)
      : address_(std::move(address)), deliver_(std::move(deliver)) {}

  AnsiString address_;
  TDelivery deliver_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The local path a file:// address names ("file:///tmp/a%20b" ->
// "/tmp/a b"; the host part may be empty or "localhost"), or the text
// itself when it is a plain path.
AnsiString LocalPath(const AnsiString& location) {
  constexpr std::string_view scheme = "file://";
  if (!StartsWithIgnoringCase(location, scheme)) return location;
  std::string_view rest = std::string_view(location).substr(scheme.size());
  if (StartsWithIgnoringCase(rest, "localhost/")) rest.remove_prefix(std::strlen("localhost"));
  AnsiString path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && HexValue(rest[i + 1]) >= 0 &&
        HexValue(rest[i + 2]) >= 0) {
      path += static_cast<char>(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return path;
}

// The file's bytes, or the reason they cannot be read.
std::pair<AnsiString, AnsiString> ReadLocalFile(const AnsiString& path) {
  std::error_code ignored;
  if (std::filesystem::is_directory(detail::FileSystemPath(path), ignored)) {
    return {AnsiString(), "cannot open " + path + ": is a directory"};
  }
  std::ifstream in(detail::FileSystemPath(path), std::ios::binary);
  if (!in) return {AnsiString(), "cannot open " + path + ": " + std::strerror(errno)};
  AnsiString bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {AnsiString(), "cannot read " + path};
  return {std::move(bytes), AnsiString()};
}

}  // namespace

TWebBrowser::TWebBrowser(TComponent* owner) : TComponent(owner) {}

TWebBrowser::~TWebBrowser() {
  if (pending_) pending_->browser = nullptr;
  Application->Backend().BrowserDestroyed(*this);
}

void TWebBrowser::Navigate(const WideString& url) { Navigate(url, AnsiString()); }

void TWebBrowser::Navigate(const WideString& url, const AnsiString& sourceUrl) {
  AnsiString location = WideToString(url);
  // Whatever comes next supersedes a fetch still under way.
  if (pending_) pending_->browser = nullptr;
  pending_.reset();

  if (!detail::IsWebAddress(location)) {
    auto [bytes, error] = ReadLocalFile(LocalPath(location));
    SetDocument(std::move(location), sourceUrl, std::move(bytes), std::move(error));
    return;
  }

  pending_ = std::make_shared<Pending>(Pending{this});
  AddressFetch::Start(location, [pending = pending_, location](AnsiString bytes,
                                                               AnsiString error) {
    // Queue refuses once the application has shut down; the document is
    // then dropped with the work.
    Application->Queue([pending, location, bytes = std::move(bytes),
                        error = std::move(error)]() mutable {
      TWebBrowser* browser = pending->browser;
      if (browser == nullptr) return;
      browser->pending_.reset();
      browser->SetDocument(location, location, std::move(bytes), std::move(error));
    });
  });
}

bool TWebBrowser::LinkClicked(const AnsiString& uri) {
  bool open = true;
  if (OnLinkClick.Assigned()) OnLinkClick(this, uri, open);
  return open;
}

void TWebBrowser::SetShown(bool shown) {
  if (shown_ == shown) return;
  shown_ = shown;
  if (OnShownChanged.Assigned()) OnShownChanged(this);
}

void TWebBrowser::SetDocument(AnsiString location, AnsiString source, AnsiString bytes, AnsiString error) {
  location_ = std::move(location);
  source_ = std::move(source);
  document_ = std::move(bytes);
  documentError_ = std::move(error);
  ++documentCount_;
  Application->Backend().DocumentChanged(*this);
  if (OnDocumentChanged.Assigned()) OnDocumentChanged(this);
}

}  // namespace vercano::platform
