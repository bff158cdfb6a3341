#include "es/answer_summary.h"

#include <simdjson.h>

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
// carries an error.
bool readBulkItem(od::value item, bool& failed) {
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
        const std::uint64_t status = asCount(v);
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
        if (!readBulkItem(iv, itemFailed)) return false;
        if (itemFailed) ++s.failedItems;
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
    } else if (nested && key == "error") {
      failed = true;
    } else if (nested && key == "status") {
      const std::uint64_t status = asCount(v);
      if (status >= 400) failed = true;
    }
  }
  return true;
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
  return s;
}

}  // namespace qv::es
