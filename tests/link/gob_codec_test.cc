// The gob codec against the wire format: the documented encodings, the bytes Go's own encoder
// writes (the reference peer's dump and streams it produced), round trips of the link's records,
// and hostile or cut streams.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gobpeer.h"
#include "link/gob_decoder.h"
#include "link/gob_encoder.h"
#include "link/io.h"
#include "link/link_records.h"
#include "peer_values.h"

namespace qv::link {
namespace {

using gob::Kind;
using gob::Value;
using testing::Hex;
using testing::Unhex;

// Returns a view over the string's own bytes without copying them, so the span is only valid while
// `s` lives and is not modified.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Compares two samples field by field. Plan is compared only through its `==` operator. The
// FailedRules sizes are asserted equal before indexing, so the loop stays in range. ExplainError
// contents are checked only when both sides hold one. An ASSERT failure here ends only this
// helper, not the calling test.
void expectSameSample(const api::QuerySample& got, const api::QuerySample& want) {
  EXPECT_EQ(got.Query, want.Query);
  EXPECT_EQ(got.Database, want.Database);
  EXPECT_EQ(got.User, want.User);
  EXPECT_EQ(got.Origin, want.Origin);
  EXPECT_EQ(got.ApplicationName, want.ApplicationName);
  EXPECT_EQ(got.Host, want.Host);
  EXPECT_EQ(got.Ts, want.Ts);
  EXPECT_EQ(got.Latency, want.Latency);
  EXPECT_EQ(got.Text, want.Text);
  EXPECT_EQ(got.Truncated, want.Truncated);
  EXPECT_EQ(got.SampleError, want.SampleError);
  EXPECT_EQ(got.SampleWarnings, want.SampleWarnings);
  EXPECT_TRUE(got.Plan == want.Plan);
  ASSERT_EQ(got.FailedRules.size(), want.FailedRules.size());
  for (std::size_t i = 0; i < got.FailedRules.size(); ++i) {
    EXPECT_EQ(got.FailedRules[i].Id, want.FailedRules[i].Id);
    EXPECT_EQ(got.FailedRules[i].Message, want.FailedRules[i].Message);
  }
  ASSERT_EQ(got.ExplainError.has_value(), want.ExplainError.has_value());
  if (got.ExplainError) {
    EXPECT_EQ(got.ExplainError->Code, want.ExplainError->Code);
    EXPECT_EQ(got.ExplainError->CodeStr, want.ExplainError->CodeStr);
    EXPECT_EQ(got.ExplainError->Message, want.ExplainError->Message);
  }
  EXPECT_EQ(got.ConnectionId, want.ConnectionId);
  EXPECT_EQ(got.Internal, want.Internal);
  EXPECT_EQ(got.TextEmptyReason, want.TextEmptyReason);
}

// Encodes every sample on one encoder, so the bytes are those of a single continuous stream rather
// than separate fresh streams. A refused sample fails the test with its Query, but the bytes
// written so far are still returned.
std::string encodeSamples(const std::vector<api::QuerySample>& samples) {
  StringWriter out;
  gob::Encoder enc(out, PlanRegistry());
  for (const api::QuerySample& s : samples) EXPECT_FALSE(EncodeQuerySample(enc, s)) << s.Query;
  return out.bytes;
}

// Every sample of a stream, cut into reads of `step` bytes; the stream must end cleanly after them.
std::vector<api::QuerySample> decodeSamples(const std::string& stream, std::size_t step = SIZE_MAX) {
  // With the default SIZE_MAX step, each read can hand over the whole stream. Smaller steps force
  // message boundaries to fall inside reads.
  BytesReader in(bytesOf(stream), step);
  gob::Decoder dec(in);
  std::vector<api::QuerySample> out;
  for (;;) {
    api::QuerySample s;
    // Decoding stops at the first error. Only EndOfInput counts as a clean end; any other error
    // fails the test, yet the samples decoded before it are still returned.
    const Error err = DecodeQuerySample(dec, s);
    if (err) {
      EXPECT_TRUE(err.Is(EndOfInput())) << err.Message();
      return out;
    }
    out.push_back(s);
  }
}

TEST(GobWire, EncodesNumbersAndStringsAsDocumented) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Each lambda appends one encoding to a fresh string, so a case holds exactly the bytes of one
  // value.
  const auto uintOf = [](std::uint64_t u) {
    std::string s;
    gob::AppendUint(s, u);
    return s;
  };
  const auto intOf = [](std::int64_t i) {
    std::string s;
    gob::AppendInt(s, i);
    return s;
  };
  const auto floatOf = [](double f) {
    std::string s;
    gob::AppendFloat(s, f);
    return s;
  };
  const auto stringOf = [](std::string_view v) {
    std::string s;
    gob::AppendString(s, v);
    return s;
  };
  // Worked cases from the gob rules. A uint below 128 is one byte. Above that comes the negated
  // byte count, then big-endian bytes, so 256 gives fe then 01 00. An int is shifted left one bit,
  // complemented when negative, with the low bit as the sign: -129 complements to 128, and 256|1 =
  // 257 gives fe 01 01. A float's bits are byte-reversed with leading zeros dropped, so 17.0 gives
  // 31 40.
  const Case cases[] = {
      {uintOf(0), "00"},
      {uintOf(7), "07"},
      {uintOf(127), "7f"},
      {uintOf(128), "ff 80"},
      {uintOf(256), "fe 01 00"},
      {uintOf(UINT64_MAX), "f8 ff ff ff ff ff ff ff ff"},
      {intOf(-129), "fe 01 01"},
      {intOf(-1), "01"},
      {intOf(65), "ff 82"},
      {intOf(-65), "ff 81"},
      {intOf(INT64_MIN), "f8 ff ff ff ff ff ff ff ff"},
      {floatOf(17.0), "fe 31 40"},
      {floatOf(1.5), "fe f8 3f"},
      {stringOf("hi"), "02 68 69"},
  };
  // Comparing hex text makes a failure print readable bytes.
  for (const Case& c : cases) EXPECT_EQ(Hex(c.got), c.want);
}

// Bytes written by Go's encoder for a top-level int and for a top-level string.
TEST(GobWire, TopLevelValuesThatAreNotStructs) {
  StringWriter out;
  // An empty registry is enough here because neither value is an interface.
  gob::Registry registry;
  gob::Encoder enc(out, registry);
  ASSERT_FALSE(enc.Encode(gob::IntType(), Value::Int(7)));
  ASSERT_FALSE(enc.Encode(gob::StringType(), Value::String("hi")));
  // Predefined types travel with no definition message. Each message is a length, the type id, a
  // zero delta and the value; 7 is doubled to 0e.
  EXPECT_EQ(Hex(out.bytes), "03 04 00 0e 05 0c 00 02 68 69");

  BytesReader in(bytesOf(out.bytes));
  gob::Decoder dec(in);
  Value v;
  std::int64_t id = 0;
  // Decode can also report the type id of the value it read through the pointer.
  ASSERT_FALSE(dec.Decode(v, &id));
  EXPECT_EQ(id, gob::kIntId);
  EXPECT_EQ(v.kind, Kind::kInt);
  EXPECT_EQ(v.i, 7);
  ASSERT_FALSE(dec.Decode(v, &id));
  EXPECT_EQ(v.str, "hi");
  // Reaching the end is sticky: a second Decode past the end again reports EndOfInput.
  EXPECT_TRUE(dec.Decode(v).Is(EndOfInput()));
  EXPECT_TRUE(dec.Decode(v).Is(EndOfInput()));
}

class GobPeerTest : public ::testing::Test {
 protected:
  // Finds the reference peer binary. If it is absent, setup fails and gives the reason.
  void SetUp() override {
    std::string why;
    peer_ = testing::Gobpeer(&why);
    ASSERT_FALSE(peer_.empty()) << why;
  }

  // Runs the peer's `dump` command for one kind of record, writing stdout and stderr to files in
  // the temp dir, waiting up to 30 seconds, then parsing the output into a map from stream name to
  // bytes. A nonzero exit fails the test and shows stderr, but parsing still proceeds.
  std::map<std::string, std::string> dump(const std::string& which) {
    const std::string out = dir_.path() + "/dump-" + which;
    testing::Process p({peer_, "dump", which}, out, out + ".err");
    EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0) << testing::ReadFile(out + ".err");
    return testing::ParseDump(testing::ReadFile(out));
  }

  // Path of the peer binary, set in SetUp.
  std::string peer_;
  // Holds the dump files for the duration of one test.
  testing::TempDir dir_;
};

TEST_F(GobPeerTest, OurEncoderWritesGoBytes) {
  const auto samples = testing::PeerQuerySamples();
  const auto streams = dump("query");
  // Pinning the count to four catches streams added to the dump; a renamed stream makes `at` throw
  // below.
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_EQ(Hex(encodeSamples({samples[0]})), Hex(streams.at("QuerySample #1 (Plan nil), fresh encoder")));
  EXPECT_EQ(Hex(encodeSamples({samples[1]})), Hex(streams.at("QuerySample #2 (Plan string), fresh encoder")));
  // Two samples on one encoder check that state carried from the first sample shapes the second's
  // bytes the same way Go's encoder does.
  EXPECT_EQ(Hex(encodeSamples({samples[0], samples[1]})),
            Hex(streams.at("QuerySample #1 then #2 on one encoder")));
  EXPECT_EQ(Hex(encodeSamples({samples[2]})),
            Hex(streams.at("QuerySample #3 (Plan map[string]interface{}), fresh encoder")));

  const auto metricStreams = dump("metric");
  StringWriter out;
  // All metric records share one encoder, matching the single Go stream they are compared with.
  gob::Encoder enc(out, PlanRegistry());
  for (const MetricAgentData& m : testing::PeerMetrics()) ASSERT_FALSE(EncodeMetricAgentData(enc, m));
  EXPECT_EQ(Hex(out.bytes), Hex(metricStreams.at("MetricAgentData Type 0, Type 1, Type 2 on one encoder")));
}

TEST_F(GobPeerTest, OurDecoderReadsGoBytesCutAnywhere) {
  const auto samples = testing::PeerQuerySamples();
  const auto streams = dump("query");
  struct Case {
    std::string stream;
    std::vector<api::QuerySample> want;
  };
  const Case cases[] = {
      {"QuerySample #1 (Plan nil), fresh encoder", {samples[0]}},
      {"QuerySample #2 (Plan string), fresh encoder", {samples[1]}},
      {"QuerySample #1 then #2 on one encoder", {samples[0], samples[1]}},
      {"QuerySample #3 (Plan map[string]interface{}), fresh encoder", {samples[2]}},
  };
  for (const Case& c : cases) {
    // Each stream is decoded with whole reads, with 1-byte reads, and with 7-byte reads, so every
    // message is split at many different offsets.
    for (std::size_t step : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
      // Labels any failure with the stream name and the read size.
      SCOPED_TRACE(c.stream + " step " + std::to_string(step));
      const auto got = decodeSamples(streams.at(c.stream), step);
      ASSERT_EQ(got.size(), c.want.size());
      for (std::size_t i = 0; i < got.size(); ++i) expectSameSample(got[i], c.want[i]);
    }
  }

  // The metric stream is read whole, and each decoded record's Type, Name and Value are checked in
  // order.
  const auto metricStream = dump("metric").at("MetricAgentData Type 0, Type 1, Type 2 on one encoder");
  BytesReader in(bytesOf(metricStream));
  gob::Decoder dec(in);
  for (const MetricAgentData& want : testing::PeerMetrics()) {
    MetricAgentData got;
    ASSERT_FALSE(DecodeMetricAgentData(dec, got));
    EXPECT_EQ(got.Type, want.Type);
    EXPECT_EQ(got.Name, want.Name);
    EXPECT_EQ(got.Value, want.Value);
  }
}

// A stream cut short anywhere gives an error (never a value that was not sent complete, never a
// crash); only a cut between two values reads as the end of the stream. The first value is the one
// whose interface brings a definition and spans two messages.
TEST(GobDecoder, CutStreamsEndInErrors) {
  const auto samples = testing::PeerQuerySamples();
  // Sample #3, whose Plan interface brings a definition, is followed by sample #2.
  const std::string full = encodeSamples({samples[2], samples[1]});
  // The first value's end offset is taken from a fresh encoding of sample #3 alone. This relies on
  // that sample's bytes being the same whether or not another value follows.
  const std::size_t firstEnd = encodeSamples({samples[2]}).size();
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    // Keeps only the first `cut` bytes. Because `cut` never reaches `full.size()`, the second
    // value is never complete.
    BytesReader in(bytesOf(full).first(cut));
    gob::Decoder dec(in);
    api::QuerySample s;
    std::size_t values = 0;
    Error err;
    while (!(err = DecodeQuerySample(dec, s))) ++values;
    // Example: a cut exactly at firstEnd yields one value; any cut before it yields none.
    EXPECT_EQ(values, cut >= firstEnd ? 1u : 0u) << cut;
    // A clean end is reported only for an empty stream or a cut exactly between the two values.
    // Every other cut must give some other error.
    EXPECT_EQ(err.Is(EndOfInput()), cut == 0 || cut == firstEnd) << cut << ": " << err.Message();
  }
}

// Streams written by Go's encoder (Go 1.19) where an interface value brings the definition of its
// concrete type: T{X interface{}; Y int} with X a map holding a []interface{} (two nested
// definitions, the inner one inside the outer value's block), and X a []interface{}{nil, "a", 1.5}.
TEST(GobDecoder, ReadsDefinitionsNestedInInterfaceValues) {
  const std::string nested = Unhex(
      "1b ff 81 03 01 01 01 54 01 ff 82 00 01 02 01 01 58 01 10 00 01 01 59 01 04 00 00 00 29 ff 82 01 17 6d "
      "61 70 "
      "5b 73 74 72 69 6e 67 5d 69 6e 74 65 72 66 61 63 65 20 7b 7d ff 83 04 01 02 ff 84 00 01 0c 01 10 00 00 "
      "33 ff "
      "84 1f 00 01 01 61 0e 5b 5d 69 6e 74 65 72 66 61 63 65 20 7b 7d ff 85 02 01 02 ff 86 00 01 10 00 00 0d "
      "ff 86 "
      "0a 00 01 03 69 6e 74 04 02 00 02 01 02 00 41 ff 82 01 17 6d 61 70 5b 73 74 72 69 6e 67 5d 69 6e 74 65 "
      "72 66 "
      "61 63 65 20 7b 7d ff 84 20 00 01 01 61 0e 5b 5d 69 6e 74 65 72 66 61 63 65 20 7b 7d ff 86 0a 00 01 03 "
      "69 6e "
      "74 04 02 00 02 01 02 00");
  const std::string list = Unhex(
      "15 ff 89 03 01 01 01 54 01 ff 8a 00 01 01 01 01 58 01 10 00 00 00 1e ff 8a 01 0e 5b 5d 69 6e 74 65 72 "
      "66 61 "
      "63 65 20 7b 7d ff 8b 02 01 02 ff 8c 00 01 10 00 00 21 ff 8c 1d 00 03 00 06 73 74 72 69 6e 67 0c 03 00 "
      "01 61 "
      "07 66 6c 6f 61 74 36 34 08 04 00 fe f8 3f 00");

  // Both whole-stream and 1-byte reads must give the same result.
  for (std::size_t step : {SIZE_MAX, std::size_t{1}}) {
    BytesReader in(bytesOf(nested), step);
    gob::Decoder dec(in);
    for (int i = 0; i < 2; ++i) {  // the second value reuses the definitions
      Value v;
      ASSERT_FALSE(dec.Decode(v)) << i;
      // An interface decodes as a Value whose `str` is the concrete type name and whose first
      // element is the concrete value.
      const Value* x = v.Field("X");
      ASSERT_NE(x, nullptr);
      EXPECT_EQ(x->str, "map[string]interface {}");
      // A map's `elems` alternate key and value, so two elements mean one entry.
      const Value& m = x->elems.at(0);
      ASSERT_EQ(m.kind, Kind::kMap);
      ASSERT_EQ(m.elems.size(), 2u);
      EXPECT_EQ(m.elems[0].str, "a");
      EXPECT_EQ(m.elems[1].str, "[]interface {}");
      // The map's value is itself an interface holding a one-element slice, whose element is an
      // interface holding the int 1.
      const Value& inner = m.elems[1].elems.at(0);
      ASSERT_EQ(inner.elems.size(), 1u);
      EXPECT_EQ(inner.elems[0].str, "int");
      EXPECT_EQ(inner.elems[0].elems.at(0).i, 1);
      ASSERT_NE(v.Field("Y"), nullptr);
      EXPECT_EQ(v.Field("Y")->i, 1);
    }
    Value end;
    // After the two values, the stream must end cleanly.
    EXPECT_TRUE(dec.Decode(end).Is(EndOfInput()));
  }

  BytesReader in(bytesOf(list));
  gob::Decoder dec(in);
  Value v;
  ASSERT_FALSE(dec.Decode(v));
  const Value& l = v.Field("X")->elems.at(0);
  ASSERT_EQ(l.elems.size(), 3u);
  // A nil interface decodes with an empty type name and no elements.
  EXPECT_TRUE(l.elems[0].str.empty());
  EXPECT_TRUE(l.elems[0].elems.empty());
  EXPECT_EQ(l.elems[1].elems.at(0).str, "a");
  EXPECT_EQ(l.elems[2].elems.at(0).f, 1.5);
}

// Written by Go's encoder: struct{When time.Time; N int; C complex128; A [2]string} with When a type
// that encodes itself (its bytes travel counted), a complex number and an array.
TEST(GobDecoder, ReadsSelfEncodingTypesComplexNumbersAndArrays) {
  const std::string stream = Unhex(
      "2c ff 81 03 01 01 01 54 01 ff 82 00 01 04 01 04 57 68 65 6e 01 ff 84 00 01 01 4e 01 04 00 01 01 43 01 "
      "0e 00 "
      "01 01 41 01 ff 86 00 00 00 10 ff 83 05 01 01 04 54 69 6d 65 01 ff 84 00 00 00 19 ff 85 01 01 01 09 5b "
      "32 5d "
      "73 74 72 69 6e 67 01 ff 86 00 01 0c 01 04 00 00 21 ff 82 01 0f 01 00 00 00 0e dc e5 e8 00 00 00 00 05 "
      "ff ff "
      "01 06 01 fe f8 3f ff c0 01 02 01 78 00 00");
  BytesReader in(bytesOf(stream));
  gob::Decoder dec(in);
  Value v;
  std::int64_t id = 0;
  ASSERT_FALSE(dec.Decode(v, &id));
  // `Wire` returns the decoder's own record of the definition it read for an id.
  ASSERT_NE(dec.Wire(id), nullptr);
  EXPECT_EQ(dec.Wire(id)->name, "T");
  // A struct keeps its field names in order, with `elems` running parallel to `names`.
  ASSERT_EQ(v.names, (std::vector<std::string>{"When", "N", "C", "A"}));
  EXPECT_EQ(v.elems[0].kind, Kind::kBytes);
  // The self-encoding field is kept as its raw counted bytes, not interpreted.
  EXPECT_EQ(Hex(v.elems[0].str), "01 00 00 00 0e dc e5 e8 00 00 00 00 05 ff ff");
  EXPECT_EQ(v.elems[1].i, 3);
  EXPECT_EQ(v.elems[2].kind, Kind::kComplex);
  // A complex value keeps its real part in `f` and its imaginary part in `imag`.
  EXPECT_EQ(v.elems[2].f, 1.5);
  EXPECT_EQ(v.elems[2].imag, -2);
  ASSERT_EQ(v.elems[3].kind, Kind::kArray);
  ASSERT_EQ(v.elems[3].elems.size(), 2u);
  EXPECT_EQ(v.elems[3].elems[0].str, "x");
  // An array keeps its full declared length even when an element is the zero string.
  EXPECT_EQ(v.elems[3].elems[1].str, "");
  EXPECT_TRUE(dec.Decode(v).Is(EndOfInput()));
}

// Builds a sample with every field set, using edge values. Query and Ts are at their maxima. The
// latency is a negative binary fraction, so exact equality holds. The text is 1 MiB (1 << 20 =
// 1048576 bytes) with a NUL inside, to test that strings travel by count. The Plan mixes each
// AnyValue kind with nil, nested and empty containers. Empty strings appear inside records.
api::QuerySample everyField() {
  api::QuerySample s;
  s.Query = UINT64_MAX;
  s.Database = "db";
  s.User = "u";
  s.Origin = "[::1]:9200";
  s.ApplicationName = "app";
  s.Host = 42;
  s.Ts = UINT32_MAX;
  s.Latency = -0.125;
  s.Text = std::string(1 << 20, 'q');
  s.Text[7] = '\0';
  s.Truncated = true;
  s.SampleError = "boom";
  s.SampleWarnings = 9;
  using A = api::AnyValue;
  s.Plan = A::FromMap({
      {"bool", A::Bool(true)},
      {"int", A::Int(-5)},
      {"uint", A::Uint(5)},
      {"float", A::Float(2.5)},
      {"bytes", A::Bytes(std::string("\x00\xff", 2))},
      {"nil", A()},
      {"list", A::FromList({A::String("x"), A(), A::FromMap({{"deep", A::Int(1)}}), A::FromList({})})},
      {"empty", A::FromMap({})},
  });
  s.FailedRules = {{"R1", ""}, {"R2", "slow"}};
  // Only the code of the explain error is set; its two strings stay empty.
  s.ExplainError = api::ExplainError{-3, "", ""};
  s.ConnectionId = "c-1";
  s.Internal = {{"a", ""}, {"b", std::string(3, '\x01')}};
  s.TextEmptyReason = "none";
  return s;
}

TEST(GobRecords, EveryFieldAndALargeTextCrossIntact) {
  const api::QuerySample full = everyField();
  api::QuerySample bare;  // every field zero: the value is an empty struct
  const std::string stream = encodeSamples({full, bare, full});
  // Reads of 4096 bytes make the 1 MiB text span hundreds of reads.
  const auto got = decodeSamples(stream, 4096);
  ASSERT_EQ(got.size(), 3u);
  expectSameSample(got[0], full);
  expectSameSample(got[1], bare);
  // A third sample after the empty one checks that the empty value left the decoder's state
  // intact.
  expectSameSample(got[2], full);
}

// A stream of a record with a field of another type, and a stream of something else entirely.
TEST(GobRecords, RefusesValuesThatDoNotFit) {
  // A record named MetricAgentData whose Type field is a string.
  gob::Type wrong;
  wrong.name = "MetricAgentData";
  wrong.fields = {{"Type", &gob::StringType()}, {"Name", &gob::StringType()}};
  // A struct that shares no field with the record.
  gob::Type other;
  other.name = "Other";
  other.fields = {{"Color", &gob::StringType()}};
  // Type is sent as a uint, with a value too large for the record's field.
  gob::Type big;
  big.name = "MetricAgentData";
  big.fields = {{"Type", &gob::UintType()}};
  gob::Type foreignPlan;
  foreignPlan.name = "QuerySample";
  foreignPlan.fields = {{"Plan", &gob::InterfaceType()}};
  gob::Registry registry;
  // The encoder's registry knows this name so it can send the value. The expected error shows the
  // sample decoder refuses it.
  registry.Register("main.Secret", gob::StringType());

  struct Case {
    const gob::Type* type;
    Value value;
    bool sample;
    std::string error;
  };
  const Case cases[] = {
      {&wrong, std::move(Value::Struct().Set("Type", Value::String("1"))), false,
       "gob: wrong type for field MetricAgentData.Type"},
      {&other, std::move(Value::Struct().Set("Color", Value::String("red"))), false,
       "gob: type mismatch: no fields matched compiling decoder for MetricAgentData"},
      {&big, std::move(Value::Struct().Set("Type", Value::Uint(256))), false,
       "gob: value 256 out of range for field MetricAgentData.Type"},
      {&foreignPlan,
       std::move(Value::Struct().Set("Plan", Value::Interface("main.Secret", Value::String("s")))), true,
       "gob: name not registered for interface: \"main.Secret\""},
      {&gob::IntType(), Value::Int(1), true,
       "gob: type mismatch: QuerySample is a struct, the stream sent type id 2"},
  };
  for (const Case& c : cases) {
    StringWriter out;
    gob::Encoder enc(out, registry);
    // Encoding each foreign value must succeed; only the record decoders are expected to refuse
    // it.
    ASSERT_FALSE(enc.Encode(*c.type, c.value));
    BytesReader in(bytesOf(out.bytes));
    gob::Decoder dec(in);
    Error err;
    // The flag picks which record decoder meets the stream.
    if (c.sample) {
      api::QuerySample s;
      err = DecodeQuerySample(dec, s);
    } else {
      MetricAgentData m;
      err = DecodeMetricAgentData(dec, m);
    }
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST(GobEncoder, RefusesValuesThatDoNotFitAndSendsNothing) {
  StringWriter out;
  gob::Encoder enc(out, PlanRegistry());
  api::QuerySample s;
  s.Query = 1;
  Value bad = Value::Struct();
  // The Plan names an interface type the PlanRegistry does not know, so the whole value is
  // refused.
  bad.Set("Query", Value::Uint(1)).Set("Plan", Value::Interface("main.Unknown", Value::Int(1)));
  EXPECT_EQ(enc.Encode(QuerySampleGobType(), bad).Message(),
            "gob: type not registered for interface: main.Unknown");
  Value wrongKind = Value::Struct();
  wrongKind.Set("Query", Value::String("1"));
  EXPECT_EQ(enc.Encode(QuerySampleGobType(), wrongKind).Message(),
            "gob: cannot encode a string value as uint");
  // A refused value writes nothing, not even the definitions it would have needed.
  EXPECT_TRUE(out.bytes.empty());

  // The refused values left no trace: the stream still starts with the definitions.
  ASSERT_FALSE(EncodeQuerySample(enc, s));
  // The first accepted sample produces exactly a fresh encoder's bytes. This shows the refused
  // attempts did not mark any type as already sent.
  EXPECT_EQ(Hex(out.bytes), Hex(encodeSamples({s})));
}

// Hand-made streams: (-id, definition) and (id, value) messages.
std::string message(const std::string& body) {
  // A message is its body's length as a uint, followed by the body.
  std::string m;
  gob::AppendUint(m, body.size());
  return m + body;
}

// A definition message starts with the negated id. Between the fixed byte runs go the type's own
// id and its element type's id.
std::string sliceDefinition(std::int64_t id, std::int64_t elem) {
  std::string b;
  gob::AppendInt(b, -id);
  b += Unhex("02 01 02");
  gob::AppendInt(b, id);
  b += Unhex("00 01");
  gob::AppendInt(b, elem);
  b += Unhex("00 00");
  return message(b);
}

// Like sliceDefinition, but with a field count followed by each field's name and type id.
std::string structDefinition(std::int64_t id,
                             const std::vector<std::pair<std::string, std::int64_t>>& fields) {
  std::string b;
  gob::AppendInt(b, -id);
  b += Unhex("03 01 02");
  gob::AppendInt(b, id);
  b += Unhex("00 01");
  gob::AppendUint(b, fields.size());
  for (const auto& [name, type] : fields) {
    b += Unhex("01");
    gob::AppendString(b, name);
    b += Unhex("01");
    gob::AppendInt(b, type);
    b += Unhex("00");
  }
  b += Unhex("00 00");
  return message(b);
}

// A value message is the type id followed by the body. Callers supply the zero delta a single
// value needs.
std::string value(std::int64_t id, const std::string& body) {
  std::string b;
  gob::AppendInt(b, id);
  return message(b + body);
}

// An interface holding []interface{} holding ..., `depth` times, all in one message.
std::string nestedInterfaces(int depth) {
  std::string body = Unhex("00");  // the innermost: nil
  for (int i = 0; i < depth; ++i) {
    std::string inner = Unhex("00 01") + body;  // singleton delta, count 1, element
    std::string wrapped;
    // Each level wraps the previous body as an interface value: concrete type name, type id 65,
    // and the counted length of the inner bytes.
    gob::AppendString(wrapped, "[]interface {}");
    gob::AppendInt(wrapped, 65);
    gob::AppendUint(wrapped, inner.size());
    body = wrapped + inner;
  }
  // Defines id 65 as a slice of interfaces, then sends one interface value; the leading 00 is the
  // singleton delta. Each level adds two to the nesting depth.
  return sliceDefinition(65, gob::kInterfaceId) + value(gob::kInterfaceId, Unhex("00") + body);
}

TEST(GobDecoder, HostileStreamsGiveErrors) {
  struct Case {
    std::string name;
    std::string stream;
    std::string error;
  };
  std::string manyTypes;
  // Defines 1025 types (ids 65 through 1089), one more than the limit.
  for (int i = 0; i <= 1024; ++i) manyTypes += sliceDefinition(65 + i, gob::kIntId);
  std::string longNames;  // definitions named with 64 KiB each, one value after each
  // Sixteen names of 64 KiB come to exactly 1048576 bytes; the seventeenth crosses the limit.
  for (int i = 0; i < 17; ++i) {
    std::string b;
    gob::AppendInt(b, -65 - i);
    b += Unhex("02 01 01");
    gob::AppendString(b, std::string(64 << 10, 'n'));
    b += Unhex("01");
    gob::AppendInt(b, 65 + i);
    b += Unhex("00 01 04 00 00");
    // A small int value follows each definition.
    longNames += message(b) + value(gob::kIntId, Unhex("00 02"));
  }
  // For "over the limit", fc means four length bytes: 01 00 00 01 = 16777217, one past 2^24. For
  // "beyond the data", fe 10 00 announces 4096 bytes but only one follows. For the huge slice, the
  // count 0x40000000 is far over 262144. Fifty-one nesting levels make depth 102, past 100.
  const Case cases[] = {
      {"bad length prefix", Unhex("80"), "gob: invalid message length prefix 0x80"},
      {"empty message", Unhex("00"), "gob: empty message"},
      {"message over the limit", Unhex("fc 01 00 00 01") + std::string(8, 'x'),
       "gob: message of 16777217 bytes exceeds the limit of 16777216"},
      {"length beyond the data", Unhex("fe 10 00 02"), "unexpected EOF"},
      {"type id zero", value(0, ""), "gob: invalid type id 0"},
      {"unknown type id", value(70, Unhex("00 00")), "gob: unknown type id 70"},
      {"redefined basic type", message(Unhex("03 01 02 02 00")),
       "gob: definition of the predefined type id 2"},
      {"duplicate definition", sliceDefinition(65, 2) + sliceDefinition(65, 2),
       "gob: duplicate definition of type id 65"},
      {"definition of two types", message(Unhex("ff 81 02 01 02 ff 82 00 01 04 00 01 01 02 ff 82 00 00 00")),
       "gob: definition of type id 65 describes 2 types"},
      {"too many definitions", manyTypes, "gob: more than 1024 type definitions"},
      {"too many bytes of names", longNames, "gob: more than 1048576 bytes of names in the type definitions"},
      {"field number out of range", structDefinition(65, {{"A", gob::kIntId}}) + value(65, Unhex("02 02 00")),
       "gob: field number out of range in a value of \"\""},
      {"string past its message", value(gob::kStringId, Unhex("00 05 61")),
       "gob: value runs past the end of its message"},
      {"singleton without its zero delta", value(gob::kIntId, Unhex("01 02")),
       "gob: a single value must start with a zero delta"},
      {"extra data after the value", value(gob::kIntId, Unhex("00 02 02")),
       "gob: extra data after the value in its message"},
      {"huge slice count", sliceDefinition(65, gob::kIntId) + value(65, Unhex("00 fc 40 00 00 00")),
       "gob: value of more than 262144 parts"},
      {"interface nested too deeply", nestedInterfaces(51), "gob: value nested deeper than 100"},
      {"interface value past its message", value(gob::kInterfaceId, Unhex("00 03 69 6e 74 04 09 00 02")),
       "gob: value runs past the end of its message"},
      {"interface with undefined type", value(gob::kInterfaceId, Unhex("00 03 69 6e 74 ff 90 02 00 02")),
       "gob: unknown type id 72"},
      {"interface value with extra data", value(gob::kInterfaceId, Unhex("00 03 69 6e 74 04 03 00 02 07")),
       "gob: extra data after an interface value"},
      {"type sequence running out", value(gob::kInterfaceId, Unhex("00 03 69 6e 74")), "unexpected EOF"},
      {"array of the wrong length",
       message(Unhex("ff 81 01 01 02 ff 82 00 01 04 01 04 00 00")) + value(65, Unhex("00 01 02")),
       "gob: array of 1 elements for a type of length 2"},
  };
  for (const Case& c : cases) {
    // Every hostile stream is also fed one byte at a time.
    for (std::size_t step : {SIZE_MAX, std::size_t{1}}) {
      BytesReader in(bytesOf(c.stream), step);
      gob::Decoder dec(in);
      Value v;
      Error err;
      // Drains any values that decode before the first error.
      while (!(err = dec.Decode(v))) {
      }
      EXPECT_EQ(err.Message(), c.error) << c.name;
      // Once failed, the decoder keeps returning the same error.
      EXPECT_EQ(dec.Decode(v).Message(), c.error) << c.name << ": the error stays";
    }
  }
}

TEST(GobDecoder, NestingUpToTheLimitIsFine) {
  const std::string stream = nestedInterfaces(50);
  BytesReader in(bytesOf(stream));
  gob::Decoder dec(in);
  Value v;
  ASSERT_FALSE(dec.Decode(v));
  int depth = 0;
  // Walks down the last element at each level, counting levels until one has no elements.
  for (const Value* at = &v; !at->elems.empty(); at = &at->elems.back()) ++depth;
  // Fifty levels of interface plus slice give a depth of exactly 100, the deepest allowed.
  EXPECT_EQ(depth, 2 * 50);
}

}  // namespace
}  // namespace qv::link
