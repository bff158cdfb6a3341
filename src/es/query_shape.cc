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

// What of a member's value the shape keeps: structural values name what a query does (the field an
// aggregation reads, a template, a script), so two requests that differ in them differ in shape.
enum class Keep : std::uint8_t {
  kNothing,  // literals become ?
  kString,   // a string value stays as written (field, path, a template's or stored script's id)
  kStrings,  // the strings of an array stay (fields)
  kHash,     // a string becomes a short hash of itself (a script's source)
  kScript,   // a script: a string is its source; an object holds source or id
};

Keep keepOf(std::string_view key, std::size_t depth, bool inScript) {
  if (inScript) {
    if (key == "source" || key == "inline") return Keep::kHash;
    return key == "id" ? Keep::kString : Keep::kNothing;
  }
  if (key == "field" || key == "path") return Keep::kString;
  if (key == "fields") return Keep::kStrings;
  if (key == "script") return Keep::kScript;
  // A search template names its stored template at the top of the body.
  if (key == "id" && depth == 0) return Keep::kString;
  return Keep::kNothing;
}

// Kept strings longer than this are values, not names: they become ?.
constexpr std::size_t kMaxKeptString = 128;

// Writes the shape of one value; stops at the first error (a document cut short) or at the bound.
class ShapeWriter {
 public:
  ShapeWriter(std::string& out, std::size_t base, std::size_t maxOut) : out_(out), limit_(base + maxOut) {}

  bool cut() const { return cut_; }

  // False once writing stopped (cut or error).
  bool value(od::value v, std::size_t depth, Keep keep = Keep::kNothing) {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return stop();
    switch (type) {
      case od::json_type::object:
        return object(v, depth, keep == Keep::kScript);
      case od::json_type::array:
        return array(v, depth, keep == Keep::kStrings);
      case od::json_type::string:
        return keep == Keep::kNothing ? put("?") : string(v, keep);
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

  bool string(od::value v, Keep keep) {
    std::string_view text;
    if (v.get_string().get(text) != simdjson::SUCCESS) return stop();
    // A script given as a string is its source.
    if (keep == Keep::kHash || keep == Keep::kScript) {
      // FNV-1a: a script's source is told apart without showing its literals.
      std::uint32_t h = 2166136261u;
      for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
      static constexpr char kHex[] = "0123456789abcdef";
      char hex[11] = {'"', '#'};
      for (int i = 0; i < 8; ++i) hex[2 + i] = kHex[(h >> (28 - 4 * i)) & 15];
      hex[10] = '"';
      return put({hex, sizeof hex});
    }
    if (text.size() > kMaxKeptString) return put("?");
    return put("\"") && putEscaped(text) && put("\"");
  }

  bool object(od::value v, std::size_t depth, bool script) {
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
      const Keep keep = keepOf(key, depth, script);
      od::value fv;
      if (field.value().get(fv) != simdjson::SUCCESS) return stop();
      if (!value(fv, depth + 1, keep)) return false;
    }
    return put("}");
  }

  // A run of elements of one shape folds to one: [1,2,3] and ["a"] are both [?], a list of two or of
  // nine equal clauses the same list.
  bool array(od::value v, std::size_t depth, bool keepStrings) {
    if (depth >= kMaxShapeDepth) return put("[?]") && stop();
    od::array a;
    if (v.get_array().get(a) != simdjson::SUCCESS) return stop();
    if (!put("[")) return false;
    bool first = true;
    std::size_t prevAt = 0;
    std::size_t prevLen = 0;
    for (auto element : a) {
      od::value ev;
      if (element.get(ev) != simdjson::SUCCESS) return stop();
      const std::size_t comma = out_.size();
      if (!first && !put(",")) return false;
      const std::size_t at = out_.size();
      if (!value(ev, depth + 1, keepStrings ? Keep::kString : Keep::kNothing)) return false;
      const std::size_t len = out_.size() - at;
      if (!first && len == prevLen &&
          std::string_view(out_).substr(prevAt, prevLen) == std::string_view(out_).substr(at)) {
        out_.resize(comma);
        continue;
      }
      first = false;
      prevAt = at;
      prevLen = len;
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
    const std::string_view next = hasNext ? path[i + 1] : std::string_view();
    if (seg == "_search") return next == "scroll" ? ShapeKind::kNone : ShapeKind::kSearch;
    if (seg == "_count" || seg == "_delete_by_query" || seg == "_update_by_query" || seg == "_explain") {
      return ShapeKind::kSearch;
    }
    // A submit; its polls (with the search's id) carry no body.
    if (seg == "_async_search") return hasNext ? ShapeKind::kNone : ShapeKind::kSearch;
    if (seg == "_validate") return next == "query" ? ShapeKind::kSearch : ShapeKind::kNone;
    if (seg == "_msearch") return !hasNext || next == "template" ? ShapeKind::kMsearch : ShapeKind::kNone;
    if (seg == "_bulk") return ShapeKind::kBulk;
    if (seg == "_sql") return ShapeKind::kSql;
    if (seg == "_query") return ShapeKind::kQueryText;
    if (seg == "_eql")
      return next == "search" && i + 2 == path.size() ? ShapeKind::kQueryText : ShapeKind::kNone;
    return ShapeKind::kNone;
  }
  return ShapeKind::kNone;
}

bool AnswerCarriesHits(const EsPath& path) {
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const std::string_view seg = path[i];
    if (seg == "_search") return path[i + 1] == "scroll";
    if (seg == "_async_search" || seg == "_eql") return true;
  }
  return false;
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

namespace {

// Rewrites the listed shapes (the tail of `out`, each after a space) in sorted order, so that the
// same searches in another order give the same digest.
template <typename Listed>
void sortListed(std::string& out, const Listed* listed, std::size_t count) {
  if (count < 2) return;
  const std::size_t from = listed[0].at - 1;
  const std::string tail = out.substr(from);
  std::string_view views[kMaxListedShapes];
  for (std::size_t i = 0; i < count; ++i)
    views[i] = std::string_view(tail).substr(listed[i].at - from, listed[i].len);
  std::sort(views, views + count);
  out.resize(from);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(' ');
    out.append(views[i]);
  }
}

}  // namespace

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
    if (header) {
      // An empty header line stands for the default header: the search follows it.
      header = false;
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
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
  if (cut || !complete) return true;
  sortListed(out, listed, count);
  return false;
}

namespace {

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Past the string that opens with `q` at `i` (a doubled quote stays inside; a backslash escapes).
std::size_t quotedEnd(std::string_view t, std::size_t i, char q) {
  // ES|QL's and EQL's raw strings: """...""".
  if (q == '"' && t.substr(i).starts_with("\"\"\"")) {
    const std::size_t close = t.find("\"\"\"", i + 3);
    return close == std::string_view::npos ? t.size() : close + 3;
  }
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == q) {
      if (i + 1 < t.size() && t[i + 1] == q) {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return t.size();
}

// Writes `q` with its literals as ?; a list of literals ("?, ?") folds to one ?.
void normaliseQuery(std::string_view q, bool sql, std::string& out, std::size_t limit) {
  std::size_t i = 0;
  bool blank = false;
  auto literal = [&] {
    // "?, ?": the comma and what follows the earlier ? go, the earlier ? stands for the list.
    std::size_t k = out.size();
    while (k > 0 && out[k - 1] == ' ') --k;
    if (k > 0 && out[k - 1] == ',') {
      std::size_t m = k - 1;
      while (m > 0 && out[m - 1] == ' ') --m;
      if (m > 0 && out[m - 1] == '?') {
        out.resize(m);
        return;
      }
    }
    out.push_back('?');
  };
  while (i < q.size() && out.size() < limit) {
    const char c = q[i];
    if (isBlank(c)) {
      blank = true;
      ++i;
      continue;
    }
    if (blank && !out.empty() && out.back() != ' ') out.push_back(' ');
    blank = false;
    if (c == '\'' || (c == '"' && !sql)) {
      i = quotedEnd(q, i, c);
      literal();
    } else if (isDigit(c) && (out.empty() || !isWordChar(out.back()))) {
      while (i < q.size() && (isWordChar(q[i]) || q[i] == '.')) ++i;
      literal();
    } else if (c == '"' || c == '`') {
      // A quoted identifier stays as written.
      const std::size_t end = quotedEnd(q, i, c);
      out.append(q.substr(i, end - i));
      i = end;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  if (out.size() > limit) out.resize(limit);
}

}  // namespace

bool AppendQueryTextDigest(ShapeKind kind, std::string_view body, bool complete, std::string& out,
                           std::size_t base, std::size_t maxOut) {
  JsonDoc doc(body, body.size() + simdjson::SIMDJSON_PADDING, complete);
  od::value root;
  od::object o;
  if (!doc.ok() || doc.get().get_value().get(root) != simdjson::SUCCESS ||
      root.get_object().get(o) != simdjson::SUCCESS)
    return !complete;
  for (auto field : o) {
    std::string_view key;
    if (field.error() != simdjson::SUCCESS || field.unescaped_key().get(key) != simdjson::SUCCESS) break;
    if (key != "query") continue;
    std::string_view q;
    if (field.value().get_string().get(q) != simdjson::SUCCESS) break;
    const std::size_t limit = base + maxOut;
    if (out.size() + 1 >= limit) return true;
    out.push_back(' ');
    normaliseQuery(q, kind == ShapeKind::kSql, out, limit);
    return out.size() >= limit;
  }
  return !complete;
}

// ---- BulkScanner.

void BulkScanner::Reset() {
  line_ = Line::kAction;
  partial_ = false;
  indicesCut_ = false;
  actions_ = 0;
  items_ = 0;
  lineLen_ = 0;
  indexCount_ = 0;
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
          actions_ = static_cast<std::uint8_t>(actions_ | 1u << kUnknownAction);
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
  // A last line without its line end is an action only when the body ended there, not when it was cut.
  if (line_ == Line::kAction && lineLen_ > 0 && !partial_) actionLine();
  lineLen_ = 0;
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
  actions_ = static_cast<std::uint8_t>(actions_ | 1u << action);
  if (index.empty()) return;
  if (index.size() > kMaxIndexBytes) {
    indicesCut_ = true;
    return;
  }
  for (std::size_t i = 0; i < indexCount_; ++i) {
    if (std::string_view(indices_[i].name, indices_[i].len) == index) return;
  }
  if (indexCount_ == kMaxBulkIndices) {
    indicesCut_ = true;
    return;
  }
  Index& x = indices_[indexCount_++];
  x.len = static_cast<std::uint8_t>(index.size());
  std::memcpy(x.name, index.data(), index.size());
}

bool BulkScanner::AppendActions(std::string& out, std::size_t base, std::size_t maxOut) const {
  const std::size_t limit = base + maxOut;
  for (std::uint8_t i = 0; i <= kUnknownAction; ++i) {
    if ((actions_ & 1u << i) == 0) continue;
    const std::string_view action = i < kUnknownAction ? kBulkActions[i] : std::string_view("?");
    if (out.size() + 1 + action.size() > limit) return true;
    out.push_back(' ');
    out.append(action);
  }
  return partial_;
}

bool BulkScanner::AppendIndices(std::string& out, std::size_t room) const {
  std::string_view names[kMaxBulkIndices];
  for (std::size_t i = 0; i < indexCount_; ++i)
    names[i] = std::string_view(indices_[i].name, indices_[i].len);
  std::sort(names, names + indexCount_);
  const std::size_t limit = out.size() + room;
  for (std::size_t i = 0; i < indexCount_; ++i) {
    if (out.size() + (i > 0) + names[i].size() > limit) return true;
    if (i > 0) out.push_back(',');
    out.append(names[i]);
  }
  return indicesCut_;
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
