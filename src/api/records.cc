/*
 * Serializes each API record to JSON for nlohmann's to_json lookup. Each overload resets j to an
 * empty object and writes keys in field order. Optional keys are added only when their value is
 * set, 64-bit ids become decimal strings, and empty lists and maps become null through listOrNull.
 */
#include "api/records.h"

namespace qv::api {
namespace {

// An empty container becomes null and any other becomes an array or object, so an empty Tags map
// is written as null rather than {}.
template <class C>
Json listOrNull(const C& c) {
  return c.empty() ? Json(nullptr) : Json(c);
}

}  // namespace

void to_json(Json& j, const AgentTaskStatus& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["status"] = v.Status;
  j["event"] = v.Event;
  j["ts"] = v.Ts;
}

void to_json(Json& j, const AgentStatus& v) {
  j = Json::object();
  j["pid"] = v.Pid;
  j["version"] = v.Version;
  j["started"] = v.Started;
  j["sha"] = v.Sha;
  j["ts"] = v.Ts;
  j["tasks"] = listOrNull(v.Tasks);
}

void to_json(Json& j, const AgentFeature& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["state"] = v.State;
  j["severity"] = v.Severity;
  j["extra"] = v.StateExtra;
  if (!v.Attributes.empty()) j["attributes"] = v.Attributes;
  j["ts"] = v.Ts;
}

void to_json(Json& j, const Event& v) {
  j = Json::object();
  j["start"] = v.Start;
  j["uuid"] = v.UUID;
  j["host"] = v.Host;
  j["type"] = v.Type;
  if (!v.Category.empty()) j["category"] = v.Category;
  j["group"] = v.Group;
  j["metric"] = v.Metric;
  j["duration"] = v.Duration;
  j["level"] = v.Level;
  j["score"] = v.Score;
  // The digest is written as decimal text because 64-bit values may not survive JSON numbers in
  // readers that store them as doubles.
  j["digest"] = std::to_string(v.Digest);
  j["message"] = v.Message;
  j["meta"] = v.Meta;
  if (!v.Action.empty()) j["action"] = v.Action;
  if (v.Alert != 0) j["alert"] = v.Alert;
  if (v.Internal) j["internal"] = true;
  if (v.Resolved) j["resolved"] = true;
}

void to_json(Json& j, const Query& v) {
  j = Json::object();
  j["id"] = std::to_string(v.Id);
  j["created"] = v.Created;
  j["type"] = v.Type;
  j["digest"] = v.Digest;
  j["tags"] = listOrNull(v.Tags);
}

void to_json(Json& j, const ConfigElem& v) {
  j = Json::object();
  // An absent value is written as an explicit null, while an empty string stays "".
  j["value"] = v.Value ? Json(*v.Value) : Json(nullptr);
  if (!v.Source.empty()) j["source"] = v.Source;
  if (v.Sensitive) j["sensitive"] = true;
}

void to_json(Json& j, const ConfigData& v) {
  j = Json::object();
  j["Elems"] = listOrNull(v.Elems);
}

}  // namespace qv::api
