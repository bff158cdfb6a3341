#include "es/es_error.h"

#include <cstddef>

namespace qv::es {

namespace {

// Nesting deeper than this is not followed (the answer is not an error body we understand).
constexpr int kMaxDepth = 32;

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '$';
}

// A forward-only reader of just enough JSON to find one member; every step fails on malformed or
// missing input instead of reading past the end.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
  }
  bool peek(char c) {
    ws();
    return p_ < s_.size() && s_[p_] == c;
  }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  // A string; `out` gets its raw content (escapes left as they are).
  bool str(std::string_view* out) {
    if (!eat('"')) return false;
    const std::size_t start = p_;
    while (p_ < s_.size()) {
      if (s_[p_] == '\\') {
        p_ += 2;
        continue;
      }
      if (s_[p_] == '"') {
        if (out) *out = s_.substr(start, p_ - start);
        ++p_;
        return true;
      }
      ++p_;
    }
    return false;
  }
  // At an array of objects: the "type" string of its first element (empty when it has none), and the
  // array read to its end.
  bool firstType(std::string_view* type) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    if (eat('{') && !eat('}')) {
      do {
        std::string_view member;
        if (!str(&member) || !eat(':')) return false;
        if (member == "type" && peek('"')) {
          if (!str(type)) return false;
        } else if (!value(3)) {
          return false;
        }
      } while (eat(','));
      if (!eat('}')) return false;
    } else if (!value(2)) {
      return false;
    }
    while (eat(',')) {
      if (!value(2)) return false;
    }
    return eat(']');
  }

  bool value(int depth) {
    if (depth > kMaxDepth) return false;
    ws();
    if (p_ >= s_.size()) return false;
    switch (s_[p_]) {
      case '"':
        return str(nullptr);
      case '{':
        ++p_;
        if (eat('}')) return true;
        do {
          if (!str(nullptr) || !eat(':') || !value(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      case '[':
        ++p_;
        if (eat(']')) return true;
        do {
          if (!value(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      default: {
        const std::size_t start = p_;
        while (p_ < s_.size() && s_[p_] != ',' && s_[p_] != '}' && s_[p_] != ']' && s_[p_] != ' ' &&
               s_[p_] != '\n' && s_[p_] != '\r' && s_[p_] != '\t') {
          ++p_;
        }
        return p_ > start && p_ < s_.size();
      }
    }
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
};

constexpr std::string_view kGenericSearchFailure = "search_phase_execution_exception";

std::string_view validName(std::string_view s) {
  if (s.empty() || s.size() > kMaxErrorTypeBytes) return {};
  for (char c : s) {
    if (!isNameChar(c)) return {};
  }
  return s;
}

}  // namespace

std::string_view ErrorTypeOf(std::string_view body) {
  Scanner sc(body);
  if (!sc.eat('{')) return {};
  if (sc.eat('}')) return {};
  do {
    std::string_view key;
    if (!sc.str(&key) || !sc.eat(':')) return {};
    if (key != "error") {
      if (!sc.value(1)) return {};
      continue;
    }
    if (sc.peek('"')) {
      // An old-style text: the exception name before its details.
      std::string_view text;
      if (!sc.str(&text)) return {};
      std::size_t n = 0;
      while (n < text.size() && isNameChar(text[n])) ++n;
      return validName(text.substr(0, n));
    }
    if (!sc.eat('{')) return {};
    if (sc.eat('}')) return {};
    std::string_view type;
    std::string_view rootType;
    do {
      std::string_view member;
      if (!sc.str(&member) || !sc.eat(':')) return {};
      if (member == "type" && sc.peek('"')) {
        if (!sc.str(&type)) return {};
        if (type != kGenericSearchFailure || !rootType.empty()) break;
      } else if (member == "root_cause" && sc.peek('[')) {
        if (!sc.firstType(&rootType)) break;
        if (type == kGenericSearchFailure && !rootType.empty()) break;
      } else if (!sc.value(2)) {
        break;
      }
    } while (sc.eat(','));
    // A failed search phase says little; its first root cause says what failed.
    if (type == kGenericSearchFailure && !validName(rootType).empty()) return validName(rootType);
    return validName(type);
  } while (sc.eat(','));
  return {};
}

}  // namespace qv::es
