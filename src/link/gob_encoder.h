#pragma once
// The gob encoder: writes values as one continuous gob stream.
//
// Each call to Encode sends, as needed, the definitions of the types the stream has not carried yet
// (each once per stream, the outer type first), then the value as one message: a byte count, the
// type id and the value. Type ids are assigned per encoder from 65 on, a struct before its fields
// and a slice, array or map after its elements, so a fresh encoder numbers types as a fresh Go
// process does. Struct fields holding their zero value are left out. An interface value whose
// concrete type the stream has not seen carries that type's definition inside the value, which
// splits the value's message in two, as Go's encoder does.
//
// One task uses an encoder at a time. After a write error every later Encode returns that error.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "link/gob_value.h"
#include "link/io.h"

namespace qv::link::gob {

class Encoder {
 public:
  // `registry` gives the concrete types of interface values; both must outlive the encoder.
  Encoder(Writer& out, const Registry& registry) : out_(out), registry_(registry) {}

  // Sends `v` as a value of type `t` with one Write. A value that does not fit its type (wrong kind,
  // an unregistered interface name, an array of the wrong length) is an error, and nothing is sent.
  Error Encode(const Type& t, const Value& v);

 private:
  // A message being built. Flushing it writes its byte count and its bytes to the enclosing buffer
  // (the stream when there is none) and empties it.
  struct Buffer {
    std::string bytes;
    Buffer* parent = nullptr;
  };

  std::int64_t idOf(const Type& t) const;
  void assignIds(const Type& t);
  void sendTypes(const Type& t, Buffer& buf);
  void writeDefinition(const Type& t, Buffer& buf) const;
  void flush(Buffer& buf);
  Error encodeValue(const Type& t, const Value& v, Buffer& buf, int depth);
  Error encodeStruct(const Type& t, const Value& v, Buffer& buf, int depth);
  Error encodeInterface(const Value& v, Buffer& buf, int depth);

  Writer& out_;
  const Registry& registry_;
  std::unordered_map<const Type*, std::int64_t> ids_;
  std::unordered_set<const Type*> sent_;  // types whose definition the stream carries
  std::int64_t nextId_ = kFirstUserId;
  std::string pending_;  // the messages of the current Encode
  Error err_;            // the first write error
};

// The wire forms of unsigned and signed integers, floats and byte strings.
void AppendUint(std::string& out, std::uint64_t u);
void AppendInt(std::string& out, std::int64_t i);
void AppendFloat(std::string& out, double f);
void AppendString(std::string& out, std::string_view s);

}  // namespace qv::link::gob
