// Message boxes as modal GTK dialogs: text, caption, one OK button and no
// icon, over the active window; closed by the user's OK; the queue still
// handled and the hook left out while the box is open. A box never holds
// up the application's end: Terminate, the window it belongs to and the
// desktop loop's quit each close it and let the loop end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

// Before the X headers, whose Status macro it would meet.
#include "support/GtkTest.h"
#include "support/LoopbackServer.h"

#include <gdk/gdkx.h>

#include "support/Desktop.h"
#include "support/Event.h"
#include "support/FunctionThread.h"
#include "support/HookRecorder.h"
#include "support/TempDir.h"
#include "vercano/HiloBanner.h"
#include "vercano/platform/Classes.h"
#include "vercano/platform/Forms.h"

namespace vercano::gtktest {
namespace {

using namespace std::chrono_literals;

// A worker that frees itself.
void StartWorker(std::function<void()> body) {
  auto* worker = new vercano::testsupport::FunctionThread(std::move(body));
  worker->FreeOnTerminate = true;
  worker->Resume();
}

GtkMessageDialog* OpenMessageDialog() {
  GtkMessageDialog* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data)))
      found = GTK_MESSAGE_DIALOG(item->data);
  }
  g_list_free(toplevels);
  return found;
}

// What the test saw of the box, from inside the box's own loop.
struct BoxFacts {
  bool seen = false;
  std::string title;
  std::string text;
  GtkMessageType type = GTK_MESSAGE_INFO;
  bool modal = false;
  GtkWindow* parent = nullptr;
  int buttons = 0;
  bool okButton = false;
  bool queueHandledMeanwhile = false;
  bool closedByOk = false;
  std::size_t hookMessagesMeanwhile = 0;
};

struct BoxVisit {
  BoxFacts facts;
  const HookRecorder* recorder = nullptr;
};

gboolean InspectAndPressOk(gpointer data) {
  auto& visit = *static_cast<BoxVisit*>(data);
  BoxFacts& facts = visit.facts;
  GtkMessageDialog* dialog = OpenMessageDialog();
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  facts.seen = true;
  facts.title = gtk_window_get_title(GTK_WINDOW(dialog)) != nullptr ? gtk_window_get_title(GTK_WINDOW(dialog)) : "";
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, "message-type", &facts.type, nullptr);
  facts.text = text != nullptr ? text : "";
  g_free(text);
  facts.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
  facts.parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  facts.okButton = ok != nullptr;
  if (ok != nullptr) {
    GList* siblings = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(ok)));
    for (GList* item = siblings; item != nullptr; item = item->next) facts.buttons += GTK_IS_BUTTON(item->data) ? 1 : 0;
    g_list_free(siblings);
  }

  // While the box is open, another worker's call to the UI thread is
  // still answered.
  std::atomic<bool> answered{false};
  StartWorker([&] { p::TThread::Synchronize([&] { answered.store(true); }); });
  facts.queueHandledMeanwhile = PumpUntil([&] { return answered.load(); });
  PumpUntil([] { return p::Application->LiveThreadCount() <= 1; });

  // The user's OK: Return on the focused box. The box answers at once;
  // it goes once its loop gets control back from here.
  gint response = GTK_RESPONSE_NONE;
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint id, gpointer out) {
                                            *static_cast<gint*>(out) = id;
                                          }),
                                          &response);
  const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(dialog))));
  const std::size_t before = visit.recorder->Messages().size();
  facts.closedByOk = Xdotool({"windowfocus", "--sync", xid}) && Xdotool({"key", "Return"}) &&
                     PumpUntil([&] { return response != GTK_RESPONSE_NONE; }) && response == GTK_RESPONSE_OK;
  // The answered box is gone, and its handlers with it.
  facts.hookMessagesMeanwhile = visit.recorder->Messages().size() - before;
  return G_SOURCE_REMOVE;
}

TEST(MessageBoxTest, ShowsTextAndCaptionWithOneOkButtonAndClosesOnOk) {
  TestWindow window(gtk_drawing_area_new(), 300, 100);
  ASSERT_TRUE(Focus(window));
  ASSERT_TRUE(PumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(window.Widget())); }));
  HookRecorder recorder;
  BoxVisit visit;
  visit.recorder = &recorder;
  const guint inspector = g_timeout_add(20, &InspectAndPressOk, &visit);

  std::atomic<int> answer{0};
  std::atomic<bool> returned{false};
  // As the banner page thread shows its box: from a worker, which waits.
  StartWorker([&] {
    answer.store(p::Application->MessageBox("Error de E/S", "Error", p::MB_OK));
    returned.store(true);
  });
  const bool done = PumpUntil([&] { return returned.load(); });
  if (!visit.facts.seen) g_source_remove(inspector);
  ASSERT_TRUE(done) << "the box did not close";

  const BoxFacts& facts = visit.facts;
  ASSERT_TRUE(facts.seen);
  EXPECT_EQ(facts.title, "Error");
  EXPECT_EQ(facts.text, "Error de E/S");
  EXPECT_EQ(facts.type, GTK_MESSAGE_OTHER);  // the type without an icon
  EXPECT_TRUE(facts.modal);
  EXPECT_EQ(facts.parent, GTK_WINDOW(window.Widget()));
  EXPECT_TRUE(facts.okButton);
  EXPECT_EQ(facts.buttons, 1);
  EXPECT_TRUE(facts.queueHandledMeanwhile);
  EXPECT_TRUE(facts.closedByOk);
  EXPECT_EQ(facts.hookMessagesMeanwhile, 0u) << "input to the box passed the message hook";
  EXPECT_EQ(answer.load(), p::IDOK);
  EXPECT_EQ(OpenMessageDialog(), nullptr);

  // Once the box is gone, input passes the hook again.
  ASSERT_TRUE(Focus(window));
  recorder.Clear();
  ASSERT_TRUE(Xdotool({"key", "a"}));
  EXPECT_TRUE(PumpUntil([&] { return !recorder.Messages().empty(); }));
}

// Calls then() on the UI thread once a message box is open.
void WhenABoxIsOpen(std::function<void()> then) {
  auto* pending = new std::function<void()>(std::move(then));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 10,
      [](gpointer data) -> gboolean {
        if (OpenMessageDialog() == nullptr) return G_SOURCE_CONTINUE;
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

TEST(MessageBoxTest, TerminateClosesAnOpenBoxAndRunEnds) {
  // Run shuts the application down: in a process of its own.
  EXPECT_EXIT(
      {
        vercano::gtktest::Desktop();
        static std::atomic<bool> answered{false};
        StartWorker([] {
          p::Application->MessageBox("Error de E/S", "Error", p::MB_OK);
          answered.store(true);
        });
        // Another thread of the host ends the application.
        WhenABoxIsOpen([] { std::thread([] { p::Application->Terminate(); }).detach(); });
        {
          const Watchdog watchdog("the loop did not end with the box open");
          p::Application->Run();
        }
        std::_Exit(OpenMessageDialog() != nullptr ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MessageBoxTest, ClosingItsWindowClosesTheBox) {
  auto window = std::make_unique<TestWindow>(gtk_drawing_area_new(), 300, 100);
  ASSERT_TRUE(Focus(*window));
  std::atomic<bool> returned{false};
  StartWorker([&] {
    p::Application->MessageBox("Error de E/S", "Error", p::MB_OK);
    returned.store(true);
  });
  // From inside the box's own loop, as the window manager's close would.
  WhenABoxIsOpen([&] { window.reset(); });
  const Watchdog watchdog("the loop did not end with the box open");
  EXPECT_TRUE(PumpUntil([&] { return returned.load(); })) << "the box outlived its window";
  EXPECT_FALSE(window);
  EXPECT_EQ(OpenMessageDialog(), nullptr);
}

// A GTK host on g_application_run whose banner page cannot be stored: the
// box is open when the host quits its loop, and the loop ends all the
// same, the box with it.
TEST(MessageBoxTest, TheDesktopLoopsQuitEndsItWithTheBannerBoxOpen) {
  EXPECT_EXIT(
      {
        vercano::gtktest::Desktop();
        static vercano::testsupport::LoopbackServer server;
        static vercano::testsupport::TempDir dir;
        server.SetReply("/banner", vercano::testsupport::Reply::Ok("<p>banner</p>"));
        // No application id: nothing to register on a session bus.
        GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
        g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* self, gpointer) {
                           gtk_widget_show_all(gtk_application_window_new(self));
                           const std::string unwritable = (dir.File("a") / "b" / "page.html").string();
                           auto* banner = new vercano::THiloBanner(server.Url("/banner"), 0, unwritable);
                           banner->Resume();
                           WhenABoxIsOpen([self] { g_application_quit(G_APPLICATION(self)); });
                         }),
                         nullptr);
        {
          const Watchdog watchdog("the loop did not end with the box open");
          g_application_run(G_APPLICATION(app), 0, nullptr);
        }
        const bool closed = OpenMessageDialog() == nullptr;
        g_object_unref(app);
        std::_Exit(closed ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vercano::gtktest
