/*
 * Decides both marks by the presence of a key alone, and answers false for a null object.
 */
#include "warden/controllers/object_marks.h"

#include "warden/platform.h"

namespace warden::controllers {

bool kvtManaged(const kube::Object* obj) { return obj != nullptr && obj->HasAnnotation(kManagedAnnotation); }

bool isGatekeeperResource(const kube::Object* obj) { return obj != nullptr && obj->HasLabel(kGatekeeperSystemLabel); }

}  // namespace warden::controllers
