/*
 * Encodes a pprof Profile message by hand and gzips it. ProfileBuilder interns every string into a
 * table whose index 0 is the empty string. It gives functions and locations 1-based ids in
 * first-seen order and keeps each sample as a list of those ids; the constructor fixes one mapping
 * per symbolizer module. AddSample resolves each address once and caches whether it is a
 * recording-machinery frame, so leading hook frames can be trimmed. Encode then writes types,
 * samples, mappings, locations, functions, strings and scalars through Pb, a small varint and
 * length-delimited writer that omits zero scalars.
 */
#include "runtime/profile_proto.h"

#include <zlib.h>

#include <array>

namespace qv::runtime::prof {

namespace {

// Field numbers of profile.proto.
namespace field {
// Profile
constexpr int kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5, kStringTable = 6,
              kTimeNanos = 9, kDurationNanos = 10, kPeriodType = 11, kPeriod = 12, kComment = 13,
              kDefaultSampleType = 14;
// ValueType
constexpr int kType = 1, kUnit = 2;
// Sample
constexpr int kLocationId = 1, kValue = 2, kLabel = 3;
// Label
constexpr int kKey = 1, kStr = 2, kNum = 3, kNumUnit = 4;
// Mapping
constexpr int kMappingId = 1, kMemoryStart = 2, kMemoryLimit = 3, kFileOffset = 4, kFilename = 5,
              kBuildId = 6, kHasFunctions = 7;
// Location
constexpr int kLocId = 1, kLocMappingId = 2, kAddress = 3, kLine = 4;
// Line
constexpr int kFunctionId = 1;
// Function
constexpr int kFuncId = 1, kName = 2, kSystemName = 3;
}  // namespace field

// Protocol-buffer encoding of the few wire types the message uses. Zero scalars are left out, as a
// proto3 encoder does.
class Pb {
 public:
  // Base-128 little-endian, seven bits per byte, with the high bit set on every byte but the last;
  // e.g. 300 becomes 0xAC 0x02.
  void Varint(std::uint64_t v) {
    while (v >= 0x80) {
      buf_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    buf_.push_back(static_cast<std::uint8_t>(v));
  }
  // Zero leaves the field out entirely, which a decoder reads as the default zero; Int and Bool
  // inherit this, so 0 and false write nothing.
  void Uint(int f, std::uint64_t v) {
    if (v == 0) return;
    key(f, 0);
    Varint(v);
  }
  // A negative value is cast to its two's complement and so takes ten varint bytes, as an int64
  // field expects (no zigzag).
  void Int(int f, std::int64_t v) { Uint(f, static_cast<std::uint64_t>(v)); }
  void Bool(int f, bool v) { Uint(f, v ? 1 : 0); }
  // Repeated string entries are written even when empty: their position is their index.
  void Str(int f, std::string_view s) {
    key(f, 2);
    Varint(s.size());
    buf_.insert(buf_.end(), s.begin(), s.end());
  }
  // Nested message as a length-delimited field: key with wire type 2, the byte length, then the
  // already-encoded bytes of `m`.
  void Msg(int f, const Pb& m) {
    key(f, 2);
    Varint(m.buf_.size());
    buf_.insert(buf_.end(), m.buf_.begin(), m.buf_.end());
  }
  // All values go into one inner buffer written as a single length-delimited field; an empty span
  // writes nothing.
  template <class T>
  void Packed(int f, std::span<const T> vs) {
    if (vs.empty()) return;
    Pb inner;
    for (T v : vs) inner.Varint(static_cast<std::uint64_t>(v));
    Msg(f, inner);
  }
  std::vector<std::uint8_t> Take() { return std::move(buf_); }

 private:
  // Field number shifted left three bits, OR the wire type; e.g. field 2 with wire type 2 gives
  // 0x12.
  void key(int f, int wire) { Varint(static_cast<std::uint64_t>(f) << 3 | static_cast<unsigned>(wire)); }
  std::vector<std::uint8_t> buf_;
};

// A template, so it takes the builder's InternedType, whose type and unit are already string-table
// indices.
template <class T>
Pb valueType(const T& t) {
  Pb m;
  m.Int(field::kType, t.type);
  m.Int(field::kUnit, t.unit);
  return m;
}

// substr clamps to the string's length, so a string shorter than the prefix just compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Frames of the recording machinery, innermost in the stacks of allocation, contention and thread
// creation records.
bool isHookFrame(const Symbol& sym) {
  static constexpr std::array<std::string_view, 18> kNames = {"qv::runtime::prof::detail::",
                                                              "qv::runtime::prof::RecordAlloc",
                                                              "qv::runtime::prof::RecordFree",
                                                              "qv::runtime::prof::RecordThreadCreation",
                                                              "qv::contention::",
                                                              "operator new",
                                                              "operator delete",
                                                              "__sanitizer",
                                                              "__asan",
                                                              "__tsan",
                                                              "__lsan",
                                                              "__interceptor_",
                                                              "malloc",
                                                              "calloc",
                                                              "realloc",
                                                              "posix_memalign",
                                                              "aligned_alloc",
                                                              "pthread_create"};
  static constexpr std::array<std::string_view, 4> kObjects = {"libasan.", "libtsan.", "liblsan.",
                                                               "libubsan."};
  // Matching is by prefix, so each entry covers every name that begins with it, e.g. a whole
  // namespace.
  for (std::string_view n : kNames) {
    if (startsWith(sym.name, n)) return true;
  }
  // Sanitizer runtime libraries are matched by object name, so every frame inside them counts as
  // machinery whatever its symbol.
  for (std::string_view o : kObjects) {
    if (startsWith(sym.object, o)) return true;
  }
  return false;
}

}  // namespace

// modules_ never changes afterwards, so the Module pointers kept in mappings_ stay valid; mapping
// i+1 in the output is modules_[i].
ProfileBuilder::ProfileBuilder(Symbolizer& symbols) : symbols_(symbols), modules_(symbols.Modules()) {
  for (const Module& m : modules_) mappings_.push_back(Mapping{&m, intern(m.path), intern(m.build_id)});
}

// Replaces any earlier types; a sample's values are matched to these by position.
void ProfileBuilder::SetSampleTypes(const std::vector<ValueType>& types) {
  sample_types_.clear();
  for (const ValueType& t : types) sample_types_.push_back(InternedType{intern(t.type), intern(t.unit)});
}

void ProfileBuilder::SetPeriod(const ValueType& type, std::int64_t period) {
  period_type_ = InternedType{intern(type.type), intern(type.unit)};
  period_ = period;
}

// An empty str or num_unit interns to index 0, which Encode then leaves out as a zero field.
std::vector<ProfileBuilder::InternedLabel> ProfileBuilder::intern(const std::vector<Label>& labels) {
  std::vector<InternedLabel> out;
  for (const Label& l : labels) {
    out.push_back(InternedLabel{intern(l.key), intern(l.str), l.num, intern(l.num_unit)});
  }
  return out;
}

// The id is the position in strings_; the std::less<> map lets a string_view be looked up without
// building a string.
std::int64_t ProfileBuilder::intern(std::string_view s) {
  if (auto it = string_ids_.find(s); it != string_ids_.end()) return it->second;
  const auto id = static_cast<std::int64_t>(strings_.size());
  strings_.emplace_back(s);
  string_ids_.emplace(std::string(s), id);
  return id;
}

// The NUL separator keeps ("ab","c") and ("a","bc") apart; ids start at 1, and an empty system
// name falls back to the name.
std::uint64_t ProfileBuilder::function(const std::string& name, const std::string& system_name) {
  const std::string key = name + '\0' + system_name;
  if (auto it = function_ids_.find(key); it != function_ids_.end()) return it->second;
  const std::uint64_t id = functions_.size() + 1;
  functions_.push_back(Function{id, intern(name), intern(system_name.empty() ? name : system_name)});
  function_ids_.emplace(key, id);
  return id;
}

// Each address is symbolized once; later calls return the cached id and the cached hook flag.
std::uint64_t ProfileBuilder::location(std::uintptr_t addr, bool* hook) {
  if (auto it = location_ids_.find(addr); it != location_ids_.end()) {
    *hook = hook_frames_[addr];
    return it->second;
  }
  const Symbol sym = symbols_.Lookup(addr);
  std::uint64_t mapping = 0;
  // An address outside every module keeps mapping 0, which Encode omits.
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    if (addr >= modules_[i].start && addr < modules_[i].limit) mapping = i + 1;
  }
  const std::uint64_t id = locations_.size() + 1;
  locations_.push_back(Location{id, mapping, addr, function(sym.name, sym.system_name)});
  location_ids_.emplace(addr, id);
  *hook = hook_frames_[addr] = isHookFrame(sym);
  return id;
}

// Trimming removes only the leading run of hook frames: stack [RecordAlloc, operator new, Foo,
// malloc] keeps [Foo, malloc].
void ProfileBuilder::AddSample(std::span<const std::uintptr_t> stack, std::span<const std::int64_t> values,
                               const std::vector<Label>& labels, bool trim_hooks) {
  Sample s;
  s.values.assign(values.begin(), values.end());
  s.labels = intern(labels);
  bool leading = trim_hooks;
  for (std::uintptr_t pc : stack) {
    bool hook = false;
    // location() runs before the skip, so trimmed frames still enter the location and function
    // tables.
    const std::uint64_t id = location(pc, &hook);
    if (leading && hook) continue;
    leading = false;
    s.locations.push_back(id);
  }
  samples_.push_back(std::move(s));
}

void ProfileBuilder::AddNamedSample(std::string_view name, std::span<const std::int64_t> values,
                                    const std::vector<Label>& labels) {
  // One location per name, reused by every sample with that name; it has no mapping and address 0
  // and shares the id sequence with address locations.
  auto it = named_locations_.find(std::string(name));
  if (it == named_locations_.end()) {
    const std::uint64_t id = locations_.size() + 1;
    locations_.push_back(Location{id, 0, 0, function(std::string(name), "")});
    it = named_locations_.emplace(std::string(name), id).first;
  }
  samples_.push_back(Sample{{it->second}, {values.begin(), values.end()}, intern(labels)});
}

// Each nested message is built in its own Pb and then embedded, because its length must be written
// before its bytes.
std::vector<std::uint8_t> ProfileBuilder::Encode() const {
  Pb p;
  for (const InternedType& t : sample_types_) p.Msg(field::kSampleType, valueType(t));
  for (const Sample& s : samples_) {
    Pb m;
    m.Packed<std::uint64_t>(field::kLocationId, s.locations);
    m.Packed<std::int64_t>(field::kValue, s.values);
    for (const InternedLabel& l : s.labels) {
      Pb lm;
      lm.Int(field::kKey, l.key);
      lm.Int(field::kStr, l.str);
      lm.Int(field::kNum, l.num);
      lm.Int(field::kNumUnit, l.num_unit);
      m.Msg(field::kLabel, lm);
    }
    p.Msg(field::kSample, m);
  }
  for (std::size_t i = 0; i < mappings_.size(); ++i) {
    const Mapping& map = mappings_[i];
    Pb m;
    // Written as index+1, the same ids location() assigned from module positions.
    m.Uint(field::kMappingId, i + 1);
    m.Uint(field::kMemoryStart, map.module->start);
    m.Uint(field::kMemoryLimit, map.module->limit);
    m.Uint(field::kFileOffset, map.module->file_offset);
    m.Int(field::kFilename, map.filename);
    m.Int(field::kBuildId, map.build_id);
    // Marks that the locations already carry function names.
    m.Bool(field::kHasFunctions, true);
    p.Msg(field::kMapping, m);
  }
  for (const Location& l : locations_) {
    Pb m;
    m.Uint(field::kLocId, l.id);
    m.Uint(field::kLocMappingId, l.mapping_id);
    m.Uint(field::kAddress, l.address);
    // One Line per location carrying only the function id; no source line numbers are written.
    Pb line;
    line.Uint(field::kFunctionId, l.function_id);
    m.Msg(field::kLine, line);
    p.Msg(field::kLocation, m);
  }
  for (const Function& f : functions_) {
    Pb m;
    m.Uint(field::kFuncId, f.id);
    m.Int(field::kName, f.name);
    m.Int(field::kSystemName, f.system_name);
    p.Msg(field::kFunction, m);
  }
  // Every string goes out, the leading empty one included, since Str never skips empty values and
  // an index is its position.
  for (const std::string& s : strings_) p.Str(field::kStringTable, s);
  p.Int(field::kTimeNanos, time_nanos_);
  p.Int(field::kDurationNanos, duration_nanos_);
  // Without SetPeriod no period type is written; a period of 0 is omitted too.
  if (period_type_) p.Msg(field::kPeriodType, valueType(*period_type_));
  p.Int(field::kPeriod, period_);
  // Comments are string-table indices, so they are written as packed int64.
  p.Packed<std::int64_t>(field::kComment, comments_);
  p.Int(field::kDefaultSampleType, default_sample_type_);
  return p.Take();
}

// One deflate call: deflateBound sizes the output for the whole stream, so a single Z_FINISH is
// expected to end it, and anything other than Z_STREAM_END is reported as failure.
Result<std::vector<std::uint8_t>> Gzip(std::span<const std::uint8_t> data) {
  z_stream z{};
  // 16 + window bits: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {{}, Error::New("gzip: cannot initialise the compressor")};
  }
  std::vector<std::uint8_t> out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // total_out trims the buffer to the bytes actually written.
  out.resize(z.total_out);
  // Frees the compressor state on both the success and the failure path.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {{}, Error::New("gzip: compression failed")};
  return {std::move(out), {}};
}

}  // namespace qv::runtime::prof
