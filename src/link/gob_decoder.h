#pragma once
// The gob decoder: reads values from a gob stream written by any gob encoder, Go's included.
//
// The stream is a sequence of messages, each a byte count and that many bytes. A message holds type
// definitions (a negative id and the type's description) and values (a positive id and the value).
// The decoder keeps the definitions of its stream, maps type ids through them (they are never
// assumed), and decodes every value into the dynamic form of gob_value.h, struct fields by name.
// Inside an interface value a definition may end a message and the value go on in the next one (how
// Go sends a concrete type for the first time); the decoder follows that.
//
// Untrusted input is expected: a malformed, hostile or truncated stream gives an error, never a crash
// or a hang, and memory stays within the limits below whatever the stream claims. After an error the
// stream position is lost, so every later Decode returns the same error.
//
// One task uses a decoder at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "link/gob_value.h"
#include "link/io.h"

namespace qv::link::gob {

// A type as the stream defined it.
struct WireType {
  Kind kind = Kind::kStruct;  // kArray, kSlice, kStruct, kMap, or kBytes for a type that encodes itself
  std::string name;
  std::int64_t key = 0;                                      // kMap
  std::int64_t elem = 0;                                     // kArray, kSlice, kMap
  std::int64_t len = 0;                                      // kArray
  std::vector<std::pair<std::string, std::int64_t>> fields;  // kStruct
};

class Decoder {
 public:
  struct Limits {
    std::size_t maxMessage = 16 << 20;   // bytes of one message, and of all messages of one value
    std::size_t maxNodes = 1 << 18;      // values inside one decoded value
    int maxDepth = 100;                  // nesting of values
    std::size_t maxTypes = 1024;         // type definitions per stream
    std::size_t maxFields = 1 << 14;     // struct fields of all definitions of the stream
    std::size_t maxNameBytes = 1 << 20;  // type and field names of all definitions of the stream
  };

  explicit Decoder(Reader& in) : Decoder(in, Limits{}) {}
  Decoder(Reader& in, Limits limits) : in_(in), limits_(limits) {}

  // Reads the definitions that come first and then one value. `typeId`, when given, receives the
  // value's type id (see Wire). EndOfInput() when the stream ends before the first byte of a message;
  // an end anywhere else is the error "unexpected EOF".
  Error Decode(Value& out, std::int64_t* typeId = nullptr);

  // The definition of a type the stream defined; nullptr for basic and unknown ids.
  const WireType* Wire(std::int64_t id) const;

 private:
  // The bytes of the message or counted block being read. A chunk that runs out while a type id is
  // expected is refilled from its parent chunk (the next counted block in it) or, for the outermost
  // one, from the stream (the next message).
  struct Chunk {
    const std::uint8_t* p = nullptr;
    const std::uint8_t* end = nullptr;
    Chunk* parent = nullptr;
  };

  Error decode(Value& out, std::int64_t* typeId);
  Error nextMessage(Chunk& c);
  Error fill(std::size_t n);
  Error typeSequence(Chunk& c, std::int64_t& id);
  Error readDefinition(Chunk& c, std::int64_t id);
  Error readValue(Chunk& c, std::int64_t id, Value& out, int depth);
  Error readStruct(Chunk& c, const WireType& t, Value& out, int depth);
  Error readInterface(Chunk& c, Value& out, int depth);
  Error readTopLevel(Chunk& c, std::int64_t id, Value& out, int depth);

  Reader& in_;
  const Limits limits_;
  std::unordered_map<std::int64_t, WireType> types_;
  std::size_t fieldCount_ = 0;     // fields of all definitions
  std::size_t nameBytes_ = 0;      // names of all definitions
  std::vector<std::uint8_t> buf_;  // stream bytes read ahead; [pos_, end_) not consumed yet
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t valueBytes_ = 0;  // message bytes read for the current value
  std::size_t nodes_ = 0;       // values built for the current value
  bool started_ = false;        // a byte of the current value's first message was read
  Error err_;
};

}  // namespace qv::link::gob
