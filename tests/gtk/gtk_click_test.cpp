// A click on a link of the web banner in a real window: the component's
// AlPulsarEnlace gets the address before the link opener does, and a host
// that says no keeps the link from being opened.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/GtkTest.h"
#include "support/Desktop.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"
#include "vercano/platform/Forms.h"
#include "vercano/webbanner.h"

namespace vercano::gtktest {
namespace {

enum class Answer { None, Open, Refuse, Throw };

struct ClickHost {
  void Clicked(p::TObject* sender, const p::AnsiString& address, bool& open) {
    clicks.push_back(address);
    senderIsComponent = sender == component;
    if (answer == Answer::Refuse) open = false;
    if (answer == Answer::Throw) throw std::runtime_error("the host's click handler failed");
  }
  void Loaded(p::TObject*) { ++loads; }

  Answer answer = Answer::None;
  std::vector<std::string> clicks;
  bool senderIsComponent = false;
  p::TObject* component = nullptr;
  int loads = 0;
};

TEST(ClickTest, AClickedLinkIsReportedWithItsAddressAndTheHostMayKeepItClosed) {
  VERCANO_SKIP_UNDER_THREAD_SANITIZER();
  LoopbackServer server;
  const std::string target = server.Url("/landing");
  server.SetReply("/banner", Reply::Ok("<a href=\"" + target +
                                       "\" style=\"display:block;width:468px;height:60px\">go</a>"));
  TempDir dir;
  std::vector<std::string> opened;
  Desktop().SetLinkOpener([&](const std::string& uri) { opened.push_back(uri); });

  ClickHost host;
  auto web = std::make_unique<vercano::VercanoWeb>(nullptr);
  host.component = web.get();
  WebKitWebView* view = WEBKIT_WEB_VIEW(Desktop().BrowserView(*web));
  LoadWatch loads(view);
  TestWindow window(GTK_WIDGET(view), 468, 60);
  web->SetDireccion(server.Url("/banner"));
  web->SetIntervalo(600000);  // the clicks' go-ahead never comes due
  web->SetAlNotificarCarga(p::TNotifyEvent::Bind<&ClickHost::Loaded>(&host));
  web->CargarImagen(dir.File("banner.html").string());
  ASSERT_TRUE(PumpUntil([&] { return host.loads == 1 && loads.Finished() >= 1; })) << "the banner was not shown";
  ASSERT_TRUE(Focus(window));

  const struct {
    const char* name;
    bool handler;
    Answer answer;
    bool opens;
  } rows[] = {
      {"no handler", false, Answer::None, true},
      {"the host lets it open", true, Answer::Open, true},
      {"the host keeps it closed", true, Answer::Refuse, false},
      {"the host's handler throws", true, Answer::Throw, false},
  };
  int x = 20;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host.answer = row.answer;
    host.clicks.clear();
    opened.clear();
    web->SetAlPulsarEnlace(row.handler ? vercano::TEnlaceEvent::Bind<&ClickHost::Clicked>(&host)
                                       : vercano::TEnlaceEvent());
    // Each click elsewhere, so no two make a double click.
    ASSERT_TRUE(Xdotool({"mousemove", "--window", window.Xid(), std::to_string(x), "30", "click", "1"}));
    x += 80;
    if (row.handler) {
      ASSERT_TRUE(PumpUntil([&] { return !host.clicks.empty(); })) << "no click event";
      EXPECT_EQ(host.clicks, std::vector<std::string>{target});
      EXPECT_TRUE(host.senderIsComponent);
    }
    if (row.opens) {
      ASSERT_TRUE(PumpUntil([&] { return !opened.empty(); })) << "the link was not opened";
      EXPECT_EQ(opened, std::vector<std::string>{target});
    } else {
      // The opener would have run right after the handler, in the same
      // call: the click event seen above is the moment to look.
      EXPECT_TRUE(opened.empty()) << "opened although the host said no";
    }
  }
  EXPECT_EQ(server.RequestCount(), 1u) << "the view itself went to the link";
  Desktop().SetLinkOpener(nullptr);
}

}  // namespace
}  // namespace vercano::gtktest
