// The simulated API server's request handling, independent of HTTP: a request
// (method, path, query, body) goes in, a response (status, JSON body or a
// watch stream) comes out. It serves discovery, and get, list, watch,
// create, update, patch, delete and deletecollection on every registered
// resource and their status subresources, with the API server's Status
// answers for every failure; the test controls (counters, injected faults)
// see every resource request. Requests of identities that are not
// all-powerful are authorised by RBAC first (tools/kubesim/rbac.h), and their
// writes of RBAC objects checked against escalation; SelfSubjectAccessReviews
// answer what a caller may do.
//
// Thread-safe: any number of threads may call Handle at once; state lives in
// the Cluster, behind its store's lock.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kube/core/error.h"
#include "tools/kubesim/cluster.h"
#include "tools/kubesim/control.h"
#include "tools/kubesim/rbac.h"
#include "tools/kubesim/request_path.h"
#include "tools/kubesim/watch.h"

namespace kubesim {

struct ApiRequest {
  std::string method;  // GET, POST, PUT, PATCH, DELETE
  std::string path;    // percent-decoded, without the query
  std::multimap<std::string, std::string> query;
  std::string body;
  std::string content_type;
  std::string accept;
  std::string user_agent;
  // Who asks. Unset: an all-powerful client (the administrator's
  // credentials, or a server without authentication); set: an identity whose
  // requests RBAC authorises.
  std::optional<UserInfo> user;

  // The first value of a query parameter, "" when absent.
  std::string Param(const std::string& key) const;
  bool HasParam(const std::string& key) const { return query.count(key) > 0; }
};

struct ApiResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set for watch requests: the body is streamed from here instead.
  std::shared_ptr<WatchStream> watch;

  // The Status answer for an API error (its code and Status JSON; a
  // Retry-After header when the Status suggests a delay).
  static ApiResponse FromError(const kube::Error& err);
  static ApiResponse JSON(int status, std::string body);
};

struct ApiServerOptions {
  // Time-out of watches that do not ask for one.
  std::chrono::milliseconds default_watch_timeout = std::chrono::minutes(30);
  // Interval of BOOKMARK events on watches that allow them.
  std::chrono::milliseconds bookmark_interval = std::chrono::seconds(60);
};

class ApiServer {
 public:
  // `cluster` and `control` must outlive the server.
  ApiServer(Cluster& cluster, Control& control, ApiServerOptions options);

  ApiResponse Handle(const ApiRequest& request);
  // The Forbidden error when RBAC refuses the request (never for requests
  // without a user or of privileged users); no error when it is allowed.
  kube::Error Authorize(const ApiRequest& request);
  // The "host:port" that /api reports.
  void SetServerAddress(std::string address);

 private:
  ApiResponse HandleResource(const ApiRequest& req, const RequestPath& path);
  // The discovery documents: /api, /apis, a group, a group-version.
  ApiResponse HandleDiscovery(const ApiRequest& req, const RequestPath& path);
  // /openapi/v3 and the group-versions' documents below it.
  ApiResponse HandleOpenAPIV3(const ApiRequest& req);
  ApiResponse SelfSubjectAccessReview(const ApiRequest& req);
  ApiResponse Get(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info);
  ApiResponse List(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info);
  ApiResponse Watch(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info);
  ApiResponse Create(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info);
  ApiResponse Update(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info);
  ApiResponse Patch(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info);
  ApiResponse ServerSideApply(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info);
  ApiResponse Delete(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info);
  ApiResponse DeleteCollection(const ApiRequest& req, const ResourceInfo& r, const RequestInfo& info);

  Cluster& cluster_;
  Control& control_;
  ApiServerOptions options_;
  std::mutex address_mu_;
  std::string address_;
};

}  // namespace kubesim
