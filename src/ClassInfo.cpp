// Class references of the package's classes. Constant data: nothing runs
// when the library is loaded.
#include "vercano/ClassInfo.h"

#include <memory>
#include <typeinfo>

#include "vercano/Hilo.h"
#include "vercano/HiloBanner.h"
#include "vercano/webbanner.h"

namespace vercano {

using platform::FieldProperty;
using platform::TClassInfo;
using platform::TComponent;
using platform::TPropInfo;

// The name strings are separate from the member pointers, so renaming a field leaves its published
// name unchanged. constinit rejects any entry that would need run-time initialisation.
constinit const TPropInfo VercanoWebTypeInfo::Published[] = {
    FieldProperty<&VercanoWeb::FDireccion>("Direccion"),
    FieldProperty<&VercanoWeb::FIntervalo>("Intervalo"),
    FieldProperty<&VercanoWeb::FAlNotificarCarga>("AlNotificarCarga"),
};

// Taking the parent's address is a constant expression, so this doesn't depend on initialisation
// order across source files. The lambda captures nothing, which lets it be constant too.
constinit const TClassInfo VercanoWebTypeInfo::ClassInfo(
    "VercanoWeb", &platform::TWebBrowserInfo, typeid(VercanoWeb), Published,
    [](TComponent* owner) -> std::unique_ptr<TComponent> {
      // The caller receives ownership through the unique_ptr; owner is only passed to the
      // constructor.
      return std::make_unique<VercanoWeb>(owner);
    });

constinit const TPropInfo THiloBannerTypeInfo::Published[] = {
    FieldProperty<&THiloBanner::FAlfinalizar>("Alfinalizar"),
};

// No creation function is given here, unlike VercanoWeb's entry.
constinit const TClassInfo THiloBannerTypeInfo::ClassInfo("THiloBanner", &platform::TThreadInfo,
                                                          typeid(THiloBanner), Published);

// The empty list publishes no properties; THilo::Crear takes the handlers as arguments and sets
// them before the thread resumes.
constinit const TClassInfo THiloTypeInfo::ClassInfo("THilo", &platform::TThreadInfo, typeid(THilo),
                                                    {});

}  // namespace vercano
