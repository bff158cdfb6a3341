#include "es/query_shape.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "es/json_input.h"

namespace qv::es {

namespace {

namespace od = simdjson::ondemand;

static_assert(simdjson::SIMDJSON_PADDING <= kJsonPadding, "the padding lent to the JSON reader");

constexpr std::string_view kBulkActions[] = {"index", "create", "update", "delete"};
constexpr std::uint8_t kUnknownAction = 4;

// Writes the shape of one value; stops at the first error (a document cut short) or at the bound.
class ShapeWriter {
 public:
  ShapeWriter(std::string& out, std::size_t base, std::size_t maxOut) : out_(out), limit_(base + maxOut) {}

  bool cut() const { return cut_; }

  // False once writing stopped (cut or error).
  bool value(od::value v, std::size_t depth) {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return stop();
    switch (type) {
      case od::json_type::object:
        return object(v, depth);
      case od::json_type::array:
        return array(v, depth);
      default:
        return put("?");
    }
  }

  bool document(od::document& doc) {
    od::json_type type;
    if (doc.type().get(type) != simdjson::SUCCESS) return stop();
    if (type != od::json_type::object && type != od::json_type::array) return put("?");
    od::value v;
    if (doc.get_value().get(v) != simdjson::SUCCESS) return stop();
    return value(v, 0);
  }

  // The document ended where the reader expected more.
  bool stop() {
    cut_ = true;
    return false;
  }

 private:
  bool put(std::string_view s) {
    if (out_.size() + s.size() > limit_) {
      out_.append(s.substr(0, limit_ - std::min(limit_, out_.size())));
      return stop();
    }
    out_.append(s);
    return true;
  }

  // A key as JSON writes it: quotes, backslashes and control characters escaped.
  bool putEscaped(std::string_view key) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t plain = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(key[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      if (!put(key.substr(plain, i - plain))) return false;
      plain = i + 1;
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      if (c == '"' || c == '\\') {
        const char two[] = {'\\', static_cast<char>(c)};
        if (!put({two, 2})) return false;
      } else if (!put({esc, 6})) {
        return false;
      }
    }
    return put(key.substr(plain));
  }

  bool object(od::value v, std::size_t depth) {
    if (depth >= kMaxShapeDepth) return put("{?}") && stop();
    od::object o;
    if (v.get_object().get(o) != simdjson::SUCCESS) return stop();
    if (!put("{")) return false;
    bool first = true;
    for (auto field : o) {
      std::string_view key;
      if (field.error() != simdjson::SUCCESS || field.unescaped_key().get(key) != simdjson::SUCCESS)
        return stop();
      if (!first && !put(",")) return false;
      first = false;
      if (!put("\"") || !putEscaped(key) || !put("\":")) return false;
      od::value fv;
      if (field.value().get(fv) != simdjson::SUCCESS) return stop();
      if (!value(fv, depth + 1)) return false;
    }
    return put("}");
  }

  bool array(od::value v, std::size_t depth) {
    if (depth >= kMaxShapeDepth) return put("[?]") && stop();
    od::array a;
    if (v.get_array().get(a) != simdjson::SUCCESS) return stop();
    if (!put("[")) return false;
    bool first = true;
    bool inLiterals = false;
    for (auto element : a) {
      od::value ev;
      if (element.get(ev) != simdjson::SUCCESS) return stop();
      od::json_type type;
      if (ev.type().get(type) != simdjson::SUCCESS) return stop();
      const bool literal = type != od::json_type::object && type != od::json_type::array;
      if (literal && inLiterals) continue;
      if (!first && !put(",")) return false;
      first = false;
      inLiterals = literal;
      if (literal) {
        if (!put("?")) return false;
      } else if (!value(ev, depth + 1)) {
        return false;
      }
    }
    return put("]");
  }

  std::string& out_;
  const std::size_t limit_;
  bool cut_ = false;
};

// Appends the shape of one document (no separator); true when cut.
bool shapeOne(std::string_view json, std::size_t readable, bool complete, std::string& out, std::size_t base,
              std::size_t maxOut) {
  JsonDoc doc(json, readable, complete);
  ShapeWriter w(out, base, maxOut);
  const std::size_t start = out.size();
  if (doc.ok()) w.document(doc.get());
  // A body that is not JSON from its first byte has no shape; it is cut only when the body was.
  if (out.size() == start) return !complete;
  return w.cut() || doc.trimmed();
}

}  // namespace

ShapeKind ShapeKindOf(const EsPath& path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string_view seg = path[i];
    if (seg.empty() || seg.front() != '_' || (i == 0 && seg == "_all")) continue;
    const bool hasNext = i + 1 < path.size();
    if (seg == "_search") return hasNext && path[i + 1] == "scroll" ? ShapeKind::kNone : ShapeKind::kSearch;
    if (seg == "_count" || seg == "_delete_by_query" || seg == "_update_by_query" || seg == "_explain") {
      return ShapeKind::kSearch;
    }
    if (seg == "_validate") return hasNext && path[i + 1] == "query" ? ShapeKind::kSearch : ShapeKind::kNone;
    if (seg == "_msearch") return hasNext ? ShapeKind::kNone : ShapeKind::kMsearch;
    if (seg == "_bulk") return ShapeKind::kBulk;
    return ShapeKind::kNone;
  }
  return ShapeKind::kNone;
}

bool AppendQueryParams(std::string_view target, std::string& out, std::size_t base, std::size_t maxOut) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  const std::size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  const std::size_t limit = base + maxOut;
  char sep = '?';
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (param.empty()) continue;
    const std::size_t eq = param.find('=');
    const std::string_view name = param.substr(0, eq);
    const std::size_t need = 1 + name.size() + (eq == std::string_view::npos ? 0 : 2);
    if (out.size() + need > limit) return true;
    out.push_back(sep);
    out.append(name);
    if (eq != std::string_view::npos) out.append("=?");
    sep = '&';
  }
  return false;
}

void PadForJson(std::string& body) {
  if (body.capacity() < body.size() + simdjson::SIMDJSON_PADDING)
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
}

bool AppendSearchShape(std::string_view body, bool complete, std::string& out, std::size_t base,
                       std::size_t maxOut) {
  const std::size_t start = out.size();
  if (out.size() + 1 > base + maxOut) return true;
  out.push_back(' ');
  const bool cut = shapeOne(body, body.size() + simdjson::SIMDJSON_PADDING, complete, out, base, maxOut);
  if (out.size() == start + 1) out.resize(start);
  return cut;
}

bool AppendMsearchShapes(std::string_view body, bool complete, std::string& out, std::size_t base,
                         std::size_t maxOut) {
  // Where each listed shape lies in `out`, to keep only distinct ones.
  struct Listed {
    std::size_t at, len;
  };
  Listed listed[kMaxListedShapes];
  std::size_t count = 0;
  bool cut = false;
  bool header = true;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t nl = body.find('\n', pos);
    const bool lastLine = nl == std::string_view::npos;
    if (lastLine) nl = body.size();
    const std::string_view line = body.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    if (header) {
      header = false;
      continue;
    }
    header = true;
    if (out.size() + 1 > base + maxOut) return true;
    const std::size_t at = out.size();
    out.push_back(' ');
    // The bytes after the line are part of the body (or its padding): readable for the reader.
    const bool lineCut =
        shapeOne(line, body.size() - (line.data() - body.data()) + simdjson::SIMDJSON_PADDING,
                 complete || !lastLine, out, base, maxOut);
    cut = cut || lineCut;
    const std::string_view shape = std::string_view(out).substr(at + 1);
    bool seen = shape.empty();
    for (std::size_t i = 0; i < count && !seen; ++i) {
      seen = std::string_view(out).substr(listed[i].at, listed[i].len) == shape;
    }
    if (seen) {
      out.resize(at);
    } else if (count == kMaxListedShapes) {
      out.resize(at);
      return true;
    } else {
      listed[count++] = Listed{at + 1, shape.size()};
    }
    if (out.size() >= base + maxOut) return true;
  }
  return cut || !complete;
}

// ---- BulkScanner.

void BulkScanner::Reset() {
  line_ = Line::kAction;
  partial_ = false;
  pairsCut_ = false;
  items_ = 0;
  lineLen_ = 0;
  pairCount_ = 0;
}

void BulkScanner::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    switch (line_) {
      case Line::kAction:
        if (lineLen_ + part.size() > kMaxActionLine) {
          // Too long for an action line: an item of unknown action whose source follows.
          ++items_;
          lineLen_ = 0;
          line_ = Line::kSkipAction;
        } else {
          std::memcpy(lineBuf_ + lineLen_, part.data(), part.size());
          lineLen_ += part.size();
        }
        break;
      case Line::kSource:
      case Line::kSkipAction:
      case Line::kSkipSource:
        break;
    }
    if (nl == std::string_view::npos) return;
    bytes.remove_prefix(nl + 1);
    switch (line_) {
      case Line::kAction:
        actionLine();
        break;
      case Line::kSource:
      case Line::kSkipSource:
        line_ = Line::kAction;
        break;
      case Line::kSkipAction:
        line_ = Line::kSource;
        break;
    }
  }
}

void BulkScanner::Finish() {
  if (line_ == Line::kAction && lineLen_ > 0) actionLine();
  line_ = Line::kAction;
}

void BulkScanner::actionLine() {
  std::string_view line(lineBuf_, lineLen_);
  lineLen_ = 0;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;  // blank lines are tolerated
  ++items_;
  line_ = Line::kSource;
  std::uint8_t action = kUnknownAction;
  std::string_view index;
  JsonDoc doc(line, sizeof lineBuf_ - (line.data() - lineBuf_), true);
  od::object o;
  if (doc.ok() && doc.get().get_object().get(o) == simdjson::SUCCESS) {
    for (auto field : o) {
      std::string_view key;
      if (field.error() != simdjson::SUCCESS || field.unescaped_key().get(key) != simdjson::SUCCESS) break;
      for (std::uint8_t i = 0; i < kUnknownAction; ++i) {
        if (key == kBulkActions[i]) action = i;
      }
      od::object meta;
      if (field.value().get_object().get(meta) == simdjson::SUCCESS) {
        for (auto m : meta) {
          std::string_view name;
          if (m.error() != simdjson::SUCCESS || m.unescaped_key().get(name) != simdjson::SUCCESS) break;
          if (name != "_index") continue;
          std::string_view value;
          if (m.value().get_string().get(value) == simdjson::SUCCESS) index = value;
          break;
        }
      }
      break;  // the action is the line's one member
    }
  }
  if (action == 3) line_ = Line::kAction;  // a delete has no source line
  if (index.size() > kMaxIndexBytes) {
    index = index.substr(0, kMaxIndexBytes);
    pairsCut_ = true;
  }
  for (std::size_t i = 0; i < pairCount_; ++i) {
    const Pair& p = pairs_[i];
    if (p.action == action && std::string_view(p.index, p.indexLen) == index) return;
  }
  if (pairCount_ == kMaxBulkPairs) {
    pairsCut_ = true;
    return;
  }
  Pair& p = pairs_[pairCount_++];
  p.action = action;
  p.indexLen = static_cast<std::uint8_t>(index.size());
  if (!index.empty()) std::memcpy(p.index, index.data(), index.size());
}

bool BulkScanner::AppendPairs(std::string& out, std::size_t base, std::size_t maxOut) const {
  const std::size_t limit = base + maxOut;
  for (std::size_t i = 0; i < pairCount_; ++i) {
    const Pair& p = pairs_[i];
    const std::string_view action =
        p.action < kUnknownAction ? kBulkActions[p.action] : std::string_view("?");
    const std::size_t need = 1 + action.size() + (p.indexLen > 0 ? p.indexLen + 2 : 0);
    if (out.size() + need > limit) return true;
    out.push_back(' ');
    out.append(action);
    if (p.indexLen > 0) {
      out.push_back('(');
      out.append(p.index, p.indexLen);
      out.push_back(')');
    }
  }
  return pairsCut_ || partial_;
}

namespace {

constexpr std::size_t kPooledScanners = 8;
thread_local std::vector<std::unique_ptr<BulkScanner>> t_scanners;

}  // namespace

std::unique_ptr<BulkScanner> TakeBulkScanner() {
  std::unique_ptr<BulkScanner> s;
  if (t_scanners.empty()) {
    s = std::make_unique<BulkScanner>();
  } else {
    s = std::move(t_scanners.back());
    t_scanners.pop_back();
  }
  s->Reset();
  return s;
}

void GiveBulkScanner(std::unique_ptr<BulkScanner> scanner) {
  if (scanner && t_scanners.size() < kPooledScanners) t_scanners.push_back(std::move(scanner));
}

}  // namespace qv::es
