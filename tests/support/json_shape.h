#pragma once
// The shape of a JSON request body, worked out independently of the decoder, for tests that compare
// what it reports with what a client sent.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace qv::testing {

// Literals as ?, a run of elements of one shape in an array as one, keys and structure in order; the
// values of structural keys kept (field, fields, path, a template's id at the top, a stored script's
// id) and a script's source as "#" and its FNV-1a hash. `depth` and `keep` are for the recursion.
std::string JsonShape(const nlohmann::ordered_json& j, std::size_t depth = 0, const std::string& keep = "");

}  // namespace qv::testing
