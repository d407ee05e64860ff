// The checks and the one decode every create and update passes, whoever
// makes it.
#include "tools/kubesim/write.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/kubesim/simulator.h"

namespace kubesim {
namespace {

using kube::Json;

// Returns a copy, since the registry is a local that ends with this call.
ResourceInfo ConfigMaps() {
  ResourceRegistry registry("v1.27.3");
  return *registry.Lookup("", "v1", "configmaps");
}

// std::nullopt leaves that part of the address unchecked. Addressed("n", std::nullopt) resembles a
// create in namespace n, Addressed("n", "b") an update of b in n.
WriteOptions Addressed(std::optional<std::string> ns, std::optional<std::string> name,
                       FieldValidation validation = FieldValidation::kIgnore) {
  WriteOptions w;
  w.ns = std::move(ns);
  w.name = std::move(name);
  w.field_validation = validation;
  return w;
}

// Runs one table of objects through DecodeWrite. Most rows leave the options at their defaults, so
// that a single check decides the outcome.
TEST(DecodeWriteTest, ChecksTheObjectItsAddressAndItsFields) {
  struct Case {
    const char* name;
    std::string object;
    WriteOptions options;
    // Compared as the whole text. When it is set, the row ends after the error checks and the two
    // fields below are not looked at.
    std::string want_err;                // "" for none
    std::string want_namespace;          // of the decoded object
    std::vector<std::string> want_warnings;
  } cases[] = {
      {"an object of the kind", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","namespace":"n"}})",
       WriteOptions{}, "", "n", {}},
      {"no apiVersion and kind: the resource's", R"({"metadata":{"name":"a","namespace":"n"}})", WriteOptions{}, "",
       "n", {}},
      {"not an object", R"([1])", WriteOptions{},
       "couldn't get version/kind; json parse error: json: cannot unmarshal array into Go value of type struct { "
       "APIVersion string; Kind string }",
       "", {}},
      {"another kind", R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"a"}})", WriteOptions{},
       "the kind in the data (Secret) does not match the expected kind (ConfigMap)", "", {}},
      {"a name that is not a string", R"({"metadata":{"name":5}})", WriteOptions{},
       "json: cannot unmarshal number into Go struct field ObjectMeta.metadata.name of type string", "", {}},
      {"no namespace: the request's", R"({"metadata":{"name":"a"}})", Addressed("n", std::nullopt), "", "n", {}},
      {"another namespace than the request's", R"({"metadata":{"name":"a","namespace":"m"}})",
       Addressed("n", std::nullopt),
       "the namespace of the provided object does not match the namespace sent on the request", "", {}},
      {"another name than the request's", R"({"metadata":{"name":"a","namespace":"n"}})", Addressed("n", "b"),
       "the name of the object (a) does not match the name on the URL (b)", "", {}},
      {"a value of the wrong type", R"({"metadata":{"name":"a","namespace":"n"},"data":{"k":1}})", WriteOptions{},
       "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: json: cannot unmarshal number into Go struct "
       "field ConfigMap.data of type string",
       "", {}},
      {"an unknown field, ignored", R"({"metadata":{"name":"a","namespace":"n"},"foo":1})", WriteOptions{}, "", "n",
       {}},
      {"an unknown field, warned about", R"({"metadata":{"name":"a","namespace":"n"},"foo":1})",
       Addressed(std::nullopt, std::nullopt, FieldValidation::kWarn), "", "n", {"unknown field \"foo\""}},
      {"an unknown field, refused", R"({"metadata":{"name":"a","namespace":"n"},"foo":1})",
       Addressed(std::nullopt, std::nullopt, FieldValidation::kStrict),
       "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: strict decoding error: unknown field \"foo\"",
       "", {}},
  };
  const ResourceInfo r = ConfigMaps();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Json::parse throws on malformed text, so each row must hold valid JSON, even the one that is
    // not an object.
    auto decoded = DecodeWrite(r, Json::parse(c.object), c.options);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().message(), c.want_err);
      // Whichever step refuses the object, the client gets the same code, 400.
      EXPECT_EQ(decoded.error().status()->code, 400);
      continue;
    }
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    // Checked for rows that leave out apiVersion and kind too, which shows that they were filled
    // in from the resource.
    EXPECT_EQ(decoded->object["apiVersion"], "v1");
    EXPECT_EQ(decoded->object["kind"], "ConfigMap");
    // In the row sent to namespace "n" without one of its own, this value can only come from the
    // request.
    EXPECT_EQ(decoded->object["metadata"]["namespace"], c.want_namespace);
    // The field is gone whether it was ignored or warned about: the validation mode decides what
    // is reported, not what is kept.
    EXPECT_FALSE(decoded->object.contains("foo"));
    // An exact comparison, so a row without expected warnings also fails if one turns up, as for
    // the unknown field that is ignored.
    EXPECT_EQ(decoded->warnings, c.want_warnings);
  }
}

// The options are the defaults, so the object needs no namespace here and none is filled in.
TEST(DecodeWriteTest, KeepsTheManagedFieldsAsSent) {
  // The decode drops an empty list; a client clears the managed fields with it.
  auto decoded = DecodeWrite(ConfigMaps(), Json::parse(R"({"metadata":{"name":"a","managedFields":[]}})"), {});
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  // An empty array, not null: null would mean that the client sent no managed fields, while []
  // asks for them to be cleared.
  EXPECT_EQ(decoded->sent_managed_fields, Json::array());
}

// The simulator's direct writes pass the same checks as the API's.
TEST(DecodeWriteTest, DirectWritesAreCheckedAlike) {
  // The simulator is not started: Create works on it directly, without an HTTP server.
  Simulator sim(Options{});
  const kube::GroupVersionResource configmaps{"", "v1", "configmaps"};
  // The simulator is told the resource separately from the object, so the two can disagree, just
  // as a URL and a body can.
  auto other_kind = sim.Create(configmaps, Json::parse(R"({"apiVersion":"v1","kind":"Secret",
      "metadata":{"name":"a","namespace":"default"}})"));
  ASSERT_FALSE(other_kind.ok());
  EXPECT_EQ(other_kind.error().message(), "the kind in the data (Secret) does not match the expected kind (ConfigMap)");
  auto wrong_type = sim.Create(configmaps, Json::parse(R"({"metadata":{"name":"a","namespace":"default"},
      "data":{"k":1}})"));
  ASSERT_FALSE(wrong_type.ok());
  // The same text as in the table above, so a direct write and DecodeWrite report a wrong type
  // alike.
  EXPECT_EQ(wrong_type.error().message(),
            "ConfigMap in version \"v1\" cannot be handled as a ConfigMap: json: cannot unmarshal number into Go "
            "struct field ConfigMap.data of type string");
  // No apiVersion or kind is given and "foo" is unknown. A direct write ignores unknown fields by
  // default, so this succeeds where strict validation would refuse it.
  auto created = sim.Create(configmaps, Json::parse(R"({"metadata":{"name":"a","namespace":"default"},"foo":1})"));
  ASSERT_TRUE(created.ok()) << created.error().message();
  // The object handed back is the decoded one, not an echo of the input.
  EXPECT_FALSE(created->contains("foo"));
}

}  // namespace
}  // namespace kubesim
