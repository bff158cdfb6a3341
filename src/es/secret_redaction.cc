#include "es/secret_redaction.h"

#include <array>
#include <cstring>

namespace qv::es {

namespace {

constexpr std::size_t kMaxKeyBytes = 64;
constexpr std::string_view kBlank = "\"?\"";

// Credential words, lower case and without separators ("api_key", "apiKey" and "api-key" alike).
constexpr std::array<std::string_view, 9> kSecretWords = {"password",      "passwd",    "secret",
                                                          "apikey",        "token",     "credential",
                                                          "authorization", "accesskey", "privatekey"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Past the string that opens at `i` (a '"'); the text's end when the string is cut.
std::size_t stringEnd(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Past the JSON value that starts at `i`; the text's end when the value is cut.
std::size_t valueEnd(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return stringEnd(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = stringEnd(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !isSpace(t[i])) ++i;
  return i;
}

// Where the next secret value lies at or after `i`: [begin, end); begin is npos when there is none.
std::size_t nextSecret(std::string_view t, std::size_t i, std::size_t& end) {
  while (i < t.size()) {
    const void* quote = std::memchr(t.data() + i, '"', t.size() - i);
    if (quote == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(quote) - t.data());
    const std::size_t close = stringEnd(t, i);
    const std::string_view key = t.substr(i + 1, close > i + 1 ? close - i - 2 : 0);
    std::size_t k = close;
    while (k < t.size() && isSpace(t[k])) ++k;
    if (k < t.size() && t[k] == ':' && IsSecretKey(key)) {
      ++k;
      while (k < t.size() && isSpace(t[k])) ++k;
      end = valueEnd(t, k);
      return k;
    }
    i = close;
  }
  return std::string_view::npos;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  if (key.size() > kMaxKeyBytes || key.size() < 5) return false;
  char folded[kMaxKeyBytes];
  std::size_t n = 0;
  for (char c : key) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
    folded[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view f(folded, n);
  // One pass: only a credential word's first letter starts a comparison (keys are checked on every
  // kept body, so this stays cheap).
  for (std::size_t i = 0; i + 5 <= n; ++i) {
    const char c = f[i];
    if (c != 'p' && c != 's' && c != 'a' && c != 't' && c != 'c') continue;
    const std::string_view rest = f.substr(i);
    for (std::string_view w : kSecretWords) {
      if (w.front() != c || !rest.starts_with(w)) continue;
      // A tokenizer is an analysis setting, not a token.
      if (w == "token" && rest.starts_with("tokenizer")) continue;
      return true;
    }
  }
  return false;
}

void RedactSecrets(std::string& text, std::size_t from) {
  std::string_view t(text);
  std::size_t end = 0;
  std::size_t at = nextSecret(t, from, end);
  if (at == std::string_view::npos) return;
  std::string out(t.substr(0, at));
  while (at != std::string_view::npos) {
    out.append(kBlank);
    const std::size_t resume = end;
    at = nextSecret(t, resume, end);
    out.append(t.substr(resume, (at == std::string_view::npos ? t.size() : at) - resume));
  }
  text.swap(out);
}

}  // namespace qv::es
