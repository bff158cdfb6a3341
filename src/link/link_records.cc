/*
 * Converts query samples and MetricAgentData records to and from generic gob values, and describes
 * their Go types so that the gob encoder and decoder can use them. Encoding runs Encode* → ToGob →
 * gob::Encoder::Encode with the local type. Decoding runs Decode* → gob::Decoder::Decode →
 * checkShares against the stream's wire type → FromGob, which dispatches each named field to a
 * typed helper. Plans go through planToGob and planFromGob recursively, using Go type names as
 * interface tags. All type descriptions live in one lazily built static LinkTypes whose members
 * point at each other.
 */
#include "link/link_records.h"

#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "base/format.h"

namespace qv::link {

namespace {

using gob::Kind;
using gob::Type;
using gob::Value;

// These two names tag list and map plans in planToGob, are registered in planRegistry and are
// matched in planFromGob, so a change here must hold on all three paths.
constexpr std::string_view kPlanMapName = "map[string]interface {}";
constexpr std::string_view kPlanListName = "[]interface {}";

// Fields keep the order given, which is the order the encoder's type description will list them
// in.
Type structType(std::string name, std::vector<std::pair<std::string, const Type*>> fields) {
  Type t;
  t.kind = Kind::kStruct;
  t.name = std::move(name);
  t.fields = std::move(fields);
  return t;
}

// The local types, built once in place: they point at each other and are identified by address.
struct LinkTypes {
  // Each Type below is referred to by address from other Types (ruleResults.elem, querySample's
  // fields), so these objects must stay where they are built.
  Type ruleResult;
  Type ruleResults;
  Type explainError;
  Type internal;
  Type querySample;
  Type planMap;
  Type planList;
  Type metricAgentData;
  gob::Registry planRegistry;

  LinkTypes() {
    const Type* str = &gob::StringType();
    ruleResult = structType("RuleResult", {{"Id", str}, {"Message", str}});
    // Go names a slice of a struct after the struct's package; the peer is a main package. Receivers
    // never check names, and this one keeps our bytes equal to a Go encoder's.
    ruleResults.kind = Kind::kSlice;
    ruleResults.name = "[]main.RuleResult";
    ruleResults.elem = &ruleResult;
    explainError =
        structType("ExplainError", {{"Code", &gob::IntType()}, {"CodeStr", str}, {"Message", str}});
    // Go's map[string][]byte: a string key with a byte-slice value.
    internal.kind = Kind::kMap;
    internal.name = "map[string][]uint8";
    internal.key = str;
    internal.elem = &gob::BytesType();
    querySample = structType("QuerySample", {
                                                {"Query", &gob::UintType()},
                                                {"Database", str},
                                                {"User", str},
                                                {"Origin", str},
                                                {"ApplicationName", str},
                                                {"Host", &gob::UintType()},
                                                {"Ts", &gob::UintType()},
                                                {"Latency", &gob::FloatType()},
                                                {"Text", &gob::BytesType()},
                                                {"Truncated", &gob::BoolType()},
                                                {"SampleError", str},
                                                {"SampleWarnings", &gob::UintType()},
                                                {"Plan", &gob::InterfaceType()},
                                                {"FailedRules", &ruleResults},
                                                {"ExplainError", &explainError},
                                                {"ConnectionId", str},
                                                {"Internal", &internal},
                                                {"TextEmptyReason", str},
                                            });
    // Go announces the registered interface types without a name.
    planMap.kind = Kind::kMap;
    planMap.key = str;
    planMap.elem = &gob::InterfaceType();
    planList.kind = Kind::kSlice;
    planList.elem = &gob::InterfaceType();
    metricAgentData =
        structType("MetricAgentData", {{"Type", &gob::UintType()}, {"Name", str}, {"Value", str}});
    // Registered under the Go names that planToGob writes as interface tags, so the encoder can
    // describe the concrete types behind a plan.
    planRegistry.Register(std::string(kPlanMapName), planMap);
    planRegistry.Register(std::string(kPlanListName), planList);
  }
  // A copy would still point at the original's members, so copying is refused.
  LinkTypes(const LinkTypes&) = delete;
  LinkTypes& operator=(const LinkTypes&) = delete;
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe;
// every accessor below returns references into this one object.
const LinkTypes& types() {
  static const LinkTypes kTypes;
  return kTypes;
}

// Each basic kind is wrapped in an interface tagged with its Go name. A list becomes a slice of
// interfaces. A map becomes a flat key, value, key, value sequence, so {"a": 1} turns into
// Interface("map[string]interface {}", Map[String "a", Interface("int", Int 1)]).
Value planToGob(const api::AnyValue& a) {
  using K = api::AnyValue::Kind;
  switch (a.GetKind()) {
    case K::kNil:
      return Value::NilInterface();
    case K::kBool:
      return Value::Interface("bool", Value::Bool(a.GetBool()));
    case K::kInt:
      return Value::Interface("int", Value::Int(a.GetInt()));
    case K::kUint:
      return Value::Interface("uint", Value::Uint(a.GetUint()));
    case K::kFloat:
      return Value::Interface("float64", Value::Float(a.GetFloat()));
    case K::kString:
      return Value::Interface("string", Value::String(a.GetText()));
    case K::kBytes:
      return Value::Interface("[]uint8", Value::Bytes(a.GetText()));
    case K::kList: {
      std::vector<Value> elems;
      elems.reserve(a.GetList().size());
      for (const api::AnyValue& e : a.GetList()) elems.push_back(planToGob(e));
      return Value::Interface(std::string(kPlanListName), Value::Slice(std::move(elems)));
    }
    case K::kMap: {
      std::vector<Value> elems;
      elems.reserve(2 * a.GetMap().size());
      for (const auto& [k, e] : a.GetMap()) {
        elems.push_back(Value::String(k));
        elems.push_back(planToGob(e));
      }
      return Value::Interface(std::string(kPlanMapName), Value::Map(std::move(elems)));
    }
  }
  // Reached only for a kind outside the cases above, which then travels as a nil interface.
  return Value::NilInterface();
}

Error wrongType(std::string_view record, std::string_view field) {
  return Error::New(Sprintf("gob: wrong type for field %s.%s", record, field));
}

// An unsigned wire value into an unsigned field of its width.
template <class T>
Error takeUint(const Value& v, T& out, std::string_view record, std::string_view field) {
  // A signed wire number is a type error even if it is non-negative; only kUint is accepted.
  if (v.kind != Kind::kUint) return wrongType(record, field);
  // Example: for a uint8 field a wire value of 300 exceeds 255 and is refused, while 255 is
  // stored.
  if (v.u > std::numeric_limits<T>::max()) {
    return Error::New(Sprintf("gob: value %d out of range for field %s.%s", v.u, record, field));
  }
  out = static_cast<T>(v.u);
  return {};
}

// `out` is written only when the kind matches; on a mismatch it keeps its previous value and the
// caller reports the error.
bool takeText(const Value& v, Kind kind, std::string& out) {
  if (v.kind != kind) return false;
  out = v.str;
  return true;
}

struct BasicName {
  std::string_view name;
  Kind kind;
  // For non-integer kinds it stays 0 and is never read.
  int bits;  // the range of the Go type; 64 needs no check
};

constexpr std::array<BasicName, 16> kBasicNames{{
    {"bool", Kind::kBool, 0},
    {"int", Kind::kInt, 64},
    {"int8", Kind::kInt, 8},
    {"int16", Kind::kInt, 16},
    {"int32", Kind::kInt, 32},
    {"int64", Kind::kInt, 64},
    {"uint", Kind::kUint, 64},
    {"uint8", Kind::kUint, 8},
    {"uint16", Kind::kUint, 16},
    {"uint32", Kind::kUint, 32},
    {"uint64", Kind::kUint, 64},
    {"uintptr", Kind::kUint, 64},
    {"float32", Kind::kFloat, 0},
    {"float64", Kind::kFloat, 0},
    {"string", Kind::kString, 0},
    {"[]uint8", Kind::kBytes, 0},
}};

// Linear search over the 16 names; returns null for any name not in the table, including the two
// registered plan names.
const BasicName* findBasic(std::string_view name) {
  for (const BasicName& b : kBasicNames) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

Error badPlan(std::string_view name, const Value& v) {
  return Error::New(Sprintf("gob: plan value of type %q holds a %s", name, gob::KindName(v.kind)));
}

Error basicFromGob(const BasicName& b, const Value& v, api::AnyValue& out) {
  if (v.kind != b.kind) return badPlan(b.name, v);
  switch (b.kind) {
    case Kind::kBool:
      out = api::AnyValue::Bool(v.b);
      return {};
    case Kind::kInt:
      if (b.bits < 64) {
        // Signed range check: for 8 bits the limit is 128, so -128..127 pass and 128 or -129 fail.
        const std::int64_t limit = std::int64_t{1} << (b.bits - 1);
        if (v.i < -limit || v.i >= limit)
          return Error::New(Sprintf("gob: %s plan value %d out of range", b.name, v.i));
      }
      out = api::AnyValue::Int(v.i);
      return {};
    case Kind::kUint:
      // Unsigned range check: for 8 bits anything at or above 256 fails.
      if (b.bits < 64 && v.u >= (std::uint64_t{1} << b.bits)) {
        return Error::New(Sprintf("gob: %s plan value %d out of range", b.name, v.u));
      }
      out = api::AnyValue::Uint(v.u);
      return {};
    case Kind::kFloat:
      out = api::AnyValue::Float(v.f);
      return {};
    case Kind::kString:
      out = api::AnyValue::String(v.str);
      return {};
    // Only kBytes can reach here, because v.kind already equals b.kind and the table holds no
    // other kinds.
    default:
      out = api::AnyValue::Bytes(v.str);
      return {};
  }
}

Error planFromGob(const Value& v, api::AnyValue& out) {
  if (v.kind != Kind::kInterface) return Error::New("gob: a plan must be an interface value");
  // An empty type name is Go's nil interface; it decodes to a default AnyValue.
  if (v.str.empty()) {
    out = {};
    return {};
  }
  if (v.elems.size() != 1) return Error::New("gob: interface value without its value");
  const std::string& name = v.str;
  const Value& c = v.elems.front();
  // Basic names are tried first, so "[]uint8" decodes as bytes, not as a list of uint8.
  if (const BasicName* b = findBasic(name)) return basicFromGob(*b, c, out);
  if (name == kPlanListName) {
    if (c.kind != Kind::kSlice) return badPlan(name, c);
    api::AnyValue::List list(c.elems.size());
    for (std::size_t i = 0; i < c.elems.size(); ++i) {
      if (Error err = planFromGob(c.elems[i], list[i])) return err;
    }
    out = api::AnyValue::FromList(std::move(list));
    return {};
  }
  if (name == kPlanMapName) {
    if (c.kind != Kind::kMap) return badPlan(name, c);
    api::AnyValue::Map map;
    // Keys and values alternate; a trailing unpaired element is ignored.
    for (std::size_t i = 0; i + 1 < c.elems.size(); i += 2) {
      if (c.elems[i].kind != Kind::kString) return badPlan(name, c.elems[i]);
      api::AnyValue e;
      if (Error err = planFromGob(c.elems[i + 1], e)) return err;
      map.insert_or_assign(c.elems[i].str, std::move(e));  // a repeated key: the last one wins
    }
    out = api::AnyValue::FromMap(std::move(map));
    return {};
  }
  // Slices of basic types such as "[]string" or "[]int32" become lists whose elements are plain
  // basic values. Nested names like "[][]string" fail findBasic and fall through to the error.
  if (name.starts_with("[]")) {
    if (const BasicName* b = findBasic(std::string_view(name).substr(2))) {
      if (c.kind != Kind::kSlice) return badPlan(name, c);
      api::AnyValue::List list(c.elems.size());
      for (std::size_t i = 0; i < c.elems.size(); ++i) {
        if (Error err = basicFromGob(*b, c.elems[i], list[i])) return err;
      }
      out = api::AnyValue::FromList(std::move(list));
      return {};
    }
  }
  return Error::New(Sprintf("gob: name not registered for interface: %q", name));
}

// Unknown field names are skipped. The struct-kind error names the outer field because this is
// only called for QuerySample.FailedRules.
Error ruleResultFromGob(const Value& v, api::RuleResult& out) {
  if (v.kind != Kind::kStruct) return wrongType("QuerySample", "FailedRules");
  for (std::size_t i = 0; i < v.elems.size(); ++i) {
    const std::string& name = v.names[i];
    const Value& f = v.elems[i];
    const bool ok = name == "Id"        ? takeText(f, Kind::kString, out.Id)
                    : name == "Message" ? takeText(f, Kind::kString, out.Message)
                                        : true;
    if (!ok) return wrongType("RuleResult", name);
  }
  return {};
}

// `out` is filled field by field, so after an error it holds whatever was read before the bad
// field.
Error explainErrorFromGob(const Value& v, api::ExplainError& out) {
  if (v.kind != Kind::kStruct) return wrongType("QuerySample", "ExplainError");
  for (std::size_t i = 0; i < v.elems.size(); ++i) {
    const std::string& name = v.names[i];
    const Value& f = v.elems[i];
    bool ok = true;
    if (name == "Code") {
      ok = f.kind == Kind::kInt;
      out.Code = f.i;
    } else if (name == "CodeStr") {
      ok = takeText(f, Kind::kString, out.CodeStr);
    } else if (name == "Message") {
      ok = takeText(f, Kind::kString, out.Message);
    }
    if (!ok) return wrongType("ExplainError", name);
  }
  return {};
}

// Dispatches one wire field by name. Unsigned fields, Plan and ExplainError return their helper's
// error directly; the others set `ok`. A name matching no branch leaves ok true and is skipped.
Error querySampleField(const std::string& name, const Value& f, api::QuerySample& out) {
  bool ok = true;
  if (name == "Query") {
    return takeUint(f, out.Query, "QuerySample", name);
  } else if (name == "Database") {
    ok = takeText(f, Kind::kString, out.Database);
  } else if (name == "User") {
    ok = takeText(f, Kind::kString, out.User);
  } else if (name == "Origin") {
    ok = takeText(f, Kind::kString, out.Origin);
  } else if (name == "ApplicationName") {
    ok = takeText(f, Kind::kString, out.ApplicationName);
  } else if (name == "Host") {
    return takeUint(f, out.Host, "QuerySample", name);
  } else if (name == "Ts") {
    return takeUint(f, out.Ts, "QuerySample", name);
  } else if (name == "Latency") {
    ok = f.kind == Kind::kFloat;
    out.Latency = f.f;
  } else if (name == "Text") {
    ok = takeText(f, Kind::kBytes, out.Text);
  } else if (name == "Truncated") {
    ok = f.kind == Kind::kBool;
    out.Truncated = f.b;
  } else if (name == "SampleError") {
    ok = takeText(f, Kind::kString, out.SampleError);
  } else if (name == "SampleWarnings") {
    return takeUint(f, out.SampleWarnings, "QuerySample", name);
  } else if (name == "Plan") {
    return planFromGob(f, out.Plan);
  } else if (name == "FailedRules") {
    if (f.kind != Kind::kSlice) return wrongType("QuerySample", name);
    // The vector is sized to the wire count before filling, so it ends up with exactly as many
    // rules as were sent.
    out.FailedRules.resize(f.elems.size());
    for (std::size_t i = 0; i < f.elems.size(); ++i) {
      if (Error err = ruleResultFromGob(f.elems[i], out.FailedRules[i])) return err;
    }
  } else if (name == "ExplainError") {
    // emplace makes ExplainError present as soon as the field appears on the wire, even if
    // decoding its contents then fails.
    return explainErrorFromGob(f, out.ExplainError.emplace());
  } else if (name == "ConnectionId") {
    ok = takeText(f, Kind::kString, out.ConnectionId);
  } else if (name == "Internal") {
    if (f.kind != Kind::kMap) return wrongType("QuerySample", name);
    // Key and value alternate as in planFromGob; a repeated key keeps its last value.
    for (std::size_t i = 0; i + 1 < f.elems.size(); i += 2) {
      if (f.elems[i].kind != Kind::kString || f.elems[i + 1].kind != Kind::kBytes) {
        return wrongType("QuerySample", name);
      }
      out.Internal.insert_or_assign(f.elems[i].str, f.elems[i + 1].str);
    }
  } else if (name == "TextEmptyReason") {
    ok = takeText(f, Kind::kString, out.TextEmptyReason);
  }
  return ok ? Error{} : wrongType("QuerySample", name);
}

// Go refuses to decode a struct into a local one with which it shares no field name.
Error checkShares(const gob::Decoder& dec, std::int64_t id, const Type& local) {
  // The decoder's description of what the stream actually sent under `id`. A missing or non-struct
  // description is a mismatch.
  const gob::WireType* wire = dec.Wire(id);
  if (wire == nullptr || wire->kind != Kind::kStruct) {
    return Error::New(
        Sprintf("gob: type mismatch: %s is a struct, the stream sent type id %d", local.name, id));
  }
  // One shared field name is enough. A MetricAgentData stream (Type, Name, Value) read as a
  // QuerySample shares none and fails here.
  for (const auto& field : wire->fields) {
    for (const auto& mine : local.fields) {
      if (field.first == mine.first) return {};
    }
  }
  return Error::New(Sprintf("gob: type mismatch: no fields matched compiling decoder for %s", local.name));
}

}  // namespace

const gob::Type& QuerySampleGobType() { return types().querySample; }
const gob::Type& MetricAgentDataGobType() { return types().metricAgentData; }
const gob::Registry& PlanRegistry() { return types().planRegistry; }

gob::Value ToGob(const api::QuerySample& s) {
  // Fields are set in the order of querySample's declaration.
  Value v = Value::Struct();
  v.Set("Query", Value::Uint(s.Query))
      .Set("Database", Value::String(s.Database))
      .Set("User", Value::String(s.User))
      .Set("Origin", Value::String(s.Origin))
      .Set("ApplicationName", Value::String(s.ApplicationName))
      .Set("Host", Value::Uint(s.Host))
      .Set("Ts", Value::Uint(s.Ts))
      .Set("Latency", Value::Float(s.Latency))
      .Set("Text", Value::Bytes(s.Text))
      .Set("Truncated", Value::Bool(s.Truncated))
      .Set("SampleError", Value::String(s.SampleError))
      .Set("SampleWarnings", Value::Uint(s.SampleWarnings))
      .Set("Plan", planToGob(s.Plan));
  // FailedRules, ExplainError and Internal are set only when non-empty or present. An absent
  // ExplainError therefore stays absent on the wire.
  if (!s.FailedRules.empty()) {
    std::vector<Value> rules;
    rules.reserve(s.FailedRules.size());
    for (const api::RuleResult& r : s.FailedRules) {
      rules.push_back(
          std::move(Value::Struct().Set("Id", Value::String(r.Id)).Set("Message", Value::String(r.Message))));
    }
    v.Set("FailedRules", Value::Slice(std::move(rules)));
  }
  if (s.ExplainError) {
    v.Set("ExplainError", std::move(Value::Struct()
                                        .Set("Code", Value::Int(s.ExplainError->Code))
                                        .Set("CodeStr", Value::String(s.ExplainError->CodeStr))
                                        .Set("Message", Value::String(s.ExplainError->Message))));
  }
  v.Set("ConnectionId", Value::String(s.ConnectionId));
  if (!s.Internal.empty()) {
    std::vector<Value> elems;
    elems.reserve(2 * s.Internal.size());
    for (const auto& [k, bytes] : s.Internal) {
      elems.push_back(Value::String(k));
      elems.push_back(Value::Bytes(bytes));
    }
    v.Set("Internal", Value::Map(std::move(elems)));
  }
  v.Set("TextEmptyReason", Value::String(s.TextEmptyReason));
  return v;
}

gob::Value ToGob(const MetricAgentData& m) {
  Value v = Value::Struct();
  v.Set("Type", Value::Uint(m.Type)).Set("Name", Value::String(m.Name)).Set("Value", Value::String(m.Value));
  return v;
}

Error FromGob(const gob::Value& v, api::QuerySample& out) {
  // Reset first, so every field the stream does not send keeps its default and nothing from an
  // earlier record survives.
  out = {};
  if (v.kind != Kind::kStruct) return Error::New("gob: type mismatch: QuerySample is a struct");
  // Bounded by both lists, so a names list shorter than the values cannot be over-read.
  for (std::size_t i = 0; i < v.elems.size() && i < v.names.size(); ++i) {
    if (Error err = querySampleField(v.names[i], v.elems[i], out)) return err;
  }
  return {};
}

Error FromGob(const gob::Value& v, MetricAgentData& out) {
  out = {};
  if (v.kind != Kind::kStruct) return Error::New("gob: type mismatch: MetricAgentData is a struct");
  for (std::size_t i = 0; i < v.elems.size() && i < v.names.size(); ++i) {
    const std::string& name = v.names[i];
    const Value& f = v.elems[i];
    // Type is handled apart because takeUint yields an Error, while the text fields yield a bool.
    if (name == "Type") {
      if (Error err = takeUint(f, out.Type, "MetricAgentData", name)) return err;
      continue;
    }
    const bool ok = name == "Name"    ? takeText(f, Kind::kString, out.Name)
                    : name == "Value" ? takeText(f, Kind::kString, out.Value)
                                      : true;
    if (!ok) return wrongType("MetricAgentData", name);
  }
  return {};
}

Error EncodeQuerySample(gob::Encoder& enc, const api::QuerySample& s) {
  // The local type, not the value, tells the encoder the Go types, such as uint for Query and
  // bytes for Text.
  return enc.Encode(QuerySampleGobType(), ToGob(s));
}

Error DecodeQuerySample(gob::Decoder& dec, api::QuerySample& out) {
  Value v;
  std::int64_t id = 0;
  // Decode also reports the stream's type id for the value it produced, which checkShares needs.
  if (Error err = dec.Decode(v, &id)) return err;
  // Checked before conversion, so a stream of another record type is refused instead of decoding
  // to an all-default sample.
  if (Error err = checkShares(dec, id, QuerySampleGobType())) return err;
  return FromGob(v, out);
}

Error EncodeMetricAgentData(gob::Encoder& enc, const MetricAgentData& m) {
  return enc.Encode(MetricAgentDataGobType(), ToGob(m));
}

Error DecodeMetricAgentData(gob::Decoder& dec, MetricAgentData& out) {
  Value v;
  std::int64_t id = 0;
  if (Error err = dec.Decode(v, &id)) return err;
  // The same check as for query samples, against MetricAgentData's three field names.
  if (Error err = checkShares(dec, id, MetricAgentDataGobType())) return err;
  return FromGob(v, out);
}

}  // namespace qv::link
