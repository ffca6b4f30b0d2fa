#pragma once
// The tournament-statistics commands' bodies: the bracket of one tournament, one day's score
// matrix and a paced batch of matrices, each answered from the page cache while it may be.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::algs_matrix {

inline constexpr std::size_t kMaxPageBytes = 8'388'608;
inline constexpr std::size_t kMaxBatchQueries = 64;

struct MatrixQuery {
  std::string league, region, split, stage, day;
  bool immutable = false;
};

// The bracket command: checks, cache (300 s), fetch, read, store.
runtime::Task<Result<nlohmann::ordered_json>> load_bracket(std::string league, std::string split, bool force);
// (matrix cache key, matrix) or the first error text.
runtime::Task<Result<std::pair<std::string, nlohmann::ordered_json>>> load_matrix(MatrixQuery query, bool force);
// One entry per query, a 400 ms pause between queries and an "algs-prefetch-progress" event after each.
runtime::Task<Result<nlohmann::ordered_json>> load_matrix_batch(std::vector<MatrixQuery> queries, bool force);

// Whether the stored record of `key` lacks the member in its payload (a record of an older shape).
bool cache_file_lacks_bans(std::string_view key);
bool cache_file_lacks_maps(std::string_view key);

}  // namespace varo::algs_matrix
