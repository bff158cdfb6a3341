/*
 * Collects key/value pairs from a paged parameter listing for each prefix in a comma-separated
 * list. One set of seen keys spans all prefixes, so a key met again under a later prefix or page
 * is dropped.
 */
#include "config/parameter_store.h"

#include <set>

#include "base/format.h"

namespace qv::config {

Result<std::vector<std::pair<std::string, std::string>>> ReadParameterStore(ParameterLister& lister,
                                                                            std::string_view prefixes) {
  Result<std::vector<std::pair<std::string, std::string>>> out;
  std::set<std::string, std::less<>> seen;
  std::size_t start = 0;
  while (start <= prefixes.size()) {
    std::size_t end = prefixes.find(',', start);
    if (end == std::string_view::npos) end = prefixes.size();
    std::string prefix(prefixes.substr(start, end - start));
    start = end + 1;
    // An empty piece (a stray comma) would list the root of the store; it names no prefix.
    if (prefix.empty()) continue;
    if (prefix.back() != '/') prefix.push_back('/');
    std::string token;
    for (int page_no = 0;; ++page_no) {
      // The cap is checked before each request, so at most kMaxParameterPages pages are read per
      // prefix.
      if (page_no == kMaxParameterPages) {
        out.err =
            Errorf("parameter store listing of %s did not end after %d pages", prefix, kMaxParameterPages);
        return out;
      }
      Result<ParametersPage> page = lister.GetParametersByPath(prefix, token);
      if (page.err) {
        // Entries gathered before the failure stay in the result alongside the error.
        out.err = page.err;
        return out;
      }
      for (Parameter& p : page.value.parameters) {
        // A name no longer than the prefix, such as the prefix itself, gives no key.
        if (p.name.size() <= prefix.size()) continue;
        std::string key =
            p.name.compare(0, prefix.size(), prefix) == 0 ? p.name.substr(prefix.size()) : p.name;
        if (seen.insert(key).second) out.value.emplace_back(std::move(key), std::move(p.value));
      }
      // A token equal to the one just sent would fetch the same page again, so it also ends the
      // listing.
      if (page.value.next_token.empty() || page.value.next_token == token) break;
      token = std::move(page.value.next_token);
    }
  }
  return out;
}

}  // namespace qv::config
