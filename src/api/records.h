#pragma once
// The JSON records exchanged with the service API, with their exact keys.
//
// Written with nlohmann::ordered_json so that keys leave in field order. Common rules: time stamps are
// unsigned 32-bit Unix seconds; a 64-bit id marked "as string" travels as a JSON string of its decimal
// digits; a list or map left empty is written as null (the service reads an absent list that way); keys
// marked "omitted when empty" are left out for a zero, empty or false value. Strings that are not valid
// UTF-8 are written with U+FFFD in place of the bad bytes.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qv::api {

using Json = nlohmann::ordered_json;

// The state of one component of the agent, in a check-in.
struct AgentTaskStatus {
  std::string Name;      // "name"
  std::string Status;    // "status"
  std::string Event;     // "event"
  std::uint32_t Ts = 0;  // "ts"
};

// The body of a check-in.
struct AgentStatus {
  int Pid = 0;                         // "pid"
  std::string Version;                 // "version"
  std::uint32_t Started = 0;           // "started"
  std::string Sha;                     // "sha"
  std::uint32_t Ts = 0;                // "ts"
  std::vector<AgentTaskStatus> Tasks;  // "tasks" (null when empty)
};

// One element of a feature report.
struct AgentFeature {
  std::string Name;                               // "name"
  std::string Description;                        // "description"
  std::string State;                              // "state"
  std::string Severity;                           // "severity"
  std::string StateExtra;                         // "extra"
  std::map<std::string, std::string> Attributes;  // "attributes", omitted when empty
  std::uint32_t Ts = 0;                           // "ts"
};

// An event of the agent (start-up, shutdown, alerts).
struct Event {
  std::uint32_t Start = 0;   // "start"
  std::string UUID;          // "uuid"
  std::uint64_t Host = 0;    // "host"
  std::string Type;          // "type"
  std::string Category;      // "category", omitted when empty
  std::string Group;         // "group" (Create sends "system" when empty)
  std::string Metric;        // "metric"
  double Duration = 0;       // "duration"
  std::string Level;         // "level"
  double Score = 0;          // "score"
  std::uint64_t Digest = 0;  // "digest", as string
  std::string Message;       // "message"
  std::string Meta;          // "meta"
  std::string Action;        // "action", omitted when empty
  std::uint32_t Alert = 0;   // "alert", omitted when empty
  bool Internal = false;     // "internal", omitted when empty
  bool Resolved = false;     // "resolved", omitted when empty
};

// One new query digest.
struct Query {
  std::uint64_t Id = 0;                                  // "id", as string
  std::uint32_t Created = 0;                             // "created"
  std::string Type;                                      // "type"
  std::string Digest;                                    // "digest": the digested query text
  std::map<std::string, std::vector<std::string>> Tags;  // "tags" (null when empty)
};

// One option of a configuration report.
struct ConfigElem {
  std::optional<std::string> Value;  // "value" (null when absent)
  std::string Source;                // "source", omitted when empty
  bool Sensitive = false;            // "sensitive", omitted when empty
};

// The body of a configuration report.
struct ConfigData {
  std::map<std::string, ConfigElem> Elems;  // "Elems" (null when empty)
};

void to_json(Json& j, const AgentTaskStatus& v);
void to_json(Json& j, const AgentStatus& v);
void to_json(Json& j, const AgentFeature& v);
void to_json(Json& j, const Event& v);
void to_json(Json& j, const Query& v);
void to_json(Json& j, const ConfigElem& v);
void to_json(Json& j, const ConfigData& v);

}  // namespace qv::api
