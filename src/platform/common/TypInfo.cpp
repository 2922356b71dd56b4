// Published properties and the form text writer and reader.
#include "vercano/platform/TypInfo.h"

#include <algorithm>
#include <charconv>

#include "vercano/platform/Browser.h"
#include "vercano/platform/Designer.h"
#include "vercano/platform/SysUtils.h"

namespace vercano::platform {

// --- Class references --------------------------------------------------------

namespace {

constexpr TPropInfo componentProperties[] = {
    // Written in the form's object line, not as a property line.
    FieldProperty<&TComponent::Name>("Name", /*stored=*/false),
};

}  // namespace

constinit const TClassInfo TObjectInfo("TObject", nullptr, typeid(TObject), {});
constinit const TClassInfo TComponentInfo(
    "TComponent", &TObjectInfo, typeid(TComponent), componentProperties,
    [](TComponent* owner) { return std::make_unique<TComponent>(owner); });
constinit const TClassInfo TWebBrowserInfo(
    "TWebBrowser", &TComponentInfo, typeid(TWebBrowser), {},
    [](TComponent* owner) -> std::unique_ptr<TComponent> {
      return std::make_unique<TWebBrowser>(owner);
    });
constinit const TClassInfo TThreadInfo("TThread", &TObjectInfo, typeid(TThread), {});

std::unique_ptr<TComponent> TClassInfo::Create(TComponent* owner) const {
  if (Factory == nullptr) {
    throw EComponentError(AnsiString(ClassName) + " is not a component class");
  }
  return Factory(owner);
}

bool TClassInfo::InheritsFrom(const TClassInfo& cls) const {
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent) {
    if (c == &cls) return true;
  }
  return false;
}

std::vector<const TPropInfo*> GetPropList(const TClassInfo& cls) {
  std::vector<const TClassInfo*> chain;
  for (const TClassInfo* c = &cls; c != nullptr; c = c->Parent) chain.push_back(c);
  std::vector<const TPropInfo*> list;
  for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
    for (const TPropInfo& prop : (*c)->Properties) list.push_back(&prop);
  }
  return list;
}

const TPropInfo* GetPropInfo(const TClassInfo& cls, std::string_view name) {
  for (const TPropInfo* prop : GetPropList(cls)) {
    if (SameText(prop->Name, name)) return prop;
  }
  return nullptr;
}

namespace detail {
void RaiseWrongInstance() {
  throw EPropertyError("Property used on an object of another class");
}
void RaiseWrongKind() { throw EPropertyError("Property given a value of another kind"); }
}  // namespace detail

namespace {
void RequireKind(const TPropInfo& prop, TTypeKind kind) {
  if (prop.Kind != kind) {
    throw EPropertyError("Property " + AnsiString(prop.Name) + " is of another kind");
  }
}
}  // namespace

AnsiString GetStrProp(const TObject& instance, const TPropInfo& prop) {
  RequireKind(prop, TTypeKind::tkLString);
  return std::get<AnsiString>(prop.Get(instance));
}

void SetStrProp(TObject& instance, const TPropInfo& prop, const AnsiString& value) {
  RequireKind(prop, TTypeKind::tkLString);
  prop.Set(instance, TPropValue(value));
}

std::int32_t GetOrdProp(const TObject& instance, const TPropInfo& prop) {
  RequireKind(prop, TTypeKind::tkInteger);
  return std::get<std::int32_t>(prop.Get(instance));
}

void SetOrdProp(TObject& instance, const TPropInfo& prop, std::int32_t value) {
  RequireKind(prop, TTypeKind::tkInteger);
  prop.Set(instance, TPropValue(value));
}

TNotifyEvent GetMethodProp(const TObject& instance, const TPropInfo& prop) {
  RequireKind(prop, TTypeKind::tkMethod);
  return std::get<TNotifyEvent>(prop.Get(instance));
}

void SetMethodProp(TObject& instance, const TPropInfo& prop, const TNotifyEvent& value) {
  RequireKind(prop, TTypeKind::tkMethod);
  prop.Set(instance, TPropValue(value));
}

// --- The form's named methods ------------------------------------------------

void TMethodTable::Add(const AnsiString& name, const TNotifyEvent& handler) {
  for (auto& [known, method] : methods_) {
    if (SameText(known, name)) {
      method = handler;
      return;
    }
  }
  methods_.emplace_back(name, handler);
}

std::optional<TNotifyEvent> TMethodTable::Find(std::string_view name) const {
  for (const auto& [known, method] : methods_) {
    if (SameText(known, name)) return method;
  }
  return std::nullopt;
}

std::optional<AnsiString> TMethodTable::NameOf(const TNotifyEvent& handler) const {
  for (const auto& [known, method] : methods_) {
    if (method == handler) return known;
  }
  return std::nullopt;
}

// --- Form text writer --------------------------------------------------------

namespace {

constexpr std::string_view indent = "  ";

bool Printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// 'text' with '' for a quote; bytes outside printable ASCII as #n between
// the quoted runs: 'a'#13#10'b'. The empty text is ''.
AnsiString QuoteString(std::string_view text) {
  if (text.empty()) return "''";
  AnsiString out;
  bool quoted = false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (Printable(c)) {
      if (!quoted) out += '\'';
      quoted = true;
      out += ch;
      if (ch == '\'') out += '\'';
    } else {
      if (quoted) out += '\'';
      quoted = false;
      out += '#';
      out += std::to_string(c);
    }
  }
  if (quoted) out += '\'';
  return out;
}

}  // namespace

AnsiString WriteComponentText(const TComponent& component, const TMethodTable& methods) {
  TComponentClass cls = ClassOf(component);
  if (cls == nullptr) {
    throw EWriteError("The class of component " + component.Name + " is not registered");
  }
  AnsiString text = "object ";
  if (!component.Name.empty()) text += component.Name + ": ";
  text += AnsiString(cls->ClassName) + "\n";
  for (const TPropInfo* prop : GetPropList(*cls)) {
    if (!prop->Stored) continue;
    AnsiString value;
    switch (prop->Kind) {
      case TTypeKind::tkLString:
        value = QuoteString(GetStrProp(component, *prop));
        break;
      case TTypeKind::tkInteger: {
        const std::int32_t number = GetOrdProp(component, *prop);
        if (prop->Default && *prop->Default == number) continue;
        value = std::to_string(number);
        break;
      }
      case TTypeKind::tkMethod: {
        const TNotifyEvent handler = GetMethodProp(component, *prop);
        if (!handler.Assigned()) continue;
        std::optional<AnsiString> name = methods.NameOf(handler);
        // Leaving the event out would lose the handler without a word.
        if (!name) {
          throw EWriteError("The handler of " + AnsiString(prop->Name) + " of " + component.Name +
                            " is not one of the form's methods");
        }
        value = *name;
        break;
      }
    }
    text += AnsiString(indent) + AnsiString(prop->Name) + " = " + value + "\n";
  }
  text += "end\n";
  return text;
}

// --- Form text reader --------------------------------------------------------

namespace {

bool IdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IdentChar(char c) { return IdentStart(c) || (c >= '0' && c <= '9'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Blank(char c) { return c == ' ' || c == '\t'; }

// One line of the text, read left to right.
class LineCursor {
 public:
  LineCursor(std::string_view line, int number) : line_(line), number_(number) {}

  [[noreturn]] void Fail(const AnsiString& what) const {
    throw EReadError("Line " + std::to_string(number_) + ": " + what);
  }

  void SkipBlanks() {
    while (pos_ < line_.size() && Blank(line_[pos_])) ++pos_;
  }
  bool AtEnd() {
    SkipBlanks();
    return pos_ == line_.size();
  }
  bool Peek(char c) {
    SkipBlanks();
    return pos_ < line_.size() && line_[pos_] == c;
  }
  void Expect(char c) {
    if (!Peek(c)) Fail(AnsiString("'") + c + "' expected");
    ++pos_;
  }
  void ExpectEnd() {
    if (!AtEnd()) Fail("unexpected text after the value");
  }

  std::string_view Identifier() {
    SkipBlanks();
    const std::size_t start = pos_;
    if (pos_ >= line_.size() || !IdentStart(line_[pos_])) Fail("identifier expected");
    while (pos_ < line_.size() && IdentChar(line_[pos_])) ++pos_;
    return line_.substr(start, pos_ - start);
  }

  std::int32_t Integer() {
    SkipBlanks();
    const char* first = line_.data() + pos_;
    const char* last = line_.data() + line_.size();
    std::int32_t value = 0;
    if (first == last || !(Digit(*first) || *first == '-')) Fail("integer expected");
    auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc::result_out_of_range) Fail("integer out of range");
    if (error != std::errc()) Fail("integer expected");
    pos_ += static_cast<std::size_t>(end - first);
    return value;
  }

  // Quoted runs and #n bytes, without blanks between them.
  AnsiString String() {
    SkipBlanks();
    AnsiString value;
    bool any = false;
    while (pos_ < line_.size()) {
      if (line_[pos_] == '\'') {
        ++pos_;
        for (;;) {
          if (pos_ >= line_.size()) Fail("unterminated string");
          const char c = line_[pos_++];
          if (c != '\'') {
            value += c;
          } else if (pos_ < line_.size() && line_[pos_] == '\'') {
            value += '\'';
            ++pos_;
          } else {
            break;
          }
        }
      } else if (line_[pos_] == '#') {
        ++pos_;
        const std::size_t start = pos_;
        int code = 0;
        while (pos_ < line_.size() && Digit(line_[pos_])) {
          code = code * 10 + (line_[pos_] - '0');
          if (code > 255) Fail("character code out of range");
          ++pos_;
        }
        if (pos_ == start) Fail("character code expected");
        value += static_cast<char>(code);
      } else {
        break;
      }
      any = true;
    }
    if (!any) Fail("string expected");
    return value;
  }

 private:
  std::string_view line_;
  int number_;
  std::size_t pos_ = 0;
};

// The lines of text, without their LF or CR LF; blank lines skipped.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  // The next non-blank line, or none at the end of the text.
  std::optional<LineCursor> Next() {
    while (pos_ < text_.size()) {
      std::size_t end = text_.find('\n', pos_);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view line = text_.substr(pos_, end - pos_);
      pos_ = end + 1;
      ++number_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      LineCursor cursor(line, number_);
      if (!cursor.AtEnd()) return LineCursor(line, number_);
    }
    return std::nullopt;
  }
  int LineNumber() const { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int number_ = 0;
};

void ReadProperty(LineCursor& line, std::string_view name, TComponent& component,
                  const TClassInfo& cls, const TMethodTable& methods) {
  const TPropInfo* prop = GetPropInfo(cls, name);
  if (prop == nullptr) {
    line.Fail("unknown property " + AnsiString(name) + " of " + AnsiString(cls.ClassName));
  }
  line.Expect('=');
  switch (prop->Kind) {
    case TTypeKind::tkLString: {
      AnsiString value = line.String();
      line.ExpectEnd();
      SetStrProp(component, *prop, value);
      break;
    }
    case TTypeKind::tkInteger: {
      const std::int32_t value = line.Integer();
      line.ExpectEnd();
      SetOrdProp(component, *prop, value);
      break;
    }
    case TTypeKind::tkMethod: {
      const std::string_view handlerName = line.Identifier();
      line.ExpectEnd();
      std::optional<TNotifyEvent> handler = methods.Find(handlerName);
      if (!handler) line.Fail("the form has no method " + AnsiString(handlerName));
      SetMethodProp(component, *prop, *handler);
      break;
    }
  }
}

}  // namespace

std::unique_ptr<TComponent> ReadComponentText(std::string_view text, TComponent* owner,
                                              const TMethodTable& methods) {
  LineReader lines(text);
  std::optional<LineCursor> header = lines.Next();
  if (!header) throw EReadError("The form text is empty");
  if (!SameText(header->Identifier(), "object")) header->Fail("'object' expected");
  std::string_view name;
  std::string_view className = header->Identifier();
  if (header->Peek(':')) {
    header->Expect(':');
    name = className;
    className = header->Identifier();
  }
  header->ExpectEnd();
  TComponentClass cls = GetClass(className);
  if (cls == nullptr) header->Fail("class " + AnsiString(className) + " not found");

  std::unique_ptr<TComponent> component = cls->Create(owner);
  component->Name = AnsiString(name);
  for (;;) {
    std::optional<LineCursor> line = lines.Next();
    if (!line) throw EReadError("Line " + std::to_string(lines.LineNumber()) + ": 'end' expected");
    const std::string_view word = line->Identifier();
    if (SameText(word, "end")) {
      line->ExpectEnd();
      break;
    }
    if (SameText(word, "object") || SameText(word, "inherited") ||
        SameText(word, "inline")) {
      line->Fail("nested objects are not supported");
    }
    ReadProperty(*line, word, *component, *cls, methods);
  }
  if (std::optional<LineCursor> rest = lines.Next()) rest->Fail("text after 'end'");
  return component;
}

}  // namespace vercano::platform
