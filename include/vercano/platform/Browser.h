// The embedded browser control.
#pragma once

#include "vercano/Export.h"

#include <memory>

#include "vercano/platform/Classes.h"
#include "vercano/platform/System.h"

namespace vercano::platform {

// A link the user clicked: the control, the address, and whether it may be
// opened (true when the handler is called).
using TLinkClickEvent = TMethod<TObject*, const AnsiString&, bool&>;

// Shows one document at a time. In the headless backend the control loads
// the document (a local file's bytes or an http(s) address's body) and
// makes it its current document; the backend is told, so a graphical one
// can render it.
class VERCANO_PLATFORM_API TWebBrowser : public TComponent {
 public:
  explicit TWebBrowser(TComponent* owner);
  ~TWebBrowser() override;

  // The control this one is shown in (none by default).
  TComponent* Parent = nullptr;

  // Shows the document at url: a local file path, a file:// address, or an
  // http(s) address. Files are read at once; addresses are fetched off the
  // UI thread and shown when they arrive. A document that cannot be loaded
  // becomes an empty document with its error in DocumentError. UI thread.
  void Navigate(const WideString& url);
  // The same for a page stored from sourceUrl, the web address it was
  // fetched from: a graphical backend lets the page reach that origin's
  // local services (and no other). For an http(s) url the source is url.
  void Navigate(const WideString& url, const AnsiString& sourceUrl);

  // The address of the current document (as given to Navigate).
  const AnsiString& LocationURL() const { return location_; }
  // Where it came from: the source given to Navigate, or the address
  // itself when the control fetched it; empty for a plain file.
  const AnsiString& SourceURL() const { return source_; }
  // Its bytes.
  const AnsiString& Document() const { return document_; }
  const AnsiString& DocumentError() const { return documentError_; }
  // How many documents have become current.
  int DocumentCount() const { return documentCount_; }

  // Called on the UI thread, with the control as sender, when the current
  // document changed.
  TNotifyEvent OnDocumentChanged;

  // Called on the UI thread, with the control as sender, when the user
  // clicks a link in the shown page, before the backend opens it; the
  // handler sets its last argument to false to keep it from being opened.
  TLinkClickEvent OnLinkClick;
  // What a backend calls just before it opens a link the user clicked:
  // fires OnLinkClick and tells whether to open the link. An exception
  // from the handler leaves it, and the link is then not opened. UI thread.
  bool LinkClicked(const AnsiString& uri);

  // Whether the control can be seen now. True unless a backend says
  // otherwise: a desktop one sets it as the control's view is mapped or
  // unmapped and its window minimised or restored. UI thread.
  bool Shown() const { return shown_; }
  // What the backend calls; fires OnShownChanged when the value changes.
  void SetShown(bool shown);
  // Called on the UI thread, with the control as sender, when Shown
  // changed.
  TNotifyEvent OnShownChanged;

 private:
  void SetDocument(AnsiString location, AnsiString source, AnsiString bytes, AnsiString error);

  AnsiString location_;
  AnsiString source_;
  AnsiString document_;
  AnsiString documentError_;
  int documentCount_ = 0;
  bool shown_ = true;
  struct Pending;
  std::shared_ptr<Pending> pending_;  // the address fetch under way, if any
};

}  // namespace vercano::platform
