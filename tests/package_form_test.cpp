// Published properties of the package's classes and the form text in which
// a designer saves a VercanoWeb and reads it back.
#include <ostream>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vercano/ClassInfo.h"
#include "vercano/HiloBanner.h"
#include "vercano/Vercano.h"
#include "vercano/webbanner.h"
#include "vercano/webbanner_register.h"
#include "vercano/platform/Designer.h"
#include "vercano/platform/TypInfo.h"

namespace {

using namespace vercano::platform;
using vercano::VercanoWeb;
using vercano::VercanoWebTypeInfo;

// Keeps the order in which GetPropList yields the properties, so a comparison with a list of names
// checks their order as well as their presence.
std::vector<std::string> PropertyNames(const TClassInfo& cls) {
  std::vector<std::string> names;
  for (const TPropInfo* prop : GetPropList(cls)) names.emplace_back(prop->Name);
  return names;
}

TEST(PackagePublished, PropertiesInDeclarationOrderAfterTheInheritedOnes) {
  EXPECT_EQ(PropertyNames(VercanoWebTypeInfo::ClassInfo),
            (std::vector<std::string>{"Name", "Direccion", "Intervalo", "AlNotificarCarga"}));
  // The single name also shows that the thread ancestor adds no published property of its own,
  // unlike the component ancestor, which brings Name.
  EXPECT_EQ(PropertyNames(vercano::THiloBannerTypeInfo::ClassInfo),
            std::vector<std::string>{"Alfinalizar"});
  EXPECT_TRUE(PropertyNames(vercano::THiloTypeInfo::ClassInfo).empty());
  EXPECT_TRUE(VercanoWebTypeInfo::ClassInfo.InheritsFrom(TWebBrowserInfo));
  EXPECT_TRUE(vercano::THiloBannerTypeInfo::ClassInfo.InheritsFrom(TThreadInfo));
}

// A form with handlers for the component's event: each call is recorded
// with the handler's name and the sender.
struct Form {
  // Call reaches the form through the stored pointer, and events are bound to the address of the
  // Handler itself. A copied Form would therefore hold handlers that still record into the
  // original, so the form has to stay where it was built.
  struct Handler {
    Form* form;
    std::string name;
    void Call(TObject* sender) { form->calls.emplace_back(name, sender); }
  };
  Handler loaded{this, "FormBannerLoaded"};
  Handler other{this, "OtherHandler"};
  std::vector<std::pair<std::string, TObject*>> calls;

  // Builds a new table on every call, but always from the addresses of the same two members.
  // Events taken from different tables thus compare equal when they carry the same name, which the
  // tests rely on when they write with one table and read with another.
  TMethodTable Methods() {
    TMethodTable methods;
    methods.Add(loaded.name, TNotifyEvent::Bind<&Handler::Call>(&loaded));
    methods.Add(other.name, TNotifyEvent::Bind<&Handler::Call>(&other));
    return methods;
  }
  // The name must be one of the two added in Methods, as the result of Find is dereferenced
  // unchecked. The table is a temporary that lives until the end of the return expression, so the
  // event is copied out in time.
  TNotifyEvent Event(const std::string& name) { return *Methods().Find(name); }
};

class PackageForm : public ::testing::Test {
 protected:
  // Registration is done for each test and undone in TearDown, so no test depends on classes that
  // an earlier one left registered.
  void SetUp() override { vercano::Register(); }
  void TearDown() override { UnregisterModuleClasses(::GetPackageInfoTable()); }
  Form form;
};

// An empty handler means that the event stays unassigned, and the text must then not mention it at
// all. The entries of lines carry no indentation, since the test adds it when it searches.
struct RoundTripCase {
  const char* name;
  std::string componentName;
  std::string direccion;
  std::int32_t intervalo;
  std::optional<std::string> handler;
  // Lines the text must hold (and, for the event, must not).
  std::vector<std::string> lines;
  // Named in test listings by its case name, not by its bytes.
  friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }
};

class PackageFormRoundTrip : public PackageForm,
                             public ::testing::WithParamInterface<RoundTripCase> {};

// Sets the properties, writes the text and checks it line by line, then builds a second component
// from that text and compares it with the values of the case. Checking the text in between keeps a
// writer and reader that share the same mistake from passing together.
TEST_P(PackageFormRoundTrip, StoredPropertiesComeBackAsTheyWere) {
  const RoundTripCase& c = GetParam();
  VercanoWeb original(nullptr);
  original.Name = c.componentName;
  original.SetDireccion(c.direccion);
  original.SetIntervalo(c.intervalo);
  if (c.handler) original.SetAlNotificarCarga(form.Event(*c.handler));

  const std::string text = WriteComponentText(original, form.Methods());
  for (const std::string& line : c.lines) {
    // The line breaks and the indent on both sides force a match of a whole line: "Intervalo = 5"
    // would not be found in a line reading "Intervalo = 50".
    EXPECT_NE(text.find("\n  " + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  if (!c.handler) {
    EXPECT_EQ(text.find("AlNotificarCarga"), std::string::npos) << text;
  }

  // No owner is passed, so the unique_ptr alone keeps the component alive; copy below is a plain
  // view of it.
  std::unique_ptr<TComponent> read = ReadComponentText(text, nullptr, form.Methods());
  auto* copy = dynamic_cast<VercanoWeb*>(read.get());
  ASSERT_NE(copy, nullptr) << text;
  EXPECT_EQ(copy->Name, c.componentName);
  EXPECT_EQ(copy->Direccion(), c.direccion);
  EXPECT_EQ(copy->Intervalo(), c.intervalo);
  EXPECT_EQ(copy->AlNotificarCarga().Assigned(), c.handler.has_value());
  if (c.handler) {
    // The handler read back is the form's method of that name, bound to
    // the form: calling it reaches that method.
    copy->AlNotificarCarga()(copy);
    // Each case gets a fresh fixture and thus an empty call list, so exactly one entry proves that
    // the call above made it. The assertion also guards the indexing that follows.
    ASSERT_EQ(form.calls.size(), 1u);
    EXPECT_EQ(form.calls[0].first, *c.handler);
    EXPECT_EQ(form.calls[0].second, copy);
  }
}

// Strings are written byte by byte: printable runs go between quotes and other bytes become # and
// their decimal code, so a tab gives #9 and the bytes C3 B1 give #195#177. A quote inside a run is
// doubled, which is why 'quoted' at the end of a value closes with three quotes, while a # inside
// quotes stays an ordinary character. The two extreme pauses are the limits of a 32-bit integer.
INSTANTIATE_TEST_SUITE_P(
    Values, PackageFormRoundTrip,
    ::testing::Values(
        RoundTripCase{"AddressZeroPauseAndHandler",
                      "VercanoWeb1",
                      "http://127.0.0.1:8080/banner?id=3",
                      0,
                      "FormBannerLoaded",
                      {"Direccion = 'http://127.0.0.1:8080/banner?id=3'", "Intervalo = 0",
                       "AlNotificarCarga = FormBannerLoaded"}},
        RoundTripCase{"NewComponentNoHandler",
                      "Banner",
                      "",
                      0,
                      std::nullopt,
                      {"Direccion = ''", "Intervalo = 0"}},
        RoundTripCase{"QuotesAndNegativePause",
                      "B2",
                      "it's 'quoted'",
                      -250,
                      "OtherHandler",
                      {"Direccion = 'it''s ''quoted'''", "Intervalo = -250",
                       "AlNotificarCarga = OtherHandler"}},
        RoundTripCase{"ControlAndHighBytes",
                      "B3",
                      "a\tb\r\n\xC3\xB1",
                      std::numeric_limits<std::int32_t>::max(),
                      std::nullopt,
                      {"Direccion = 'a'#9'b'#13#10#195#177", "Intervalo = 2147483647"}},
        RoundTripCase{"LowestPause",
                      "B4",
                      "#'#",
                      std::numeric_limits<std::int32_t>::min(),
                      "FormBannerLoaded",
                      {"Direccion = '#''#'", "Intervalo = -2147483648"}},
        RoundTripCase{"NoName", "", "x", 5, std::nullopt, {"Direccion = 'x'", "Intervalo = 5"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Compares the entire text, which the round trip does not: the name stands only in the header
// line, and Intervalo is written although it was never set.
TEST_F(PackageForm, TextOfADesignedComponent) {
  VercanoWeb web(nullptr);
  web.Name = "VercanoWeb1";
  web.SetDireccion("http://127.0.0.1/b");
  web.SetAlNotificarCarga(form.Event("FormBannerLoaded"));
  EXPECT_EQ(WriteComponentText(web, form.Methods()),
            "object VercanoWeb1: VercanoWeb\n"
            "  Direccion = 'http://127.0.0.1/b'\n"
            "  Intervalo = 0\n"
            "  AlNotificarCarga = FormBannerLoaded\n"
            "end\n");
}

// Keywords, the class, property names and the handler name are all matched without regard to case,
// while the component's own name is kept as typed. The code #39 is the apostrophe, so 'a'#39'b'
// reads as a'b.
TEST_F(PackageForm, ReaderTakesCrLfBlankLinesAndAnyCase) {
  const std::string text =
      "OBJECT web: vercanoweb\r\n"
      "\r\n"
      "  intervalo = 700\r\n"
      "  DIRECCION='a'#39'b'\r\n"
      "  alnotificarcarga = formbannerloaded\r\n"
      "END\r\n";
  std::unique_ptr<TComponent> read = ReadComponentText(text, nullptr, form.Methods());
  auto* web = dynamic_cast<VercanoWeb*>(read.get());
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->Name, "web");
  EXPECT_EQ(web->Direccion(), "a'b");
  EXPECT_EQ(web->Intervalo(), 700);
  EXPECT_TRUE(web->AlNotificarCarga() == form.Event("FormBannerLoaded"));
}

TEST_F(PackageForm, ReadComponentBelongsToItsOwner) {
  TComponent owner(nullptr);
  // The component has an owner and is held by the unique_ptr too. Being declared after owner, it
  // is destroyed first; the explicit reset lets the test see the count fall from 1 to 0.
  std::unique_ptr<TComponent> read =
      ReadComponentText("object W: VercanoWeb\nend\n", &owner, form.Methods());
  EXPECT_EQ(read->Owner(), &owner);
  EXPECT_EQ(owner.ComponentCount(), 1);
  read.reset();
  EXPECT_EQ(owner.ComponentCount(), 0);
}

// The stray event uses the same method as the form's entries and differs only in the object it is
// bound to. The lookup must compare both, or the event would be saved under another handler's
// name.
TEST_F(PackageForm, AHandlerTheFormDoesNotNameIsNotLostSilently) {
  VercanoWeb web(nullptr);
  Form::Handler stray{&form, "Stray"};
  web.SetAlNotificarCarga(TNotifyEvent::Bind<&Form::Handler::Call>(&stray));
  EXPECT_THROW(WriteComponentText(web, form.Methods()), EWriteError);
}

// The fixture registers the package's classes, and registering VercanoWeb does not make its
// ancestor TWebBrowser writable.
TEST_F(PackageForm, UnregisteredClassIsNotWritten) {
  TWebBrowser browser(nullptr);
  EXPECT_THROW(WriteComponentText(browser, form.Methods()), EWriteError);
}

// The message is only a fragment of the expected error, so cases whose error is not tied to a
// given line can leave the line number out.
struct BadTextCase {
  const char* name;
  std::string text;
  const char* message;
  // Named in test listings by its case name, not by its bytes.
  friend void PrintTo(const BadTextCase& c, std::ostream* os) { *os << c.name; }
};

class PackageFormBadText : public PackageForm,
                           public ::testing::WithParamInterface<BadTextCase> {};

// Catches the exception by hand because its text has to be examined. The call to ADD_FAILURE is
// reached only if the reader accepts the text.
TEST_P(PackageFormBadText, IsRefusedWithTheLine) {
  try {
    ReadComponentText(GetParam().text, nullptr, form.Methods());
    ADD_FAILURE() << "read without an error";
  } catch (const EReadError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PackageFormBadText,
    ::testing::Values(
        BadTextCase{"Empty", "\n  \n", "empty"},
        BadTextCase{"NoObject", "thing W: VercanoWeb\nend\n", "Line 1: 'object' expected"},
        BadTextCase{"UnknownClass", "object W: TNothing\nend\n", "Line 1: class TNothing not found"},
        BadTextCase{"UnknownProperty", "object W: VercanoWeb\n  Color = 3\nend\n",
                    "Line 2: unknown property Color of VercanoWeb"},
        BadTextCase{"UnknownHandler", "object W: VercanoWeb\n  AlNotificarCarga = Nope\nend\n",
                    "Line 2: the form has no method Nope"},
        BadTextCase{"StringForInteger", "object W: VercanoWeb\n  Intervalo = '5'\nend\n",
                    "Line 2: integer expected"},
        BadTextCase{"IntegerForString", "object W: VercanoWeb\n  Direccion = 5\nend\n",
                    "Line 2: string expected"},
        BadTextCase{"IntegerTooLarge", "object W: VercanoWeb\n  Intervalo = 2147483648\nend\n",
                    "Line 2: integer out of range"},
        BadTextCase{"TrailingValueText", "object W: VercanoWeb\n  Intervalo = 5 6\nend\n",
                    "Line 2: unexpected text"},
        BadTextCase{"UnterminatedString", "object W: VercanoWeb\n  Direccion = 'abc\nend\n",
                    "Line 2: unterminated string"},
        BadTextCase{"CharacterCodeTooLarge", "object W: VercanoWeb\n  Direccion = #256\nend\n",
                    "Line 2: character code out of range"},
        BadTextCase{"MissingEquals", "object W: VercanoWeb\n  Intervalo 5\nend\n",
                    "Line 2: '=' expected"},
        BadTextCase{"MissingEnd", "object W: VercanoWeb\n  Intervalo = 5\n", "'end' expected"},
        BadTextCase{"NestedObject", "object W: VercanoWeb\n  object X: VercanoWeb\n  end\nend\n",
                    "Line 2: nested objects"},
        BadTextCase{"TextAfterEnd", "object W: VercanoWeb\nend\nobject X: VercanoWeb\n",
                    "Line 3: text after 'end'"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The table's accessors reach the class's own fields.
TEST(PackagePublishedAccess, ThroughTheTableReachesTheFields) {
  VercanoWeb web(nullptr);
  const TClassInfo& cls = VercanoWebTypeInfo::ClassInfo;
  SetStrProp(web, *GetPropInfo(cls, "Direccion"), "http://127.0.0.1/x");
  SetOrdProp(web, *GetPropInfo(cls, "Intervalo"), 1500);
  // Only the address of target matters: it gives the handler an identity to compare, and the empty
  // function never touches it.
  int target = 0;
  const TNotifyEvent handler([](void*, TObject*) {}, &target);
  SetMethodProp(web, *GetPropInfo(cls, "AlNotificarCarga"), handler);
  EXPECT_EQ(web.Direccion(), "http://127.0.0.1/x");
  EXPECT_EQ(web.Intervalo(), 1500);
  EXPECT_TRUE(web.AlNotificarCarga() == handler);

  // Never started: freed here, its body never runs.
  auto banner = std::make_unique<vercano::THiloBanner>("http://127.0.0.1/", 0, "/nonexistent");
  const TPropInfo* alfinalizar =
      GetPropInfo(vercano::THiloBannerTypeInfo::ClassInfo, "Alfinalizar");
  // Stops the test before the pointer is dereferenced if the table lacks the property.
  ASSERT_NE(alfinalizar, nullptr);
  SetMethodProp(*banner, *alfinalizar, handler);
  EXPECT_TRUE(banner->Alfinalizar() == handler);
}

// The first two calls use an accessor of the wrong kind on a fitting object. The last uses the
// right kind on an object of the ancestor class, which has no such field, so the accessor must
// check the object's class before it reaches into it.
TEST(PackagePublishedAccess, WrongKindOrClassIsRefused) {
  VercanoWeb web(nullptr);
  const TClassInfo& cls = VercanoWebTypeInfo::ClassInfo;
  EXPECT_THROW(SetOrdProp(web, *GetPropInfo(cls, "Direccion"), 1), EPropertyError);
  EXPECT_THROW(GetStrProp(web, *GetPropInfo(cls, "Intervalo")), EPropertyError);
  TWebBrowser browser(nullptr);
  EXPECT_THROW(GetStrProp(browser, *GetPropInfo(cls, "Direccion")), EPropertyError);
}

}  // namespace
