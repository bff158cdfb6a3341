#pragma once
// The official Node.js client (tools/es-sim/client.js) and our Elasticsearch-shaped server
// (tools/es-sim/server.js) as the end-to-end tests run them, and what the client's record says the
// agent must report.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/agent_process.h"

namespace qv::e2e {

using namespace std::chrono_literals;
// Ordered: a shape keeps the keys in the order the client sent them.
using Json = nlohmann::ordered_json;

inline const std::vector<std::string> kNodeEnv = {"PATH=/usr/bin:/bin"};

inline bool OnPath(const std::string& name) {
  std::istringstream dirs(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs tools/es-sim/install, which installs the client's npm packages unless they are there. Empty
// when they are there afterwards, else what went wrong.
inline std::string InstallClient(const std::string& sim) {
  // The test's own environment: npm keeps its cache under HOME.
  ChildProcess install({sim + "/install"});
  const std::optional<int> status = install.Finish(60s);
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
      std::filesystem::exists(sim + "/node_modules/@elastic/elasticsearch/package.json")) {
    return {};
  }
  const std::string how = !status              ? "it did not end within 60 s"
                          : WIFEXITED(*status) ? "status " + std::to_string(WEXITSTATUS(*status))
                                               : "signal " + std::to_string(WTERMSIG(*status));
  return "the Node.js client's packages are missing and " + sim + "/install failed (" + how +
         "); run it by hand to see why: " + install.Output();
}

// ---- What the record says the agent must report.

inline bool IsSearchLike(const std::string& endpoint) {
  return endpoint == "_search" || endpoint == "_count" || endpoint == "_delete_by_query" ||
         endpoint == "_update_by_query";
}

// The last segment of the request's path.
inline std::string Endpoint(const Json& r) {
  const std::string path = r["path"];
  return path.substr(path.rfind('/') + 1);
}

// The error code of an exchange: the error type (or the status) of an error answer; for an answer of
// 200 to a search-like, bulk or msearch request, the error it hides; empty for none.
inline std::string ExpectedError(const Json& r) {
  const int status = r["status"];
  const Json& a = r["answer"];
  if (status >= 400) {
    if (!a.is_object() || !a.contains("error") || !a["error"].is_object()) return std::to_string(status);
    // A failed search phase is reported by its first root cause.
    const Json& e = a["error"];
    if (e["type"] == "search_phase_execution_exception" && e.contains("root_cause") &&
        !e["root_cause"].empty())
      return e["root_cause"][0]["type"];
    return e["type"];
  }
  const std::string endpoint = Endpoint(r);
  const std::string path = r["path"];
  if (!a.is_object()) return {};
  if (endpoint == "_bulk") return a.value("errors", false) ? "bulk_item_errors" : "";
  std::vector<Json> searches;
  const bool pages = path.starts_with("/_search/scroll") ||
                     path.find("/_async_search") != std::string::npos ||
                     path.ends_with("/_search/template") || path.ends_with("/_eql/search");
  if (endpoint == "_msearch" || path.ends_with("/_msearch/template")) {
    for (const Json& response : a["responses"]) {
      if (response.contains("error")) return "msearch_item_errors";
      searches.push_back(response);
    }
  } else if (IsSearchLike(endpoint) || pages) {
    // An async search's answer holds the search's own inside its "response".
    searches.push_back(a.contains("response") ? a["response"] : a);
  }
  bool timedOut = false;
  std::uint64_t shardsFailed = 0;
  for (const Json& s : searches) {
    timedOut = timedOut || s.value("timed_out", false);
    if (s.contains("_shards")) shardsFailed += s["_shards"].value("failed", 0u);
  }
  return timedOut ? "timed_out" : shardsFailed > 0 ? "shard_failures" : "";
}

}  // namespace qv::e2e
