// libFuzzer target for the gob decoder. The first input byte picks what is read and how the stream
// arrives: its low 4 bits the size of each read (0: all at once), the next 2 bits the reading (0:
// bare values, 1: QuerySample records, 2 and 3: MetricAgentData records). The rest is the stream.
//
// Whatever the stream, decoding ends in an error after a bounded amount of work. Records that were
// decoded must survive a round trip: our encoding of them decodes again, and encoding what came back
// gives the same bytes.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "link/gob_decoder.h"
#include "link/gob_encoder.h"
#include "link/io.h"
#include "link/link_records.h"

namespace {

using qv::Error;
namespace link = qv::link;

void check(bool ok) {
  if (!ok) std::abort();
}

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class Record, class DecodeFn>
std::vector<Record> decodeAll(link::Reader& in, DecodeFn decode) {
  link::gob::Decoder dec(in);
  std::vector<Record> out;
  for (;;) {
    Record r;
    const Error err = decode(dec, r);
    if (err) {
      check(!err.Message().empty());
      return out;
    }
    out.push_back(std::move(r));
  }
}

// Our encoding of the records; false when one is nested too deeply to send (a plan that arrived as
// a slice of basic values at the depth limit goes back as a list of interface values, one deeper).
template <class Record, class EncodeFn>
bool encodeAll(const std::vector<Record>& records, EncodeFn encode, std::string& bytes) {
  link::StringWriter out;
  link::gob::Encoder enc(out, link::PlanRegistry());
  for (const Record& r : records) {
    if (const Error err = encode(enc, r)) {
      check(err.Message() == "gob: value nested too deeply");
      return false;
    }
  }
  bytes = std::move(out.bytes);
  return true;
}

template <class Record, class DecodeFn, class EncodeFn>
void roundTrip(link::Reader& in, DecodeFn decode, EncodeFn encode) {
  const std::vector<Record> first = decodeAll<Record>(in, decode);
  std::string bytes;
  if (first.empty() || !encodeAll(first, encode, bytes)) return;
  link::BytesReader again(bytesOf(bytes));
  const std::vector<Record> second = decodeAll<Record>(again, decode);
  check(second.size() == first.size());
  std::string bytesAgain;
  check(encodeAll(second, encode, bytesAgain));
  check(bytesAgain == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = data[0] & 15;
  const int mode = (data[0] >> 4) & 3;
  link::BytesReader in({data + 1, size - 1}, step == 0 ? SIZE_MAX : step);
  switch (mode) {
    case 0: {
      link::gob::Decoder dec(in);
      link::gob::Value v;
      while (!dec.Decode(v)) {
      }
      break;
    }
    case 1:
      roundTrip<qv::api::QuerySample>(in, link::DecodeQuerySample, link::EncodeQuerySample);
      break;
    default:
      roundTrip<link::MetricAgentData>(in, link::DecodeMetricAgentData, link::EncodeMetricAgentData);
      break;
  }
  return 0;
}
