// The two marks by which the operator recognises a Gatekeeper object of its
// own: the managed annotation, which every object it installs carries, and
// Gatekeeper's label "gatekeeper.sh/system". Create-or-update, removal,
// detach and the watches all test objects with these.
//
// Pure functions of their argument; callable from any thread.
#pragma once

#include "kube/core/object.h"

namespace warden::controllers {

// True when `obj` is not null and its annotations hold the managed marker's
// key, whatever the value.
bool kvtManaged(const kube::Object* obj);

// True when `obj` is not null and its labels hold "gatekeeper.sh/system",
// whatever the value.
bool isGatekeeperResource(const kube::Object* obj);

}  // namespace warden::controllers
