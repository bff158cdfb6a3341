#include "link/gob_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "base/format.h"

namespace qv::link::gob {

namespace {

constexpr std::size_t kReadChunk = 64 << 10;
constexpr std::size_t kMaxInterfaceName = 4096;

// The ids of the types that describe types (wireType and its parts), which a stream cannot redefine.
constexpr std::int64_t kFirstTypeTypeId = 16;
constexpr std::int64_t kLastTypeTypeId = 23;

const Error& unexpectedEOF() {
  static const Error kErr = Error::New("unexpected EOF");
  return kErr;
}

Error truncated() { return Error::New("gob: value runs past the end of its message"); }

std::size_t remaining(const std::uint8_t* p, const std::uint8_t* end) {
  return static_cast<std::size_t>(end - p);
}

Error readUintAt(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& u) {
  if (p == end) return truncated();
  const std::uint8_t b = *p++;
  if (b < 0x80) {
    u = b;
    return {};
  }
  const std::size_t n = 256 - b;  // the byte holds the negated count of the bytes that follow
  if (n > 8) return Error::New(Sprintf("gob: invalid unsigned integer prefix 0x%02x", b));
  if (remaining(p, end) < n) return truncated();
  u = 0;
  for (std::size_t i = 0; i < n; ++i) u = u << 8 | *p++;
  return {};
}

std::int64_t toInt(std::uint64_t u) {
  const std::uint64_t v = (u & 1) != 0 ? ~(u >> 1) : u >> 1;
  return static_cast<std::int64_t>(v);
}

double toFloat(std::uint64_t u) {
  const std::uint64_t bits = __builtin_bswap64(u);
  double f = 0;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

Error Decoder::Decode(Value& out, std::int64_t* typeId) {
  if (err_) return err_;
  out = Value{};
  Error err = decode(out, typeId);
  if (err) {
    err_ = err;
    out = Value{};
  }
  if (pos_ == end_ && buf_.size() > 4 * kReadChunk) {
    buf_ = {};  // a large message came and went; keep no buffer of its size
    pos_ = end_ = 0;
  }
  return err;
}

const WireType* Decoder::Wire(std::int64_t id) const {
  const auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

Error Decoder::decode(Value& out, std::int64_t* typeId) {
  valueBytes_ = 0;
  nodes_ = 0;
  started_ = false;
  Chunk top;
  std::int64_t id = 0;
  if (Error err = typeSequence(top, id)) return err;
  if (Error err = readTopLevel(top, id, out, 0)) return err;
  if (top.p != top.end) return Error::New("gob: extra data after the value in its message");
  if (typeId != nullptr) *typeId = id;
  return {};
}

// Makes `n` stream bytes available from pos_ on, reading as they arrive: the buffer grows with what
// was received, never ahead of it by more than one read.
Error Decoder::fill(std::size_t n) {
  while (end_ - pos_ < n) {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) {
      buf_.resize(std::min(std::max(n, kReadChunk), std::max(2 * buf_.size(), kReadChunk)));
    }
    const Result<std::size_t> r = in_.Read({buf_.data() + end_, buf_.size() - end_});
    if (r.err) return r.err;
    if (r.value == 0) return EndOfInput();
    end_ += r.value;
  }
  return {};
}

// Called only when no chunk points into the buffer any more: the outermost chunk is used up and no
// inner one is open.
Error Decoder::nextMessage(Chunk& c) {
  const auto eof = [this](const Error& err) {
    return err.Is(EndOfInput()) && started_ ? unexpectedEOF() : err;
  };
  if (Error err = fill(1)) return eof(err);
  started_ = true;
  const std::uint8_t first = buf_[pos_];
  const std::size_t countLen = first < 0x80 ? 1 : 1 + (256 - first);
  if (countLen > 9) return Error::New(Sprintf("gob: invalid message length prefix 0x%02x", first));
  if (Error err = fill(countLen)) return eof(err);
  const std::uint8_t* p = buf_.data() + pos_;
  std::uint64_t count = 0;
  if (Error err = readUintAt(p, p + countLen, count)) return err;
  pos_ += countLen;
  if (count == 0) return Error::New("gob: empty message");
  if (count > limits_.maxMessage) {
    return Error::New(Sprintf("gob: message of %d bytes exceeds the limit of %d", count, limits_.maxMessage));
  }
  valueBytes_ += count;
  if (valueBytes_ > limits_.maxMessage) {
    return Error::New(Sprintf("gob: value spans more than %d bytes of messages", limits_.maxMessage));
  }
  if (Error err = fill(count)) return eof(err);
  c.p = buf_.data() + pos_;
  c.end = c.p + count;
  pos_ += count;
  return {};
}

// Reads (-id, definition) pairs until a type id that starts a value, refilling the chunk when it
// runs out.
Error Decoder::typeSequence(Chunk& c, std::int64_t& id) {
  for (;;) {
    if (c.p == c.end) {
      if (c.parent == nullptr) {
        if (Error err = nextMessage(c)) return err;
      } else {
        Chunk& parent = *c.parent;
        std::uint64_t n = 0;
        if (Error err = readUintAt(parent.p, parent.end, n)) return err;
        if (n == 0 || n > remaining(parent.p, parent.end)) return truncated();
        c.p = parent.p;
        c.end = parent.p + n;
        parent.p += n;
      }
    }
    std::uint64_t u = 0;
    if (Error err = readUintAt(c.p, c.end, u)) return err;
    const std::int64_t v = toInt(u);
    if (v > 0) {
      id = v;
      return {};
    }
    if (v == 0 || v == std::numeric_limits<std::int64_t>::min()) {
      return Error::New(Sprintf("gob: invalid type id %d", v));
    }
    if (Error err = readDefinition(c, -v)) return err;
  }
}

Error Decoder::readDefinition(Chunk& c, std::int64_t id) {
  if (id <= kInterfaceId || (id >= kFirstTypeTypeId && id <= kLastTypeTypeId)) {
    return Error::New(Sprintf("gob: definition of the predefined type id %d", id));
  }
  if (types_.contains(id)) return Error::New(Sprintf("gob: duplicate definition of type id %d", id));
  if (types_.size() >= limits_.maxTypes) {
    return Error::New(Sprintf("gob: more than %d type definitions", limits_.maxTypes));
  }

  const auto readUint = [&c](std::uint64_t& u) { return readUintAt(c.p, c.end, u); };
  const auto readInt = [&c](std::int64_t& i) {
    std::uint64_t u = 0;
    Error err = readUintAt(c.p, c.end, u);
    i = toInt(u);
    return err;
  };
  const auto readString = [this, &c](std::string& s) {
    std::uint64_t n = 0;
    if (Error err = readUintAt(c.p, c.end, n)) return err;
    if (n > remaining(c.p, c.end)) return truncated();
    nameBytes_ += n;
    if (nameBytes_ > limits_.maxNameBytes) {
      return Error::New(
          Sprintf("gob: more than %d bytes of names in the type definitions", limits_.maxNameBytes));
    }
    s.assign(reinterpret_cast<const char*>(c.p), n);
    c.p += n;
    return Error{};
  };
  // A struct of `count` fields: (delta, value) pairs ended by a zero delta.
  const auto readFields = [&readUint](std::int64_t count, const auto& onField) {
    std::int64_t field = -1;
    for (;;) {
      std::uint64_t delta = 0;
      if (Error err = readUint(delta)) return err;
      if (delta == 0) return Error{};
      if (delta > static_cast<std::uint64_t>(count - 1 - field)) {
        return Error::New("gob: field number out of range in a type definition");
      }
      field += static_cast<std::int64_t>(delta);
      if (Error err = onField(field)) return err;
    }
  };

  WireType t;
  const auto readCommon = [&] {
    return readFields(2, [&](std::int64_t f) {
      std::int64_t ignoredId = 0;  // the definition's own id, repeated
      return f == 0 ? readString(t.name) : readInt(ignoredId);
    });
  };
  const auto readFieldList = [&] {
    std::uint64_t n = 0;
    if (Error err = readUint(n)) return err;
    if (n > remaining(c.p, c.end)) return truncated();  // every field takes at least one byte
    fieldCount_ += n;
    if (fieldCount_ > limits_.maxFields) {
      return Error::New(
          Sprintf("gob: more than %d struct fields in the type definitions", limits_.maxFields));
    }
    t.fields.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      std::pair<std::string, std::int64_t> field;
      Error err = readFields(
          2, [&](std::int64_t f) { return f == 0 ? readString(field.first) : readInt(field.second); });
      if (err) return err;
      t.fields.push_back(std::move(field));
    }
    return Error{};
  };

  int described = 0;
  Error err = readFields(7, [&](std::int64_t which) {
    ++described;
    switch (which) {
      case 0:  // arrayType: common, Elem, Len
        t.kind = Kind::kArray;
        return readFields(
            3, [&](std::int64_t f) { return f == 0 ? readCommon() : readInt(f == 1 ? t.elem : t.len); });
      case 1:  // sliceType: common, Elem
        t.kind = Kind::kSlice;
        return readFields(2, [&](std::int64_t f) { return f == 0 ? readCommon() : readInt(t.elem); });
      case 2:  // structType: common, Field
        t.kind = Kind::kStruct;
        return readFields(2, [&](std::int64_t f) { return f == 0 ? readCommon() : readFieldList(); });
      case 3:  // mapType: common, Key, Elem
        t.kind = Kind::kMap;
        return readFields(
            3, [&](std::int64_t f) { return f == 0 ? readCommon() : readInt(f == 1 ? t.key : t.elem); });
      default:  // a type that encodes itself (GobEncoder, BinaryMarshaler, TextMarshaler): bytes
        t.kind = Kind::kBytes;
        return readFields(1, [&](std::int64_t) { return readCommon(); });
    }
  });
  if (err) return err;
  if (described != 1)
    return Error::New(Sprintf("gob: definition of type id %d describes %d types", id, described));
  if (t.kind == Kind::kArray && t.len < 0) return Error::New(Sprintf("gob: array type of length %d", t.len));
  types_.emplace(id, std::move(t));
  return {};
}

// A value at the top of a message or inside an interface: a struct as it is, anything else as the
// only field of a struct (a zero delta, then the value).
Error Decoder::readTopLevel(Chunk& c, std::int64_t id, Value& out, int depth) {
  const WireType* t = Wire(id);
  if (t == nullptr || t->kind != Kind::kStruct) {
    std::uint64_t delta = 0;
    if (Error err = readUintAt(c.p, c.end, delta)) return err;
    if (delta != 0) return Error::New("gob: a single value must start with a zero delta");
  }
  return readValue(c, id, out, depth);
}

Error Decoder::readValue(Chunk& c, std::int64_t id, Value& out, int depth) {
  if (depth > limits_.maxDepth)
    return Error::New(Sprintf("gob: value nested deeper than %d", limits_.maxDepth));
  if (++nodes_ > limits_.maxNodes)
    return Error::New(Sprintf("gob: value of more than %d parts", limits_.maxNodes));
  std::uint64_t u = 0;
  const auto readBytes = [&](Kind kind) {
    if (Error err = readUintAt(c.p, c.end, u)) return err;
    if (u > remaining(c.p, c.end)) return truncated();
    out.kind = kind;
    out.str.assign(reinterpret_cast<const char*>(c.p), u);
    c.p += u;
    return Error{};
  };
  switch (id) {
    case kBoolId:
      if (Error err = readUintAt(c.p, c.end, u)) return err;
      out = Value::Bool(u != 0);
      return {};
    case kIntId:
      if (Error err = readUintAt(c.p, c.end, u)) return err;
      out = Value::Int(toInt(u));
      return {};
    case kUintId:
      if (Error err = readUintAt(c.p, c.end, u)) return err;
      out = Value::Uint(u);
      return {};
    case kFloatId:
      if (Error err = readUintAt(c.p, c.end, u)) return err;
      out = Value::Float(toFloat(u));
      return {};
    case kComplexId: {
      std::uint64_t im = 0;
      if (Error err = readUintAt(c.p, c.end, u)) return err;
      if (Error err = readUintAt(c.p, c.end, im)) return err;
      out.kind = Kind::kComplex;
      out.f = toFloat(u);
      out.imag = toFloat(im);
      return {};
    }
    case kBytesId:
      return readBytes(Kind::kBytes);
    case kStringId:
      return readBytes(Kind::kString);
    case kInterfaceId:
      return readInterface(c, out, depth);
    default:
      break;
  }
  const WireType* t = Wire(id);
  if (t == nullptr) return Error::New(Sprintf("gob: unknown type id %d", id));
  switch (t->kind) {
    case Kind::kBytes:
      return readBytes(Kind::kBytes);
    case Kind::kStruct:
      return readStruct(c, *t, out, depth);
    default:
      break;
  }
  // Array, slice or map: a count, then the elements (for a map, key and element in turn).
  if (Error err = readUintAt(c.p, c.end, u)) return err;
  if (t->kind == Kind::kArray && u != static_cast<std::uint64_t>(t->len)) {
    return Error::New(Sprintf("gob: array of %d elements for a type of length %d", u, t->len));
  }
  const std::uint64_t parts = t->kind == Kind::kMap ? 2 * u : u;
  if (u > limits_.maxNodes || parts > limits_.maxNodes - nodes_) {
    return Error::New(Sprintf("gob: value of more than %d parts", limits_.maxNodes));
  }
  out.kind = t->kind;
  // Each part takes at least one byte, though it may continue in a later message; reserve no more
  // than this one holds.
  out.elems.reserve(std::min<std::uint64_t>(parts, remaining(c.p, c.end)));
  const std::int64_t key = t->key;
  const std::int64_t elem = t->elem;
  for (std::uint64_t i = 0; i < parts; ++i) {
    Value v;
    const std::int64_t partType = t->kind == Kind::kMap && i % 2 == 0 ? key : elem;
    if (Error err = readValue(c, partType, v, depth + 1)) return err;
    out.elems.push_back(std::move(v));
  }
  return {};
}

Error Decoder::readStruct(Chunk& c, const WireType& t, Value& out, int depth) {
  out.kind = Kind::kStruct;
  std::int64_t field = -1;
  const auto count = static_cast<std::int64_t>(t.fields.size());
  for (;;) {
    std::uint64_t delta = 0;
    if (Error err = readUintAt(c.p, c.end, delta)) return err;
    if (delta == 0) return {};
    if (delta > static_cast<std::uint64_t>(count - 1 - field)) {
      return Error::New(Sprintf("gob: field number out of range in a value of %q", t.name));
    }
    field += static_cast<std::int64_t>(delta);
    // t stays valid: definitions met inside the field are added to types_, whose elements never move.
    const auto& [name, type] = t.fields[static_cast<std::size_t>(field)];
    Value v;
    if (Error err = readValue(c, type, v, depth + 1)) return err;
    out.names.push_back(name);
    out.elems.push_back(std::move(v));
  }
}

// The concrete type's name (empty for nil), its type id after any definitions, then the value as a
// counted block.
Error Decoder::readInterface(Chunk& c, Value& out, int depth) {
  std::uint64_t n = 0;
  if (Error err = readUintAt(c.p, c.end, n)) return err;
  if (n > remaining(c.p, c.end)) return truncated();
  if (n > kMaxInterfaceName) return Error::New(Sprintf("gob: interface type name of %d bytes", n));
  out.kind = Kind::kInterface;
  out.str.assign(reinterpret_cast<const char*>(c.p), n);
  c.p += n;
  if (out.str.empty()) return {};

  std::int64_t id = 0;
  if (Error err = typeSequence(c, id)) return err;
  if (Error err = readUintAt(c.p, c.end, n)) return err;
  if (n > remaining(c.p, c.end)) return truncated();
  Chunk inner{c.p, c.p + n, &c};
  c.p += n;
  Value v;
  if (Error err = readTopLevel(inner, id, v, depth + 1)) return err;
  if (inner.p != inner.end) return Error::New("gob: extra data after an interface value");
  out.elems.push_back(std::move(v));
  return {};
}

}  // namespace qv::link::gob
