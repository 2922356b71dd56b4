// Class references with their published properties, and the text form in
// which a designer saves a component's stored properties and reads them
// back.
#pragma once

#include "vercano/Export.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "vercano/platform/Classes.h"
#include "vercano/platform/System.h"

namespace vercano::platform {

// The kinds of value a published property holds.
enum class TTypeKind { tkLString, tkInteger, tkMethod };

// A property's value, of the alternative that matches its kind.
using TPropValue = std::variant<AnsiString, std::int32_t, TNotifyEvent>;

// Raised when a property is read or written on an object of another class,
// or given a value of another kind.
class VERCANO_PLATFORM_API EPropertyError : public Exception {
  using Exception::Exception;
};

// One published property. Get and Set read and write the field behind it
// directly (no side effects).
struct VERCANO_PLATFORM_API TPropInfo {
  std::string_view Name;
  TTypeKind Kind;
  TPropValue (*Get)(const TObject& instance);
  void (*Set)(TObject& instance, const TPropValue& value);
  // False for a property the form writer leaves out.
  bool Stored;
  // An integer property equal to its default is not written; none means
  // every value is written, 0 included.
  std::optional<std::int32_t> Default;
};

class TClassInfo;
// A class reference, as RegisterComponents and the class registry take it.
using TComponentClass = const TClassInfo*;

// A class reference: the class's name, its parent's reference, its own
// published properties in declaration order, and, for component classes, a
// factory. Instances are constant data, built without running code.
class VERCANO_PLATFORM_API TClassInfo {
 public:
  // Creates an instance with owner (may be null). With an owner, the owner
  // destroys the component when it goes: release() the pointer to leave it
  // to the owner, or reset it before the owner goes.
  using TFactory = std::unique_ptr<TComponent> (*)(TComponent* owner);

  constexpr TClassInfo(std::string_view className, const TClassInfo* parent,
                       const std::type_info& type, std::span<const TPropInfo> properties,
                       TFactory factory = nullptr)
      : ClassName(className),
        Parent(parent),
        Type(&type),
        Properties(properties),
        Factory(factory) {}

  std::string_view ClassName;
  const TClassInfo* Parent;
  const std::type_info* Type;
  std::span<const TPropInfo> Properties;
  TFactory Factory;

  // True for classes that can be created (components).
  bool IsComponentClass() const { return Factory != nullptr; }
  // Raises EComponentError (Designer.h) when the class has no factory.
  std::unique_ptr<TComponent> Create(TComponent* owner) const;
  // True when this class is cls or derives from it.
  bool InheritsFrom(const TClassInfo& cls) const;
};

// Every published property of cls: the root class's first, then each
// derived class's in declaration order.
VERCANO_PLATFORM_API std::vector<const TPropInfo*> GetPropList(const TClassInfo& cls);
// The property of that name (case-insensitive, as the framework's
// identifiers are), or null.
VERCANO_PLATFORM_API const TPropInfo* GetPropInfo(const TClassInfo& cls, std::string_view name);

// Typed access through a property; EPropertyError on a kind mismatch or an
// instance of another class.
VERCANO_PLATFORM_API AnsiString GetStrProp(const TObject& instance, const TPropInfo& prop);
VERCANO_PLATFORM_API void SetStrProp(TObject& instance, const TPropInfo& prop, const AnsiString& value);
VERCANO_PLATFORM_API std::int32_t GetOrdProp(const TObject& instance, const TPropInfo& prop);
VERCANO_PLATFORM_API void SetOrdProp(TObject& instance, const TPropInfo& prop, std::int32_t value);
VERCANO_PLATFORM_API TNotifyEvent GetMethodProp(const TObject& instance, const TPropInfo& prop);
VERCANO_PLATFORM_API void SetMethodProp(TObject& instance, const TPropInfo& prop, const TNotifyEvent& value);

// The class references of the framework's own classes.
extern VERCANO_PLATFORM_API const TClassInfo TObjectInfo;
extern VERCANO_PLATFORM_API const TClassInfo TComponentInfo;  // publishes Name, written in the form's object line
extern VERCANO_PLATFORM_API const TClassInfo TWebBrowserInfo;
extern VERCANO_PLATFORM_API const TClassInfo TThreadInfo;

namespace detail {
template <typename T>
struct FieldTraits;
template <typename Class, typename Field>
struct FieldTraits<Field Class::*> {
  using ClassType = Class;
  using FieldType = Field;
};

template <typename Field>
constexpr TTypeKind KindOf() {
  if constexpr (std::is_same_v<Field, AnsiString>) {
    return TTypeKind::tkLString;
  } else if constexpr (std::is_same_v<Field, std::int32_t>) {
    return TTypeKind::tkInteger;
  } else {
    static_assert(std::is_same_v<Field, TNotifyEvent>, "unsupported published field type");
    return TTypeKind::tkMethod;
  }
}

// Raise EPropertyError: the object is not of the property's class, or the
// value is not of the property's kind.
[[noreturn]] VERCANO_PLATFORM_API void RaiseWrongInstance();
[[noreturn]] VERCANO_PLATFORM_API void RaiseWrongKind();
}  // namespace detail

// A published property read and written straight through the field:
//   FieldProperty<&VercanoWeb::FDireccion>("Direccion")
// Taken where the field is accessible (the class or a friend of it).
template <auto Field>
constexpr TPropInfo FieldProperty(std::string_view name, bool stored = true,
                                  std::optional<std::int32_t> defaultValue = std::nullopt) {
  using Traits = detail::FieldTraits<decltype(Field)>;
  using Class = typename Traits::ClassType;
  using Value = typename Traits::FieldType;
  return TPropInfo{
      name,
      detail::KindOf<Value>(),
      [](const TObject& instance) -> TPropValue {
        const auto* object = dynamic_cast<const Class*>(&instance);
        if (object == nullptr) detail::RaiseWrongInstance();
        return TPropValue(std::in_place_type<Value>, object->*Field);
      },
      [](TObject& instance, const TPropValue& value) {
        auto* object = dynamic_cast<Class*>(&instance);
        if (object == nullptr) detail::RaiseWrongInstance();
        const Value* typed = std::get_if<Value>(&value);
        if (typed == nullptr) detail::RaiseWrongKind();
        object->*Field = *typed;
      },
      stored,
      defaultValue};
}

// --- Form text ---------------------------------------------------------------

// The form's named methods: the handlers a form offers its components'
// events, by name. The writer stores an event as the name of its handler;
// the reader resolves names back to handlers.
class VERCANO_PLATFORM_API TMethodTable {
 public:
  // Adds or replaces the handler of that name.
  void Add(const AnsiString& name, const TNotifyEvent& handler);
  // The handler named name (case-insensitive), or none.
  std::optional<TNotifyEvent> Find(std::string_view name) const;
  // The name of handler (same code and object), or none.
  std::optional<AnsiString> NameOf(const TNotifyEvent& handler) const;

 private:
  std::vector<std::pair<AnsiString, TNotifyEvent>> methods_;
};

// The form text is malformed, names an unknown property or handler, or
// holds a value of the wrong kind.
class VERCANO_PLATFORM_API EReadError : public Exception {
  using Exception::Exception;
};
// A stored value cannot be written (an assigned handler the form's methods
// do not name).
class VERCANO_PLATFORM_API EWriteError : public Exception {
  using Exception::Exception;
};

// The component's stored properties as form text:
//   object Name: ClassName
//     Direccion = 'http://host/banner'
//     Intervalo = 0
//     AlNotificarCarga = FormBannerLoaded
//   end
// An empty Name gives "object ClassName". Strings are quoted, with '' for
// a quote and #n for bytes outside printable ASCII; an unassigned event is
// left out. The component's class must be registered (Designer.h).
VERCANO_PLATFORM_API AnsiString WriteComponentText(const TComponent& component, const TMethodTable& methods);

// Reads one object of that text: creates the component of the named
// registered class with owner (see TClassInfo::TFactory), sets its Name and
// every property listed. Lines end with LF or CR LF.
VERCANO_PLATFORM_API std::unique_ptr<TComponent> ReadComponentText(std::string_view text, TComponent* owner,
                                              const TMethodTable& methods);

}  // namespace vercano::platform
