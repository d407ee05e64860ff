/*
 * Runs DirectClient against a scripted transport and a fixed table of kinds, so what it sends and
 * how it reads answers can be checked without a server. A test builds a Fixture, sets the answer
 * first, makes the call, and then compares the recorded request or the returned value or error.
 * The transport answers in three ways: a handler computes a reply from the request, a pushed reply
 * serves one coming call, and a pushed stream script serves a watch. Most tests loop over a table
 * of named cases, where a failed ASSERT leaves the whole test and so skips the cases after it.
 */
#include "kube/client/direct_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "kube/discovery/testing/static_rest_mapper.h"
#include "kube/rest/testing/fake_transport.h"

namespace kube {
namespace {

// The calls of these tests have no deadline of their own.
const kube::Context ctx;

// An empty group is the core group, served under /api/v1. A named group such as "apps" is served
// under /apis/apps/v1, so these three kinds cover both path forms.
const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
const GroupVersionKind kNamespace{"", "v1", "Namespace"};
const GroupVersionKind kDeployment{"apps", "v1", "Deployment"};

// The fixture keeps its own pointer to the transport that the RestClient also holds, so a test can
// script answers and read back requests after the client is built.
struct Fixture {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<StaticRESTMapper> mapper = std::make_shared<StaticRESTMapper>();
  std::shared_ptr<DirectClient> client;

  Fixture() {
    // The last argument tells whether the kind is namespaced. Namespace is registered with false,
    // which is why a namespace given for it must not show up in the path.
    mapper->Add(kConfigMap, "configmaps", true).Add(kNamespace, "namespaces", false).Add(kDeployment, "deployments", true);
    client = std::make_shared<DirectClient>(std::make_shared<RestClient>(transport, nullptr, nullptr), mapper);
  }
  // Needs at least one recorded request, because back() on an empty container is undefined; call
  // it after a call that is known to have sent something.
  HttpRequest Last() { return transport->requests().back(); }
};

// An empty namespace is left unset rather than written as "", but the name is written even when
// empty; the update-without-name case depends on that.
Object MakeObject(const GroupVersionKind& gvk, const std::string& ns, const std::string& name) {
  Object o;
  o.SetGroupVersionKind(gvk);
  if (!ns.empty()) o.SetNamespace(ns);
  o.SetName(name);
  return o;
}

TEST(DirectClientTest, PathsFollowTheMapping) {
  struct Case {
    std::string name;
    std::function<Error(DirectClient&)> call;
    std::string want_method;
    std::string want_path;
  };
  // The table compares the whole path with its query, so it also fixes the order of the
  // parameters, the escaping of "=" as %3D and the omission of unset options.
  const std::vector<Case> cases = {
      {"get namespaced", [](DirectClient& c) { return c.Get(ctx, kConfigMap, "a", "cm").error(); }, "GET",
       "/api/v1/namespaces/a/configmaps/cm"},
      {"get cluster-scoped ignores the namespace",
       [](DirectClient& c) { return c.Get(ctx, kNamespace, "ignored", "kube-system").error(); }, "GET",
       "/api/v1/namespaces/kube-system"},
      {"list all namespaces with options",
       [](DirectClient& c) {
         ListOptions o;
         o.label_selector = "app=web";
         o.field_selector = "metadata.name=x";
         o.limit = 2;
         o.continue_token = "tok";
         return c.List(ctx, kDeployment, o).error();
       },
       "GET", "/apis/apps/v1/deployments?labelSelector=app%3Dweb&fieldSelector=metadata.name%3Dx&limit=2&continue=tok"},
      {"create",
       [](DirectClient& c) {
         // The name is set here but missing from the expected path: a create posts to the
         // collection, while update and patch address the object by name.
         Object o = MakeObject(kDeployment, "a", "web");
         return c.Create(ctx, o);
       },
       "POST", "/apis/apps/v1/namespaces/a/deployments"},
      {"update",
       [](DirectClient& c) {
         Object o = MakeObject(kDeployment, "a", "web");
         return c.Update(ctx, o);
       },
       "PUT", "/apis/apps/v1/namespaces/a/deployments/web"},
      {"update status",
       [](DirectClient& c) {
         Object o = MakeObject(kDeployment, "a", "web");
         return c.UpdateStatus(ctx, o);
       },
       "PUT", "/apis/apps/v1/namespaces/a/deployments/web/status"},
      {"patch",
       [](DirectClient& c) {
         Object o = MakeObject(kNamespace, "", "team");
         return c.Patch(ctx, o, {{"metadata", {{"labels", {{"a", "b"}}}}}});
       },
       "PATCH", "/api/v1/namespaces/team"},
      {"delete", [](DirectClient& c) { return c.Delete(ctx, kConfigMap, "a", "cm"); }, "DELETE",
       "/api/v1/namespaces/a/configmaps/cm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps earlier requests out of Last().
    Fixture f;
    f.transport->SetHandler([](const HttpRequest& r) -> Result<HttpResponse> {
      Json body = {{"apiVersion", "v1"}, {"kind", "Thing"}, {"metadata", {{"name", "x"}}}};
      // Among these cases "deployments?" occurs just in the list request, the one with a query. It
      // gets a body with an items array, the others a single object.
      if (r.path.find("deployments?") != std::string::npos) body = {{"items", Json::array()}};
      return JSONResponse(200, body);
    });
    Error err = c.call(*f.client);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(f.Last().method, c.want_method);
    EXPECT_EQ(f.Last().path, c.want_path);
  }
}

TEST(DirectClientTest, RequestBodies) {
  Fixture f;
  f.transport->SetHandler([](const HttpRequest&) -> Result<HttpResponse> {
    return JSONResponse(200, {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "team"}}}});
  });
  // The object merely names the target of the patch. The body sent is the merge patch alone, as
  // the next check shows.
  Object ns = MakeObject(kNamespace, "", "team");
  ASSERT_FALSE(f.client->Patch(ctx, ns, {{"metadata", {{"labels", {{"a", "b"}}}}}}));
  EXPECT_EQ(f.Last().body, R"({"metadata":{"labels":{"a":"b"}}})");
  EXPECT_EQ(HeaderValue(f.Last().headers, "Content-Type"), "application/merge-patch+json");
  EXPECT_EQ(ns.GetName(), "team");

  // With default options the request has no body at all, not an empty DeleteOptions document.
  ASSERT_FALSE(f.client->Delete(ctx, kNamespace, "", "team"));
  EXPECT_EQ(f.Last().body, "");
  DeleteOptions o;
  o.propagation_policy = "Foreground";
  // Zero is a real value here. The field is an optional, so a set 0 must reach the body as
  // gracePeriodSeconds 0, while an unset one is left out.
  o.grace_period_seconds = 0;
  o.precondition_uid = "u-1";
  ASSERT_FALSE(f.client->Delete(ctx, kNamespace, "", "team", o));
  // Both sides are parsed before comparing, so member order and white space don't matter.
  EXPECT_EQ(Json::parse(f.Last().body),
            Json::parse(R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Foreground",
                            "gracePeriodSeconds":0,"preconditions":{"uid":"u-1"}})"));
}

TEST(DirectClientTest, CallerErrors) {
  // One fixture serves all the cases, so the check after the loop covers every call made here.
  Fixture f;
  Object no_ns = MakeObject(kConfigMap, "", "cm");
  // No apiVersion or kind is set, so there is nothing to look up in the mapper. The expected
  // message quotes the object's whole JSON, so adding a field here changes that text.
  Object no_kind;
  no_kind.SetName("x");
  Object no_name = MakeObject(kConfigMap, "a", "");
  struct Case {
    std::string name;
    std::function<Error()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"create without namespace", [&] { return f.client->Create(ctx, no_ns); },
       "an empty namespace may not be set during creation"},
      {"get without namespace", [&] { return f.client->Get(ctx, kConfigMap, "", "cm").error(); },
       "an empty namespace may not be set when a resource name is provided"},
      {"update without name", [&] { return f.client->Update(ctx, no_name); }, "resource name may not be empty"},
      {"object without kind", [&] { return f.client->Create(ctx, no_kind); },
       "Object 'Kind' is missing in '{\"metadata\":{\"name\":\"x\"}}'"},
      {"unknown kind",
       [&] {
         // Widget was not added to the fixture's mapper, so the look-up itself fails and no
         // request is made.
         return f.client->Get(ctx, {"example.com", "v1", "Widget"}, "a", "w").error();
       },
       "no matches for kind \"Widget\" in version \"example.com/v1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.call();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
  }
  EXPECT_TRUE(f.transport->requests().empty()) << "nothing was sent";
}

TEST(DirectClientTest, AnswersAndErrors) {
  Fixture f;
  // The items carry neither apiVersion nor kind, and the checks below expect the client to fill
  // both in from the kind that was asked for.
  f.transport->Push(JSONResponse(200, Json::parse(R"({"apiVersion":"v1","kind":"ConfigMapList",
      "metadata":{"resourceVersion":"42","continue":"next"},
      "items":[{"metadata":{"name":"a","namespace":"x"}},{"metadata":{"name":"b","namespace":"y"}}]})")));
  auto list = f.client->List(ctx, kConfigMap, {});
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(list->gvk.kind, "ConfigMapList");
  EXPECT_EQ(list->resource_version, "42");
  EXPECT_EQ(list->continue_token, "next");
  // ASSERT rather than EXPECT, since the lines below index items[1].
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[1].GetName(), "b");
  EXPECT_EQ(list->items[1].GetKind(), "ConfigMap") << "items get their kind";
  EXPECT_EQ(list->items[1].GetAPIVersion(), "v1");

  // The answer is either a response or a transport error. The predicate may be null, for a failure
  // that has no class to test, and is then skipped.
  struct Case {
    std::string name;
    Result<HttpResponse> answer;
    std::string want;
    bool (*is)(const Error&);
  };
  // A 404 with a Status body keeps the server's message. The 502 with HTML has no Status, so its
  // message is built from the verb, resource and name. A 200 whose body is cut short is still an
  // error.
  const Case cases[] = {
      {"not found", JSONResponse(404, NewNotFound("", "configmaps", "cm").status()->ToJSON()),
       "configmaps \"cm\" not found", IsNotFound},
      {"HTML error page", HttpResponse{502, {{"Content-Type", "text/html"}}, "<html>bad gateway</html>"},
       "an error on the server (\"unknown\") has prevented the request from succeeding (get configmaps cm)",
       IsInternalError},
      {"truncated body", HttpResponse{200, {}, R"({"apiVersion":"v1","kind":"Conf)"},
       "GET /api/v1/namespaces/a/configmaps/cm: the server answered with a body that is not JSON", nullptr},
      {"connection refused", Error::New("Get \"http://127.0.0.1:1/\": Couldn't connect", Error::Kind::kTransport),
       "Get \"http://127.0.0.1:1/\": Couldn't connect", IsTransport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pushed answer is used up by the Get that follows, so the cases can share one fixture.
    f.transport->Push(c.answer);
    auto got = f.client->Get(ctx, kConfigMap, "a", "cm");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    if (c.is) {
      EXPECT_TRUE(c.is(got.error()));
    }
  }
}

// List bodies decoded item by item: every shape of answer, read through
// ListEach and through List, which must agree.
TEST(DirectClientTest, ListBodies) {
  // A non-empty error means both calls must fail with exactly that text; names and rv are then not
  // compared.
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> names;  // of the items, in order
    std::string rv;
    std::string error;  // "" when the list decodes
  };
  // The prefix includes ?limit=2 because the loop sets that limit; changing it there changes these
  // texts.
  const std::string path = "GET /api/v1/configmaps?limit=2: decoding the list: ";
  // Members may come in any order, so a resourceVersion after the items must still be picked up.
  // An "items" key deeper down, as a label or inside metadata, must not be taken for the list.
  const Case cases[] = {
      {"items and metadata in either order",
       R"({"items":[{"metadata":{"name":"a","labels":{"items":"x"}}},{"metadata":{"name":"b"},"data":{"k":[1,{}]}}],
           "metadata":{"resourceVersion":"7"},"kind":"ConfigMapList"})",
       {"a", "b"}, "7", ""},
      {"no items", R"({"metadata":{"resourceVersion":"8"}})", {}, "8", ""},
      {"null items", R"({"metadata":{"resourceVersion":"9"},"items":null})", {}, "9", ""},
      {"a nested member named items is not the list",
       R"({"metadata":{"resourceVersion":"1","items":[{"x":1}]},"items":[{"metadata":{"name":"c"}}]})", {"c"}, "1", ""},
      {"items not a list", R"({"items":{"a":{"metadata":{"name":"a"}}}})", {}, "", path + "\"items\" is not a list"},
      {"an item that is a string", R"({"items":[{"metadata":{"name":"a"}},"b"]})", {}, "",
       path + "an item is not a JSON object"},
      {"an item that is a list", R"({"items":[[{"metadata":{"name":"a"}}]]})", {}, "",
       path + "an item is not a JSON object"},
      {"not an object", R"([{"metadata":{"name":"a"}}])", {}, "", path + "not a JSON object"},
      {"empty body", "", {}, "", path + "not a JSON object"},
      {"cut short", R"({"items":[{"metadata":{"name":"a"}},{"meta)", {}, "",
       "GET /api/v1/configmaps?limit=2: the server answered with a body that is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ListOptions o;
    o.limit = 2;
    f.transport->Push(HttpResponse{200, {{"Content-Type", "application/json"}}, c.body});
    // In the failing cases this may already hold names, such as "a" when the second item is a
    // string, since items are handed over before the error is found.
    std::vector<std::string> seen;
    auto each = f.client->ListEach(ctx, kConfigMap, o, [&](Object& item) {
      EXPECT_EQ(item.GetKind(), "ConfigMap");
      seen.push_back(item.GetName());
      return Error();
    });
    // The same body is pushed again because ListEach used up the first copy.
    f.transport->Push(HttpResponse{200, {{"Content-Type", "application/json"}}, c.body});
    auto whole = f.client->List(ctx, kConfigMap, o);
    if (!c.error.empty()) {
      ASSERT_FALSE(each.ok());
      EXPECT_EQ(each.error().message(), c.error);
      ASSERT_FALSE(whole.ok());
      EXPECT_EQ(whole.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(each.ok()) << each.error().message();
    EXPECT_EQ(seen, c.names);
    EXPECT_TRUE(each->items.empty());
    EXPECT_EQ(each->resource_version, c.rv);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    std::vector<std::string> names;
    for (const Object& item : whole->items) names.push_back(item.GetName());
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(whole->resource_version, c.rv);
  }
}

// An error from the item handler ends the listing and is returned as it is.
TEST(DirectClientTest, ListEachStopsAtTheHandlersError) {
  Fixture f;
  f.transport->Push(HttpResponse{200, {}, R"({"items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}},
      {"metadata":{"name":"c"}}]})"});
  // Item "a" makes the count 1 and passes, "b" makes it 2 and returns the error, and "c" must not
  // be handed over, so the count stays at 2.
  int calls = 0;
  auto got =
      f.client->ListEach(ctx, kConfigMap, {}, [&](Object&) { return ++calls == 2 ? Error::New("full") : Error(); });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "full");
  EXPECT_EQ(calls, 2);
}

// Builds one event as a line of JSON ending in a newline. The type and name are inserted
// unescaped, so they must not contain quotes or backslashes.
std::string Event(const char* type, const char* name) {
  return std::string(R"({"type":")") + type + R"(","object":{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" +
         name + "\"}}}\n";
}

TEST(DirectClientTest, WatchStreams) {
  struct Case {
    std::string name;
    FakeTransport::StreamScript script;
    std::vector<std::string> want;  // "TYPE name", "end", or "error: ..."
  };
  // The default empty error stands for a clean close after the last chunk; a non-empty one makes
  // the connection fail there instead.
  auto script = [](std::vector<std::string> chunks, Error end = Error()) {
    FakeTransport::StreamScript s;
    s.chunks = std::move(chunks);
    s.end = std::move(end);
    return s;
  };
  // The first event is 89 bytes long with its newline, so the cuts at 17 and 77 both fall inside
  // it. The last chunk brings its final 12 bytes and the whole second event, and both must come
  // out in order.
  std::string two = Event("ADDED", "a") + Event("DELETED", "b");
  // A clean close between events gives "end", but inside an event it is an error. A transport
  // failure keeps its own text behind a prefix.
  const std::vector<Case> cases = {
      {"events split across chunks", script({two.substr(0, 17), two.substr(17, 60), two.substr(77)}),
       {"ADDED a", "DELETED b", "end"}},
      {"410 relist", script({Event("ADDED", "a"), R"({"type":"ERROR","object":{"kind":"Status","code":410,"reason":"Expired","message":"too old"}})" "\n"}),
       {"ADDED a", "error: too old"}},
      {"connection dropped mid-event",
       script({Event("ADDED", "a"), Event("MODIFIED", "b").substr(0, 20)},
              Error::New("Get \"http://h/w\": transfer closed with outstanding read data remaining",
                         Error::Kind::kTransport)),
       {"ADDED a",
        "error: reading watch stream: Get \"http://h/w\": transfer closed with outstanding read data remaining"}},
      {"clean end mid-event", script({Event("ADDED", "a"), "{\"type\":\"MOD"}),
       {"ADDED a", "error: watch stream ended in the middle of an event"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The script has to be queued before Watch, which opens the stream.
    f.transport->PushStream(c.script);
    WatchOptions o;
    o.namespace_ = "a";
    o.resource_version = "7";
    o.allow_bookmarks = true;
    o.timeout_seconds = 300;
    auto w = f.client->Watch(ctx, kConfigMap, o);
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(f.Last().path,
              "/api/v1/namespaces/a/configmaps?watch=true&resourceVersion=7&allowWatchBookmarks=true&timeoutSeconds=300");
    std::vector<std::string> got;
    // The bound keeps a stream that fails to end from looping forever; the longest expected
    // outcome takes three calls.
    for (int i = 0; i < 10; ++i) {
      auto ev = (*w)->Next();
      if (!ev.ok()) {
        got.push_back("error: " + ev.error().message());
        if (c.name == "410 relist") {
          EXPECT_TRUE(ShouldRelist(ev.error()));
        }
        break;
      }
      // Two levels are tested: a failed result is an error, while a good result holding nullopt is
      // the normal end of the stream.
      if (!*ev) {
        got.push_back("end");
        break;
      }
      got.push_back(std::string(WatchEventTypeName((*ev)->type)) + " " + (*ev)->object.GetName());
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(DirectClientTest, WatchStopFromAnotherThread) {
  Fixture f;
  FakeTransport::StreamScript s;
  s.chunks = {Event("ADDED", "a")};
  // Keeps the stream open after its one chunk, so the second Next has no event and no end to
  // return until Stop is called.
  s.block_at_end = true;
  f.transport->PushStream(s);
  auto w = f.client->Watch(ctx, kConfigMap, {});
  ASSERT_TRUE(w.ok());
  auto first = (*w)->Next();
  ASSERT_TRUE(first.ok() && first->has_value());
  // Stop may run before or after the main thread enters Next; the test expects nullopt in both
  // orders.
  std::thread stopper([&] { (*w)->Stop(); });
  auto end = (*w)->Next();  // blocks until Stop
  // Join before any ASSERT: a failed ASSERT returns from the test, and destroying a thread that is
  // still joinable ends the process.
  stopper.join();
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace kube
