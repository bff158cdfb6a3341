#include "link/gob_encoder.h"

#include <bit>
#include <cstring>

#include "base/format.h"

namespace qv::link::gob {

namespace {

// Deeper values are refused rather than risking the stack; no record of the link comes close.
constexpr int kMaxDepth = 100;
constexpr std::size_t kKeptCapacity = 1 << 20;

Error mismatch(const Type& t, const Value& v) {
  return Error::New(Sprintf("gob: cannot encode a %s value as %s", KindName(v.kind), KindName(t.kind)));
}

bool isNilInterface(const Value& v) {
  return v.kind == Kind::kNil || (v.kind == Kind::kInterface && v.elems.empty());
}

// Whether a struct field holding `v` is left out: zero numbers, empty strings and slices, nil
// interfaces and absent values. Arrays, maps and structs that are there are always sent.
bool omitted(const Type& t, const Value& v) {
  if (v.kind == Kind::kNil) return true;
  if (v.kind != t.kind && t.kind != Kind::kInterface) return false;  // encodeValue reports it
  switch (t.kind) {
    case Kind::kBool:
      return !v.b;
    case Kind::kInt:
      return v.i == 0;
    case Kind::kUint:
      return v.u == 0;
    case Kind::kFloat:
      return v.f == 0;
    case Kind::kComplex:
      return v.f == 0 && v.imag == 0;
    case Kind::kBytes:
    case Kind::kString:
      return v.str.empty();
    case Kind::kSlice:
      return v.elems.empty();
    case Kind::kInterface:
      return isNilInterface(v);
    default:
      return false;
  }
}

void appendCommon(std::string& out, const std::string& name, std::int64_t id) {
  if (!name.empty()) {
    AppendUint(out, 1);
    AppendString(out, name);
    AppendUint(out, 1);
  } else {
    AppendUint(out, 2);
  }
  AppendInt(out, id);
  AppendUint(out, 0);
}

}  // namespace

void AppendUint(std::string& out, std::uint64_t u) {
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
    return;
  }
  const int n = 8 - std::countl_zero(u) / 8;
  out.push_back(static_cast<char>(256 - n));
  for (int shift = (n - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(u >> shift));
}

void AppendInt(std::string& out, std::int64_t i) {
  const auto v = static_cast<std::uint64_t>(i);
  AppendUint(out, i < 0 ? (~v << 1) | 1 : v << 1);
}

void AppendFloat(std::string& out, double f) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  AppendUint(out, __builtin_bswap64(bits));
}

void AppendString(std::string& out, std::string_view s) {
  AppendUint(out, s.size());
  out.append(s);
}

Error Encoder::Encode(const Type& t, const Value& v) {
  if (err_) return err_;
  const auto sentBefore = sent_;
  Buffer top;
  assignIds(t);
  sendTypes(t, top);
  AppendInt(top.bytes, idOf(t));
  Error err;
  if (t.kind == Kind::kStruct) {
    err = encodeStruct(t, v, top, 0);
  } else {
    top.bytes.push_back(0);  // a value that is not a struct travels as the only field of one
    err = encodeValue(t, v, top, 0);
  }
  if (err) {
    sent_ = sentBefore;
    pending_.clear();
    return err;
  }
  flush(top);
  err = out_.Write({reinterpret_cast<const std::uint8_t*>(pending_.data()), pending_.size()});
  pending_.clear();
  if (pending_.capacity() > kKeptCapacity) pending_.shrink_to_fit();  // a large value came and went
  if (err) err_ = err;
  return err;
}

std::int64_t Encoder::idOf(const Type& t) const { return t.builtinId != 0 ? t.builtinId : ids_.at(&t); }

void Encoder::assignIds(const Type& t) {
  if (t.builtinId != 0 || ids_.contains(&t)) return;
  switch (t.kind) {
    case Kind::kStruct:
      // The struct is numbered first, so that a field may refer back to it.
      ids_[&t] = nextId_++;
      for (const auto& field : t.fields) assignIds(*field.second);
      return;
    case Kind::kMap:
      assignIds(*t.key);
      assignIds(*t.elem);
      break;
    default:
      assignIds(*t.elem);
      break;
  }
  ids_[&t] = nextId_++;
}

void Encoder::sendTypes(const Type& t, Buffer& buf) {
  if (t.builtinId != 0 || !sent_.insert(&t).second) return;
  writeDefinition(t, buf);
  flush(buf);
  switch (t.kind) {
    case Kind::kStruct:
      for (const auto& field : t.fields) sendTypes(*field.second, buf);
      break;
    case Kind::kMap:
      sendTypes(*t.key, buf);
      sendTypes(*t.elem, buf);
      break;
    default:
      sendTypes(*t.elem, buf);
      break;
  }
}

// The definition is the pair (-id, wireType) with wireType a struct whose field 0 is an array type,
// 1 a slice type, 2 a struct type and 3 a map type, each starting with the common part (name, id).
void Encoder::writeDefinition(const Type& t, Buffer& buf) const {
  std::string& out = buf.bytes;
  const std::int64_t id = idOf(t);
  AppendInt(out, -id);
  switch (t.kind) {
    case Kind::kArray:
      AppendUint(out, 1);
      AppendUint(out, 1);
      appendCommon(out, t.name, id);
      AppendUint(out, 1);
      AppendInt(out, idOf(*t.elem));
      if (t.len != 0) {
        AppendUint(out, 1);
        AppendInt(out, t.len);
      }
      break;
    case Kind::kSlice:
      AppendUint(out, 2);
      AppendUint(out, 1);
      appendCommon(out, t.name, id);
      AppendUint(out, 1);
      AppendInt(out, idOf(*t.elem));
      break;
    case Kind::kStruct:
      AppendUint(out, 3);
      AppendUint(out, 1);
      appendCommon(out, t.name, id);
      if (!t.fields.empty()) {
        AppendUint(out, 1);
        AppendUint(out, t.fields.size());
        for (const auto& [name, type] : t.fields) {
          if (!name.empty()) {
            AppendUint(out, 1);
            AppendString(out, name);
            AppendUint(out, 1);
          } else {
            AppendUint(out, 2);
          }
          AppendInt(out, idOf(*type));
          AppendUint(out, 0);
        }
      }
      break;
    default:  // kMap
      AppendUint(out, 4);
      AppendUint(out, 1);
      appendCommon(out, t.name, id);
      AppendUint(out, 1);
      AppendInt(out, idOf(*t.key));
      AppendUint(out, 1);
      AppendInt(out, idOf(*t.elem));
      break;
  }
  AppendUint(out, 0);  // end of the array, slice, struct or map type
  AppendUint(out, 0);  // end of wireType
}

void Encoder::flush(Buffer& buf) {
  std::string& dst = buf.parent != nullptr ? buf.parent->bytes : pending_;
  AppendUint(dst, buf.bytes.size());
  dst += buf.bytes;
  buf.bytes.clear();
}

Error Encoder::encodeValue(const Type& t, const Value& v, Buffer& buf, int depth) {
  if (depth > kMaxDepth) return Error::New("gob: value nested too deeply");
  if (t.kind == Kind::kInterface) return encodeInterface(v, buf, depth);
  if (v.kind != t.kind) return mismatch(t, v);
  std::string& out = buf.bytes;
  switch (t.kind) {
    case Kind::kBool:
      AppendUint(out, v.b ? 1 : 0);
      return {};
    case Kind::kInt:
      AppendInt(out, v.i);
      return {};
    case Kind::kUint:
      AppendUint(out, v.u);
      return {};
    case Kind::kFloat:
      AppendFloat(out, v.f);
      return {};
    case Kind::kComplex:
      AppendFloat(out, v.f);
      AppendFloat(out, v.imag);
      return {};
    case Kind::kBytes:
    case Kind::kString:
      AppendString(out, v.str);
      return {};
    case Kind::kArray:
      if (static_cast<std::int64_t>(v.elems.size()) != t.len) {
        return Error::New(
            Sprintf("gob: array of %d elements for a type of length %d", v.elems.size(), t.len));
      }
      [[fallthrough]];
    case Kind::kSlice:
      AppendUint(out, v.elems.size());
      for (const Value& e : v.elems) {
        if (Error err = encodeValue(*t.elem, e, buf, depth + 1)) return err;
      }
      return {};
    case Kind::kMap:
      if (v.elems.size() % 2 != 0) return Error::New("gob: map value without an element for its last key");
      AppendUint(out, v.elems.size() / 2);
      for (std::size_t i = 0; i < v.elems.size(); i += 2) {
        if (Error err = encodeValue(*t.key, v.elems[i], buf, depth + 1)) return err;
        if (Error err = encodeValue(*t.elem, v.elems[i + 1], buf, depth + 1)) return err;
      }
      return {};
    case Kind::kStruct:
      return encodeStruct(t, v, buf, depth);
    default:
      return mismatch(t, v);
  }
}

// Fields travel in order as (field number delta, value) pairs; a delta of 0 ends the struct.
Error Encoder::encodeStruct(const Type& t, const Value& v, Buffer& buf, int depth) {
  if (v.kind != Kind::kStruct) return mismatch(t, v);
  std::int64_t last = -1;
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    const auto& [name, type] = t.fields[i];
    const Value* field = v.Field(name);
    if (field == nullptr || omitted(*type, *field)) continue;
    AppendUint(buf.bytes, static_cast<std::uint64_t>(static_cast<std::int64_t>(i) - last));
    last = static_cast<std::int64_t>(i);
    if (Error err = encodeValue(*type, *field, buf, depth + 1)) return err;
  }
  AppendUint(buf.bytes, 0);
  return {};
}

// The name of the concrete type, then (definitions of its types the stream lacks, each flushing what
// the message holds so far), then its id and the value as a counted block of its own.
Error Encoder::encodeInterface(const Value& v, Buffer& buf, int depth) {
  if (isNilInterface(v)) {
    AppendUint(buf.bytes, 0);  // the empty name
    return {};
  }
  if (v.kind != Kind::kInterface) return mismatch(InterfaceType(), v);
  const Type* concrete = registry_.Find(v.str);
  if (concrete == nullptr) return Error::New(Sprintf("gob: type not registered for interface: %s", v.str));
  AppendString(buf.bytes, v.str);
  assignIds(*concrete);
  sendTypes(*concrete, buf);
  AppendInt(buf.bytes, idOf(*concrete));
  Buffer inner;
  inner.parent = &buf;
  Error err;
  if (concrete->kind == Kind::kStruct) {
    err = encodeStruct(*concrete, v.elems.front(), inner, depth + 1);
  } else {
    inner.bytes.push_back(0);
    err = encodeValue(*concrete, v.elems.front(), inner, depth + 1);
  }
  if (err) return err;
  flush(inner);
  return {};
}

}  // namespace qv::link::gob
