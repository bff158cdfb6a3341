#pragma once
// Query shapes: what a search-like request asks for with its values taken out, so that requests that
// differ only in values share a digest (and a query ID) and requests that differ in structure do not.
//
// The shape of a JSON body keeps its keys and structure in order without white space and writes every
// literal (string, number, true, false, null) as ?; a run of literals in an array folds to one ?, so
// [1,2,3] and ["a"] both become [?]. Query-string parameters keep their names with ? values
// ("?size=?&q=?"). An _msearch body (NDJSON) lists the distinct shapes of its searches in the order
// they first appear, sorted; a _bulk body lists its distinct actions in a fixed order (its indices
// become the event's database) and counts its items.
//
// Every writer is bounded: past kMaxShapeDigestBytes of digest, kMaxShapeDepth of nesting or the kept
// head of a body, the digest is cut and reported truncated. JSON is read with simdjson; a body cut
// short is shaped as far as it goes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "es/es_endpoint.h"

namespace qv::es {

// Bytes the JSON reader may read past a document's end (PadForJson leaves room for them).
inline constexpr std::size_t kJsonPadding = 64;
// The longest digest with its shape.
inline constexpr std::size_t kMaxShapeDigestBytes = 2048;
// Objects and arrays nested deeper than this are not shaped.
inline constexpr std::size_t kMaxShapeDepth = 48;
// Distinct shapes an _msearch digest lists, and distinct indices a _bulk body's database lists.
inline constexpr std::size_t kMaxListedShapes = 16;
inline constexpr std::size_t kMaxBulkIndices = 16;

// What a request's body is read for.
enum class ShapeKind : std::uint8_t {
  kNone,       // the digest is the method and path alone
  kSearch,     // _search (templates too), _count, _async_search, *_by_query, _explain, _validate/query
  kMsearch,    // _msearch, _msearch/template
  kBulk,       // _bulk
  kSql,        // _sql: the digest is made from the query string
  kQueryText,  // _query (ES|QL), _eql/search: the same, with double-quoted strings
};

ShapeKind ShapeKindOf(const EsPath& path);

// Answers that carry search hits though their requests have no shape of their own (scroll pages, async
// search polls): they are summarised like a search's.
bool AnswerCarriesHits(const EsPath& path);

// Appends the query-string parameters of `target` as "?name=?&name" (a parameter without a value
// keeps none). Stops before `out` grows past `maxOut` bytes from `base` and says so (true: cut).
bool AppendQueryParams(std::string_view target, std::string& out, std::size_t base, std::size_t maxOut);

// The JSON reader needs readable bytes past a document's end: grows the capacity of `body` so that it
// has them (a pooled buffer keeps its capacity, so steady traffic does not allocate).
void PadForJson(std::string& body);

// Appends " " and the shape of the JSON document in `body` (padded by PadForJson); `complete` says
// whether `body` holds the whole body. True when the shape is cut short (the body was, the digest
// reached `maxOut` bytes from `base`, or nesting went too deep). Nothing is appended for a body that
// is not JSON from its first byte.
bool AppendSearchShape(std::string_view body, bool complete, std::string& out, std::size_t base,
                       std::size_t maxOut);

// The same for an _msearch body: " " and each distinct search shape, separated by spaces.
bool AppendMsearchShapes(std::string_view body, bool complete, std::string& out, std::size_t base,
                         std::size_t maxOut);

// Appends " " and the "query" string of a SQL, ES|QL or EQL request body with its literals replaced by
// ? (quoted strings, numbers, and a list of them as one ?), white space folded to one blank. `kind`
// is kSql (double quotes name identifiers) or kQueryText (they quote strings). Nothing is appended
// when the body has no query string (a cursor's next page). True when cut.
bool AppendQueryTextDigest(ShapeKind kind, std::string_view body, bool complete, std::string& out,
                           std::size_t base, std::size_t maxOut);

// Reads a _bulk body as it passes, line by line, without keeping it: counts the items (action lines),
// notes which actions occur and the distinct indices they name. Fixed size; holds at most one action
// line.
class BulkScanner {
 public:
  static constexpr std::size_t kMaxActionLine = 1024;
  static constexpr std::size_t kMaxIndexBytes = 128;

  void Reset();
  // The next bytes of the body (decoded).
  void Feed(std::string_view bytes);
  // The body ended; a last line without its line end is read now, unless the body was cut there.
  void Finish();
  // The scanned bytes were only a head of the body: the counts are lower bounds.
  void MarkPartial() { partial_ = true; }

  std::uint64_t Items() const { return items_; }
  bool Partial() const { return partial_; }
  // Appends " " and each action that occurs, in the fixed order index, create, update, delete, ? (an
  // action line not understood): the same mix of actions gives the same digest, whatever its indices
  // and order. True when cut.
  bool AppendActions(std::string& out, std::size_t base, std::size_t maxOut) const;
  // Appends the distinct indices the action lines name, sorted and separated by commas, in at most
  // `room` bytes; true when some were left out.
  bool AppendIndices(std::string& out, std::size_t room) const;

 private:
  enum class Line : std::uint8_t { kAction, kSource, kSkipAction, kSkipSource };
  void actionLine();

  struct Index {
    std::uint8_t len;
    char name[kMaxIndexBytes];
  };

  Line line_ = Line::kAction;
  bool partial_ = false;
  bool indicesCut_ = false;
  std::uint8_t actions_ = 0;  // bit i: kBulkActions[i] occurred; bit 4: an action not understood
  std::uint64_t items_ = 0;
  std::size_t lineLen_ = 0;
  std::size_t indexCount_ = 0;
  Index indices_[kMaxBulkIndices];
  char lineBuf_[kMaxActionLine + 64];  // 64: the JSON reader's padding
};

// Scanners lent to connections while they read a _bulk body (see buffer_pool.h).
std::unique_ptr<BulkScanner> TakeBulkScanner();
void GiveBulkScanner(std::unique_ptr<BulkScanner> scanner);

}  // namespace qv::es
