#pragma once
// The profile format of the pprof tools: a protocol-buffer "Profile" message, gzip-compressed. Written
// by hand (the message is small and write-only here): samples with their stacks and values, the
// locations, functions and mappings they refer to, and the string table.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runtime/symbolizer.h"

namespace qv::runtime::prof {

// A sample type or the period type: what a value counts and in which unit ("cpu", "nanoseconds").
struct ValueType {
  std::string type;
  std::string unit;
};

// A sample label: a text value, or a number with an optional unit.
struct Label {
  std::string key;
  std::string str;
  std::int64_t num = 0;
  std::string num_unit;
};

inline Label TextLabel(std::string key, std::string value) {
  Label l;
  l.key = std::move(key);
  l.str = std::move(value);
  return l;
}

// Builds one profile. Stacks are resolved to function names through the symbolizer as samples are
// added, so the result needs no binaries to read. Not thread-safe.
class ProfileBuilder {
 public:
  explicit ProfileBuilder(Symbolizer& symbols);

  void SetSampleTypes(const std::vector<ValueType>& types);
  void SetPeriod(const ValueType& type, std::int64_t period);
  void SetTime(std::int64_t time_nanos, std::int64_t duration_nanos) {
    time_nanos_ = time_nanos;
    duration_nanos_ = duration_nanos;
  }
  void SetDefaultSampleType(std::string_view type) { default_sample_type_ = intern(type); }
  void AddComment(std::string_view text) { comments_.push_back(intern(text)); }

  // One sample: the stack innermost first (call-site addresses, stack_capture.h) and one value per
  // sample type. With `trim_hooks` the innermost frames that belong to the recording machinery (the
  // profiler's hooks, the contention hooks, operator new and delete, the sanitizers' allocator) are
  // left out, so that a sample starts at the code that allocated, waited or started a thread.
  void AddSample(std::span<const std::uintptr_t> stack, std::span<const std::int64_t> values,
                 const std::vector<Label>& labels = {}, bool trim_hooks = false);
  // A sample whose only frame is a made-up function, e.g. for a thread whose stack could not be read.
  void AddNamedSample(std::string_view function, std::span<const std::int64_t> values,
                      const std::vector<Label>& labels = {});

  // The serialized Profile message.
  std::vector<std::uint8_t> Encode() const;

 private:
  struct Location {
    std::uint64_t id;
    std::uint64_t mapping_id;
    std::uintptr_t address;
    std::uint64_t function_id;
  };
  struct Function {
    std::uint64_t id;
    std::int64_t name;
    std::int64_t system_name;
  };
  // Strings as indices into the string table.
  struct InternedType {
    std::int64_t type;
    std::int64_t unit;
  };
  struct InternedLabel {
    std::int64_t key;
    std::int64_t str;
    std::int64_t num;
    std::int64_t num_unit;
  };
  struct Mapping {
    const Module* module;
    std::int64_t filename;
    std::int64_t build_id;
  };
  struct Sample {
    std::vector<std::uint64_t> locations;
    std::vector<std::int64_t> values;
    std::vector<InternedLabel> labels;
  };

  std::int64_t intern(std::string_view s);
  std::vector<InternedLabel> intern(const std::vector<Label>& labels);
  std::uint64_t function(const std::string& name, const std::string& system_name);
  // The location of `addr`; sets `hook` when the frame belongs to the recording machinery.
  std::uint64_t location(std::uintptr_t addr, bool* hook);

  Symbolizer& symbols_;
  std::vector<std::string> strings_{""};
  std::map<std::string, std::int64_t, std::less<>> string_ids_{{"", 0}};

  const std::vector<Module> modules_;  // fixed at construction
  std::vector<Mapping> mappings_;      // one per module
  std::vector<InternedType> sample_types_;
  std::optional<InternedType> period_type_;
  std::int64_t period_ = 0;
  std::int64_t time_nanos_ = 0;
  std::int64_t duration_nanos_ = 0;
  std::int64_t default_sample_type_ = 0;
  std::vector<std::int64_t> comments_;

  std::vector<Function> functions_;
  std::map<std::string, std::uint64_t> function_ids_;
  std::vector<Location> locations_;
  std::map<std::uintptr_t, std::uint64_t> location_ids_;
  std::map<std::uintptr_t, bool> hook_frames_;  // by address
  std::map<std::string, std::uint64_t> named_locations_;
  std::vector<Sample> samples_;
};

// `data` in the gzip format (default compression level).
Result<std::vector<std::uint8_t>> Gzip(std::span<const std::uint8_t> data);

}  // namespace qv::runtime::prof
