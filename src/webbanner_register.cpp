// The web banner unit's registration procedure.
#include "vercano/webbanner_register.h"

#include "vercano/ClassInfo.h"
#include "vercano/platform/Designer.h"

namespace vercano {

void Register() { platform::RegisterComponents("Pirvo", {&VercanoWebTypeInfo::ClassInfo}); }

}  // namespace vercano

void webbanner_Register() { vercano::Register(); }
