/*
 * Builds the shared basic Type objects, the Value constructors and the Registry that maps Go type
 * names to local types for interface values. Each basic type lives in a function-local static, so
 * every call returns the same object and encoders can key their id tables by its address. A
 * nonzero builtinId marks these types, so the encoder's idOf returns it directly and neither
 * assignIds nor sendTypes numbers or sends them. The Registry constructor seeds every basic name
 * and its slice, so Find answers for them before any Register call.
 */
#include "link/gob_value.h"

#include <deque>

namespace qv::link::gob {

namespace {

Type basic(Kind kind, std::int64_t id) {
  Type t;
  t.kind = kind;
  t.builtinId = id;
  return t;
}

// The Go names of the basic types with the type each travels as.
const std::vector<std::pair<std::string, const Type*>>& basicNames() {
  // Several Go names share one Type because gob sends all widths alike: "int8" and "int64" both
  // map to IntType, "float32" to FloatType.
  static const std::vector<std::pair<std::string, const Type*>> kNames = {
      {"bool", &BoolType()},          {"int", &IntType()},       {"int8", &IntType()},
      {"int16", &IntType()},          {"int32", &IntType()},     {"int64", &IntType()},
      {"uint", &UintType()},          {"uint8", &UintType()},    {"uint16", &UintType()},
      {"uint32", &UintType()},        {"uint64", &UintType()},   {"uintptr", &UintType()},
      {"float32", &FloatType()},      {"float64", &FloatType()}, {"complex64", &ComplexType()},
      {"complex128", &ComplexType()}, {"string", &StringType()},
  };
  return kNames;
}

// Slices of the basic types ("[]int", "[]string", ...), which Go knows without registration.
struct BasicSlices {
  std::deque<Type> storage;  // a deque keeps the addresses that identify the types
  std::vector<std::pair<std::string, const Type*>> names;
};

const BasicSlices& basicSlices() {
  static const BasicSlices kSlices = [] {
    BasicSlices s;
    for (const auto& [name, elem] : basicNames()) {
      // "[]uint8" is mapped to BytesType in the Registry constructor instead.
      if (name == "uint8") continue;  // []uint8 is the bytes type
      Type t;
      t.kind = Kind::kSlice;
      t.elem = elem;
      s.storage.push_back(std::move(t));
      // push_back on a deque never moves earlier elements, so each &storage.back() stays valid as
      // later types are added. 17 names minus uint8 give 16 slices, e.g. "[]int64" with elem
      // IntType.
      s.names.emplace_back("[]" + name, &s.storage.back());
    }
    return s;
  }();
  return kSlices;
}

}  // namespace

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNil:
      return "nil";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      return "float";
    case Kind::kComplex:
      return "complex";
    case Kind::kBytes:
      return "bytes";
    case Kind::kString:
      return "string";
    case Kind::kInterface:
      return "interface";
    case Kind::kArray:
      return "array";
    case Kind::kSlice:
      return "slice";
    case Kind::kMap:
      return "map";
    case Kind::kStruct:
      return "struct";
  }
  // Reached only for a byte outside the enumerators, e.g. one cast from stray data.
  return "?";
}

const Type& BoolType() {
  static const Type t = basic(Kind::kBool, kBoolId);
  return t;
}
const Type& IntType() {
  static const Type t = basic(Kind::kInt, kIntId);
  return t;
}
const Type& UintType() {
  static const Type t = basic(Kind::kUint, kUintId);
  return t;
}
const Type& FloatType() {
  static const Type t = basic(Kind::kFloat, kFloatId);
  return t;
}
const Type& ComplexType() {
  static const Type t = basic(Kind::kComplex, kComplexId);
  return t;
}
const Type& BytesType() {
  static const Type t = basic(Kind::kBytes, kBytesId);
  return t;
}
const Type& StringType() {
  static const Type t = basic(Kind::kString, kStringId);
  return t;
}
const Type& InterfaceType() {
  static const Type t = basic(Kind::kInterface, kInterfaceId);
  return t;
}

Value Value::Bool(bool v) {
  Value out;
  out.kind = Kind::kBool;
  out.b = v;
  return out;
}

Value Value::Int(std::int64_t v) {
  Value out;
  out.kind = Kind::kInt;
  out.i = v;
  return out;
}

Value Value::Uint(std::uint64_t v) {
  Value out;
  out.kind = Kind::kUint;
  out.u = v;
  return out;
}

Value Value::Float(double v) {
  Value out;
  out.kind = Kind::kFloat;
  out.f = v;
  return out;
}

Value Value::Bytes(std::string v) {
  Value out;
  out.kind = Kind::kBytes;
  out.str = std::move(v);
  return out;
}

Value Value::String(std::string v) {
  Value out;
  out.kind = Kind::kString;
  out.str = std::move(v);
  return out;
}

// elems holds exactly one element, the concrete value, which encodeInterface reads through
// elems.front().
Value Value::Interface(std::string name, Value concrete) {
  Value out;
  out.kind = Kind::kInterface;
  out.str = std::move(name);
  out.elems.push_back(std::move(concrete));
  return out;
}

// Name and elems stay empty; isNilInterface in the encoder treats the empty elems as nil and sends
// the empty name.
Value Value::NilInterface() {
  Value out;
  out.kind = Kind::kInterface;
  return out;
}

Value Value::Slice(std::vector<Value> elems) {
  Value out;
  out.kind = Kind::kSlice;
  out.elems = std::move(elems);
  return out;
}

// Keys and elements alternate, so 3 entries need 6 elems; the encoder rejects an odd count.
Value Value::Map(std::vector<Value> keysAndElems) {
  Value out;
  out.kind = Kind::kMap;
  out.elems = std::move(keysAndElems);
  return out;
}

Value Value::Struct() {
  Value out;
  out.kind = Kind::kStruct;
  return out;
}

Value& Value::Set(std::string name, Value v) {
  if (v.kind == Kind::kNil) return *this;
  names.push_back(std::move(name));
  elems.push_back(std::move(v));
  return *this;
}

const Value* Value::Field(std::string_view name) const {
  if (kind != Kind::kStruct) return nullptr;
  // Both bounds hold even if names and elems were filled unevenly; with a repeated name the first
  // one wins.
  for (std::size_t i = 0; i < names.size() && i < elems.size(); ++i) {
    if (names[i] == name) return &elems[i];
  }
  return nullptr;
}

Registry::Registry() {
  // emplace keeps the first entry for a name; the lists share no names, as "[]uint8" is left out
  // of the slices.
  for (const auto& [name, type] : basicNames()) types_.emplace(name, type);
  for (const auto& [name, type] : basicSlices().names) types_.emplace(name, type);
  types_.emplace("[]uint8", &BytesType());
}

// operator[] replaces an earlier mapping, a basic name included; only the address is kept, so
// `type` must outlive the registry.
void Registry::Register(std::string name, const Type& type) { types_[std::move(name)] = &type; }

const Type* Registry::Find(std::string_view name) const {
  // std::less<> lets find take the string_view without building a std::string.
  const auto it = types_.find(name);
  return it == types_.end() ? nullptr : it->second;
}

}  // namespace qv::link::gob
