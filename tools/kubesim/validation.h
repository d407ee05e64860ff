// Validation of incoming objects the way the API server checks every object's
// metadata: the name by the resource's naming rule, generateName, and label
// keys and values. Errors are Invalid (422) Status errors whose causes carry
// the field paths and the API server's texts.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kube/core/error.h"
#include "kube/core/object.h"
#include "tools/kubesim/resources.h"

namespace kubesim {

// Problems with `name` under `rule`, empty when it is valid (texts such as
// "a lowercase RFC 1123 label must consist of ...").
std::vector<std::string> NameProblems(ResourceInfo::NameRule rule, std::string_view name);

// The causes found in the metadata of `obj` (a decoded object with a name
// already set).
std::vector<kube::StatusCause> ValidateMetadata(const ResourceInfo& resource, const kube::Json& obj);
// The value rules of the kinds an operator writes that would otherwise take
// anything: a deployment's replicas at least 0, a webhook's timeoutSeconds
// within 1..30. Problems are appended to `causes`.
void ValidateSpec(const ResourceInfo& resource, const kube::Json& obj, std::vector<kube::StatusCause>& causes);
// Fields an update may not change: a Deployment's selector, a Service's
// cluster IP once set, a CustomResourceDefinition's scope.
void ValidateUpdate(const ResourceInfo& resource, const kube::Json& obj, const kube::Json& old,
                    std::vector<kube::StatusCause>& causes);

// An Invalid error for `obj` of `resource` with `causes`, named by kind:
// `Deployment.apps "x" is invalid: metadata.name: Invalid value: ...`.
kube::Error InvalidObject(const ResourceInfo& resource, std::string_view name,
                          std::vector<kube::StatusCause> causes);

// The cause "Invalid value: <value>: <detail>" for `field`.
kube::StatusCause InvalidValue(std::string field, std::string_view quoted_value, std::string_view detail);
// The cause "Required value: <detail>" for `field`.
kube::StatusCause RequiredValue(std::string field, std::string_view detail);

}  // namespace kubesim
