// DirectClient: the Client and Watcher that talk to the API server directly,
// with no cache: every call is one request (plus REST mapping look-ups, which
// the mapper answers from memory). It is the building block that cached
// clients wrap.
//
// Thread-safe: one DirectClient serves all threads.
#pragma once

#include <memory>

#include "kube/client/client.h"
#include "kube/config/rest_config.h"
#include "kube/discovery/rest_mapper.h"
#include "kube/rest/rest_client.h"

namespace kube {

class DirectClient : public Client, public Watcher {
 public:
  DirectClient(std::shared_ptr<RestClient> rest, std::shared_ptr<RESTMapper> mapper)
      : rest_(std::move(rest)), mapper_(std::move(mapper)) {}

  // A client for `config` with its own RestClient and a discovery-backed
  // REST mapper (which reads discovery here: an unreachable server is an
  // error).
  static Result<std::shared_ptr<DirectClient>> New(const RestConfig& config);

  Result<Object> Get(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns,
                     std::string_view name) override;
  Result<ObjectList> List(const Context& ctx, const GroupVersionKind& gvk, const ListOptions& options) override;
  // Decodes the answer item by item: only one item at a time exists as a
  // JSON tree, never the whole page.
  Result<ObjectList> ListEach(const Context& ctx, const GroupVersionKind& gvk, const ListOptions& options,
                              const std::function<Error(Object&)>& each) override;
  Error Create(const Context& ctx, Object& obj) override;
  Error Update(const Context& ctx, Object& obj) override;
  Error Patch(const Context& ctx, Object& obj, const Json& merge_patch) override;
  Error Delete(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns, std::string_view name,
               const DeleteOptions& options = {}) override;
  Error UpdateStatus(const Context& ctx, Object& obj) override;
  Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, const GroupVersionKind& gvk,
                                             const WatchOptions& options) override;

  RESTMapper& mapper() { return *mapper_; }
  RestClient& rest() { return *rest_; }

 private:
  struct Target;
  Result<Target> Resolve(const GroupVersionKind& gvk, std::string_view ns, std::string_view name,
                         std::string_view subresource, bool creating);
  Error Write(const Context& ctx, Object& obj, const char* method, std::string_view subresource, std::string body,
              const char* content_type);

  std::shared_ptr<RestClient> rest_;
  std::shared_ptr<RESTMapper> mapper_;
};

}  // namespace kube
