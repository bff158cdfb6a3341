#pragma once
// The full-text sample of one query, with the records inside it. The sampling task fills it and the
// inter-agent link carries it to the sibling metrics agent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qv::api {

// A dynamically typed value, as a query plan is: nothing, a boolean, a signed or unsigned integer, a
// float, a string, raw bytes, a list of values, or a map from strings to values.
class AnyValue {
 public:
  enum class Kind : std::uint8_t { kNil, kBool, kInt, kUint, kFloat, kString, kBytes, kList, kMap };
  using List = std::vector<AnyValue>;
  using Map = std::map<std::string, AnyValue>;

  AnyValue() = default;  // nil

  static AnyValue Bool(bool b) { return AnyValue(Kind::kBool, b); }
  static AnyValue Int(std::int64_t i) { return AnyValue(Kind::kInt, i); }
  static AnyValue Uint(std::uint64_t u) { return AnyValue(Kind::kUint, u); }
  static AnyValue Float(double f) { return AnyValue(Kind::kFloat, f); }
  static AnyValue String(std::string s) { return AnyValue(Kind::kString, std::move(s)); }
  static AnyValue Bytes(std::string b) { return AnyValue(Kind::kBytes, std::move(b)); }
  static AnyValue FromList(List l) { return AnyValue(Kind::kList, std::move(l)); }
  static AnyValue FromMap(Map m) { return AnyValue(Kind::kMap, std::move(m)); }

  Kind GetKind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::kNil; }

  // Each accessor gives the value of its own kind, and the zero value for any other kind.
  bool GetBool() const { return get<bool>(); }
  std::int64_t GetInt() const { return get<std::int64_t>(); }
  std::uint64_t GetUint() const { return get<std::uint64_t>(); }
  double GetFloat() const { return get<double>(); }
  // The text of a string or the bytes of a byte value.
  const std::string& GetText() const {
    static const std::string kEmpty;
    const auto* s = std::get_if<std::string>(&v_);
    return s != nullptr ? *s : kEmpty;
  }
  const List& GetList() const {
    static const List kEmpty;
    const auto* l = std::get_if<List>(&v_);
    return l != nullptr ? *l : kEmpty;
  }
  const Map& GetMap() const {
    static const Map kEmpty;
    const auto* m = std::get_if<Map>(&v_);
    return m != nullptr ? *m : kEmpty;
  }

  friend bool operator==(const AnyValue& a, const AnyValue& b) { return a.kind_ == b.kind_ && a.v_ == b.v_; }

 private:
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, List, Map>;

  template <class T>
  AnyValue(Kind kind, T&& v) : kind_(kind), v_(std::forward<T>(v)) {}

  template <class T>
  T get() const {
    const T* v = std::get_if<T>(&v_);
    return v != nullptr ? *v : T{};
  }

  Kind kind_ = Kind::kNil;
  Storage v_;  // String and Bytes both keep a std::string; kind_ tells them apart
};

// A rule that the sampled query failed.
struct RuleResult {
  std::string Id;       // "id"
  std::string Message;  // "message", omitted when empty
};

// Why the plan of the sampled query could not be had.
struct ExplainError {
  std::int64_t Code = 0;  // "code"
  std::string CodeStr;    // "codeStr"
  std::string Message;    // "message"
};

// A full-text sample of one query. The comments give the record's JSON keys.
struct QuerySample {
  std::uint64_t Query = 0;                            // "query", as string: the digest id
  std::string Database;                               // "db"
  std::string User;                                   // "user"
  std::string Origin;                                 // "origin"
  std::string ApplicationName;                        // "applicationName"
  std::uint64_t Host = 0;                             // "host": the host id
  std::uint32_t Ts = 0;                               // "ts": Unix seconds
  double Latency = 0;                                 // "latency"
  std::string Text;                                   // "text" (bytes, base64 in JSON)
  bool Truncated = false;                             // "truncated"
  std::string SampleError;                            // "sampleerror", omitted when empty
  std::uint32_t SampleWarnings = 0;                   // "samplewarnings", omitted when empty
  AnyValue Plan;                                      // "plan", omitted when empty
  std::vector<RuleResult> FailedRules;                // "FailedRules"
  std::optional<qv::api::ExplainError> ExplainError;  // "explainError", omitted when empty
  std::string ConnectionId;                           // "connectionId", omitted when empty
  std::map<std::string, std::string> Internal;        // values are bytes; never written in JSON
  std::string TextEmptyReason;                        // "textEmptyReason", omitted when empty
};

}  // namespace qv::api
