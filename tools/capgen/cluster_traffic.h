#pragma once
// The traffic of a busy cluster: searches of many shapes with Zipf popularity, bulk (plain and gzip, 1
// to 5,000 items, some failing), msearch, get and mget, single documents, count, scroll pages with long
// ids, async search submits and polls, SQL, and the cat/cluster/nodes polling of monitoring; error
// answers (404, 400, 429) and errors hidden in 200 answers (timed out, failed shards, failed items);
// answers from 200 B to 5 MB, some gzip, some chunked; some requests pipelined, some answers cut by a
// client that resets. Every exchange is tallied in a Truth.

#include <cstdint>
#include <string>
#include <vector>

#include "conversation_writer.h"
#include "es_bodies.h"
#include "rng.h"
#include "truth_file.h"

namespace capgen {

class ClusterTraffic : public Traffic {
 public:
  ClusterTraffic(std::uint64_t seed, std::size_t shapes, std::string server, std::size_t maxAnswer);

  void Next(std::uint64_t left, std::vector<Exchange>& out) override;
  const Truth& truth() const { return truth_; }

 private:
  struct Made {
    HttpRequest request;
    HttpAnswer answer;
    ExchangeFacts facts;
  };

  void make(Made& m);
  void search(Made& m);
  void bulk(Made& m);
  void msearch(Made& m);
  void get(Made& m);
  void mget(Made& m);
  void indexDoc(Made& m);
  void count(Made& m);
  void scroll(Made& m);
  void asyncSubmit(Made& m);
  void asyncPoll(Made& m);
  void sql(Made& m);
  void monitoring(Made& m);
  // Replaces the answer with an error answer.
  void fail(Made& m, int status, std::string_view type, std::string_view reason);
  std::size_t answerSize();

  Rng rng_;
  ShapeBook shapes_;
  std::string server_;
  std::size_t maxAnswer_;
  Truth truth_;
};

}  // namespace capgen
