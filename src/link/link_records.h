#pragma once
// The records that travel over the inter-agent link, in gob form: query samples one way,
// MetricAgentData records the other. The local types carry the field names and Go types that the
// peer's declarations have (uint8, uint32 and uint64 all travel as gob's unsigned integer; the
// ExplainError pointer travels as its struct, and is left out when absent), so that our bytes are
// those a Go encoder writes for the same values.
//
// A query plan (QuerySample.Plan) travels as an interface value: nil, a basic value under its Go
// type name ("bool", "int", "uint", "float64", "string", "[]uint8"), a list as "[]interface {}" and
// a map as "map[string]interface {}", the last two registered on both sides. Decoding also accepts
// the other basic Go names ("int32", "float32", ...) and slices of basic values ("[]string", ...);
// any other name is an error, as an unregistered name is for Go.

#include "api/query_sample.h"
#include "base/error.h"
#include "link/gob_decoder.h"
#include "link/gob_encoder.h"
#include "link/gob_value.h"
#include "link/metric_agent_data.h"

namespace qv::link {

const gob::Type& QuerySampleGobType();
const gob::Type& MetricAgentDataGobType();

// The concrete types a plan may hold inside its interface value.
const gob::Registry& PlanRegistry();

gob::Value ToGob(const api::QuerySample& s);
gob::Value ToGob(const MetricAgentData& m);

// Fields are matched by name; unknown fields are skipped, a field whose value does not fit (a signed
// number for an unsigned field, a number too large for its field, a string for bytes) is an error.
Error FromGob(const gob::Value& v, api::QuerySample& out);
Error FromGob(const gob::Value& v, MetricAgentData& out);

// One record on a stream. The decoders also refuse a value whose type shares no field name with the
// record (a stream of something else).
Error EncodeQuerySample(gob::Encoder& enc, const api::QuerySample& s);
Error DecodeQuerySample(gob::Decoder& dec, api::QuerySample& out);
Error EncodeMetricAgentData(gob::Encoder& enc, const MetricAgentData& m);
Error DecodeMetricAgentData(gob::Decoder& dec, MetricAgentData& out);

}  // namespace qv::link
