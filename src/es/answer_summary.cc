#include "es/answer_summary.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "es/json_input.h"

namespace qv::es {

namespace {

namespace od = simdjson::ondemand;

using simdjson::SUCCESS;

std::uint64_t asCount(od::value v) {
  std::uint64_t n = 0;
  return v.get_uint64().get(n) == SUCCESS ? n : 0;
}

// Reads the members of one answer object into `s`; false when the head ended (or broke) inside it.
// `nested` is set for the responses of an _msearch, whose "status" and "error" say they failed.
bool readObject(od::object o, AnswerSummary& s, bool nested, bool& failed);

bool readHits(od::value v, AnswerSummary& s) {
  od::object hits;
  if (v.get_object().get(hits) != SUCCESS) return true;
  for (auto field : hits) {
    std::string_view key;
    if (field.error() != SUCCESS || field.unescaped_key().get(key) != SUCCESS) return false;
    if (key == "total") {
      od::value total;
      if (field.value().get(total) != SUCCESS) return false;
      od::json_type type;
      if (total.type().get(type) != SUCCESS) return false;
      if (type == od::json_type::number) {
        s.hitsTotal += asCount(total);
      } else if (type == od::json_type::object) {
        od::object t;
        if (total.get_object().get(t) != SUCCESS) return false;
        for (auto tf : t) {
          std::string_view tk;
          if (tf.error() != SUCCESS || tf.unescaped_key().get(tk) != SUCCESS) return false;
          if (tk == "value") {
            od::value tv;
            if (tf.value().get(tv) != SUCCESS) return false;
            s.hitsTotal += asCount(tv);
          }
        }
      }
    } else if (key == "hits") {
      od::array list;
      if (field.value().get_array().get(list) != SUCCESS) continue;
      for (auto hit : list) {
        if (hit.error() != SUCCESS) return false;
        ++s.hitsReturned;
      }
    }
  }
  return true;
}

// One item of a _bulk answer: {"index":{...,"status":201}}; failed when its status is not 2xx or it
// carries an error; `status` is its status (0 when it has none).
bool readBulkItem(od::value item, bool& failed, std::uint64_t& status) {
  od::object o;
  if (item.get_object().get(o) != SUCCESS) return false;
  for (auto field : o) {
    if (field.error() != SUCCESS) return false;
    od::object result;
    if (field.value().get_object().get(result) != SUCCESS) return false;
    for (auto r : result) {
      std::string_view key;
      if (r.error() != SUCCESS || r.unescaped_key().get(key) != SUCCESS) return false;
      if (key == "error") {
        failed = true;
      } else if (key == "status") {
        od::value v;
        if (r.value().get(v) != SUCCESS) return false;
        status = asCount(v);
        if (status < 200 || status >= 300) failed = true;
      }
    }
    break;
  }
  return true;
}

bool readObject(od::object o, AnswerSummary& s, bool nested, bool& failed) {
  for (auto field : o) {
    std::string_view key;
    if (field.error() != SUCCESS || field.unescaped_key().get(key) != SUCCESS) return false;
    od::value v;
    if (field.value().get(v) != SUCCESS) return false;
    if (key == "took") {
      std::int64_t took = 0;
      if (!nested && v.get_int64().get(took) == SUCCESS) s.tookMs = took;
    } else if (key == "timed_out") {
      bool timedOut = false;
      if (v.get_bool().get(timedOut) == SUCCESS && timedOut) s.timedOut = true;
    } else if (key == "_shards") {
      od::object shards;
      if (v.get_object().get(shards) != SUCCESS) continue;
      for (auto sf : shards) {
        std::string_view sk;
        if (sf.error() != SUCCESS || sf.unescaped_key().get(sk) != SUCCESS) return false;
        if (sk == "failed") {
          od::value fv;
          if (sf.value().get(fv) != SUCCESS) return false;
          s.shardsFailed += asCount(fv);
        }
      }
    } else if (key == "hits") {
      if (!readHits(v, s)) return false;
    } else if (key == "count" || key == "total") {
      s.hitsTotal += asCount(v);
    } else if (key == "deleted" || key == "updated" || key == "created") {
      if (!nested) s.changed += asCount(v);
    } else if (key == "errors") {
      bool errors = false;
      if (!nested && v.get_bool().get(errors) == SUCCESS && errors) s.bulkErrors = true;
    } else if (key == "items" && !nested) {
      od::array items;
      if (v.get_array().get(items) != SUCCESS) continue;
      for (auto item : items) {
        od::value iv;
        if (item.get(iv) != SUCCESS) return false;
        bool itemFailed = false;
        std::uint64_t status = 0;
        if (!readBulkItem(iv, itemFailed, status)) return false;
        if (!itemFailed) continue;
        ++s.failedItems;
        if (status == 429) {
          ++s.itemsRejected;
        } else if (status == 409) {
          ++s.itemsConflicted;
        }
      }
    } else if (key == "responses" && !nested) {
      od::array responses;
      if (v.get_array().get(responses) != SUCCESS) continue;
      for (auto response : responses) {
        od::object ro;
        if (response.get_object().get(ro) != SUCCESS) return false;
        bool responseFailed = false;
        const bool whole = readObject(ro, s, true, responseFailed);
        if (responseFailed) {
          ++s.failedItems;
          s.msearchErrors = true;
        }
        if (!whole) return false;
      }
    } else if (key == "response" && !nested) {
      // An async search's answer: the search's own answer inside, beside its state.
      od::object inner;
      if (v.get_object().get(inner) != SUCCESS) continue;
      if (!readObject(inner, s, false, failed)) return false;
    } else if (key == "is_running" && !nested) {
      bool running = false;
      if (v.get_bool().get(running) == SUCCESS) s.running = running;
    } else if (nested && key == "error") {
      failed = true;
    } else if (nested && key == "status") {
      const std::uint64_t status = asCount(v);
      if (status >= 400) failed = true;
    }
  }
  return true;
}

// The scanner passes over long runs of bytes that change none of its state (filler, string contents),
// sixteen at a time where the processor allows.
bool structural(char c) {
  return c == '"' || c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

// The first byte at or after `from` that opens, closes or separates something (a quote, a bracket, a
// colon, a comma), or the end.
std::size_t findStructural(std::string_view bytes, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i lower = _mm_set1_epi8(0x20);  // '[' and ']' become '{' and '}'
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i comma = _mm_set1_epi8(',');
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    const __m128i folded = _mm_or_si128(v, lower);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, colon), _mm_cmpeq_epi8(v, comma))));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  while (i < bytes.size() && !structural(bytes[i])) ++i;
  return i;
}

// The first quote or backslash at or after `from`, or the end: where a string's plain run stops.
std::size_t findStringStop(std::string_view bytes, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    const unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  while (i < bytes.size() && bytes[i] != '"' && bytes[i] != '\\') ++i;
  return i;
}

}  // namespace

std::string_view AnswerSummary::Error() const {
  if (bulkErrors) return "bulk_item_errors";
  if (msearchErrors) return "msearch_item_errors";
  if (timedOut) return "timed_out";
  if (shardsFailed > 0) return "shard_failures";
  return {};
}

AnswerSummary ReadAnswer(std::string_view head, bool complete) {
  AnswerSummary s;
  JsonDoc doc(head, head.size() + simdjson::SIMDJSON_PADDING, complete);
  // Through a value: the document's own get_object refuses a document that does not end with '}'.
  od::value root;
  od::object o;
  if (!doc.ok() || doc.get().get_value().get(root) != SUCCESS || root.get_object().get(o) != SUCCESS)
    return s;
  s.read = true;
  bool failed = false;
  const bool whole = readObject(o, s, false, failed);
  s.partial = !whole || !complete || doc.trimmed();
  // A running async search's time is only how long it has run so far.
  if (s.running) s.tookMs = -1;
  return s;
}

// ---- AnswerScanner.

void AnswerScanner::Reset() { *this = AnswerScanner(); }

bool AnswerScanner::counting() const {
  // The array of a search's hits: "hits"."hits" at the top, inside an async search's "response", or
  // inside a response of an _msearch; never the hits of an aggregation or the inner hits of a hit.
  if (depth_ < 3 || depth_ > 5 || object_[depth_ - 1] || key_[depth_ - 1] != Key::kHits ||
      key_[depth_ - 2] != Key::kHits)
    return false;
  if (depth_ == 3) return true;
  return key_[1] == (depth_ == 4 ? Key::kResponse : Key::kResponses);
}

void AnswerScanner::open(char c) {
  ++depth_;
  if (depth_ > kMaxTracked) return;
  object_[depth_ - 1] = c == '{';
  expectKey_[depth_ - 1] = c == '{';
  // The key just read names this container when it is a member's value.
  const bool member = depth_ >= 2 && depth_ - 1 <= kMaxTracked && object_[depth_ - 2];
  key_[depth_ - 1] = member ? lastKey_ : Key::kOther;
  lastKey_ = Key::kOther;
  expectValue_ = counting();
}

void AnswerScanner::close() {
  if (depth_ > 0) --depth_;
  expectValue_ = false;
}

void AnswerScanner::keyDone() {
  const std::string_view key(keyBuf_, keyLen_);
  lastKey_ = Key::kOther;
  if (key == "hits") lastKey_ = Key::kHits;
  if (key == "response") lastKey_ = Key::kResponse;
  if (key == "responses") lastKey_ = Key::kResponses;
}

void AnswerScanner::Feed(std::string_view bytes, std::string& head, std::size_t limit) {
  std::size_t i = 0;
  std::size_t copied = 0;  // bytes before this one already handled for the head
  auto flush = [&](std::size_t upTo) {
    // Once the head is full it is not looked at again: on a busy capture it has left the cache by the
    // next segment of the same answer.
    if (upTo > copied && !headFull_ && head.size() < limit) {
      const std::size_t n = std::min(upTo - copied, limit - head.size());
      head.append(bytes.substr(copied, n));
      if (n < upTo - copied) headCut_ = true;
      headFull_ = head.size() >= limit;
    } else if (upTo > copied) {
      headCut_ = true;
    }
    copied = upTo;
  };
  while (i < bytes.size()) {
    if (inString_) {
      // Runs of plain string bytes go at once.
      const std::size_t j = escape_ ? i : findStringStop(bytes, i);
      const std::size_t run = j - i;
      if (isKey_) {
        for (std::size_t k = i; k < j && keyLen_ < sizeof keyBuf_; ++k) keyBuf_[keyLen_++] = bytes[k];
      }
      stringLen_ += run;
      if (!dropping_ && stringLen_ > kMaxKeptStringBytes) {
        // Too long to keep: what of it reached the head goes, the rest is passed over.
        flush(i);
        if (stringAt_ > 0 && head.size() > stringAt_) {
          head.resize(stringAt_);
          headFull_ = false;
        }
        dropping_ = true;
      }
      if (dropping_) copied = j;
      i = j;
      if (i == bytes.size()) break;
      const char c = bytes[i];
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else {
        // The closing quote.
        inString_ = false;
        if (dropping_) copied = i;
        dropping_ = false;
        if (isKey_) keyDone();
      }
      ++stringLen_;
      if (dropping_) copied = i + 1;
      ++i;
      continue;
    }
    if (!expectValue_) {
      // Outside strings only structural bytes matter unless a hit's first byte is awaited.
      i = findStructural(bytes, i);
      if (i == bytes.size()) break;
    }
    const char c = bytes[i];
    switch (c) {
      case '"':
        flush(i + 1);
        inString_ = true;
        stringLen_ = 0;
        stringAt_ = !headFull_ && head.size() < limit ? head.size() : 0;
        keyLen_ = 0;
        isKey_ = depth_ >= 1 && depth_ <= kMaxTracked && object_[depth_ - 1] && expectKey_[depth_ - 1];
        if (expectValue_) {
          ++hits_;
          expectValue_ = false;
        }
        ++i;
        continue;
      case '{':
      case '[':
        if (expectValue_) {
          ++hits_;
          expectValue_ = false;
        }
        open(c);
        break;
      case '}':
      case ']':
        close();
        break;
      case ':':
        if (depth_ >= 1 && depth_ <= kMaxTracked) expectKey_[depth_ - 1] = false;
        break;
      case ',':
        if (depth_ >= 1 && depth_ <= kMaxTracked) expectKey_[depth_ - 1] = object_[depth_ - 1];
        expectValue_ = counting();
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        break;
      default:
        if (expectValue_) {
          ++hits_;
          expectValue_ = false;
        }
        break;
    }
    ++i;
  }
  flush(i);
}

}  // namespace qv::es
