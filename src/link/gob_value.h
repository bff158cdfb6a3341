#pragma once
// The values and types of the gob object stream: the self-describing binary encoding that Go programs
// exchange with encoding/gob. A stream announces each type once (its name and its fields by name and
// type id) and then carries values; see gob_encoder.h and gob_decoder.h.
//
// Values are held in one dynamic form, Value, on both sides: the encoder walks a Value along a local
// Type, the decoder builds a Value from the types the stream announced. The records of the link
// convert between their C++ structs and this form (link_records.h).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::link::gob {

// What a value is on the wire. Pointers travel as the value they point to; kNil is a value that is
// not there at all (a nil pointer, map or interface).
enum class Kind : std::uint8_t {
  kNil,
  kBool,
  kInt,
  kUint,
  kFloat,
  kComplex,
  kBytes,
  kString,
  kInterface,
  kArray,
  kSlice,
  kMap,
  kStruct,
};

// "bool", "int", ..., "struct"; "nil" for kNil.
const char* KindName(Kind k);

// A local type, as an encoder announces it. Basic types are the shared objects below; composite
// types are built once and must outlive every encoder that uses them (they are identified by
// address).
struct Type {
  Kind kind = Kind::kStruct;
  std::string name;            // the name in the type definition; receivers do not check it
  const Type* key = nullptr;   // kMap
  const Type* elem = nullptr;  // kArray, kSlice, kMap
  std::int64_t len = 0;        // kArray
  std::vector<std::pair<std::string, const Type*>> fields;  // kStruct, in order
  std::int64_t builtinId = 0;                               // the fixed id of a basic type; 0 for the others
};

const Type& BoolType();
const Type& IntType();
const Type& UintType();
const Type& FloatType();
const Type& ComplexType();
const Type& BytesType();
const Type& StringType();
const Type& InterfaceType();

// The fixed type ids of the wire.
inline constexpr std::int64_t kBoolId = 1;
inline constexpr std::int64_t kIntId = 2;
inline constexpr std::int64_t kUintId = 3;
inline constexpr std::int64_t kFloatId = 4;
inline constexpr std::int64_t kBytesId = 5;
inline constexpr std::int64_t kStringId = 6;
inline constexpr std::int64_t kComplexId = 7;
inline constexpr std::int64_t kInterfaceId = 8;
inline constexpr std::int64_t kFirstUserId = 65;  // Go encoders number their own types from here

// One value in dynamic form.
struct Value {
  Kind kind = Kind::kNil;
  bool b = false;       // kBool
  std::int64_t i = 0;   // kInt
  std::uint64_t u = 0;  // kUint
  double f = 0;         // kFloat; kComplex: the real part
  double imag = 0;      // kComplex: the imaginary part
  std::string str;      // kBytes, kString; kInterface: the name of the concrete type (empty: nil)
  // kArray, kSlice: the elements; kMap: key, element, key, element, ...; kStruct: the fields present;
  // kInterface: the concrete value (none when nil).
  std::vector<Value> elems;
  std::vector<std::string> names;  // kStruct: the name of each field in elems

  static Value Bool(bool v);
  static Value Int(std::int64_t v);
  static Value Uint(std::uint64_t v);
  static Value Float(double v);
  static Value Bytes(std::string v);
  static Value String(std::string v);
  static Value Interface(std::string name, Value concrete);
  static Value NilInterface();
  static Value Slice(std::vector<Value> elems);
  static Value Map(std::vector<Value> keysAndElems);
  static Value Struct();

  // kStruct: adds a field (a kNil value adds nothing, so a nil pointer is simply left out).
  Value& Set(std::string name, Value v);
  // kStruct: the field of that name, or nullptr.
  const Value* Field(std::string_view name) const;
};

// The concrete types that may travel inside interface values, by the name they travel under (Go's
// gob.Register). The basic types are known under their Go names.
class Registry {
 public:
  Registry();
  void Register(std::string name, const Type& type);
  const Type* Find(std::string_view name) const;

 private:
  std::map<std::string, const Type*, std::less<>> types_;
};

}  // namespace qv::link::gob
