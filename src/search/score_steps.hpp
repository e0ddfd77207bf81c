#pragma once
// Helpers shared by single-query and batch search.
#include <vector>

#include "search/search_records.hpp"

namespace search_detail {

//! Score levels a search descends through: 0.9, 0.8, ... down to the threshold t (t itself last).
std::vector<float> scoreSteps(float t);

//! Highest score first; equal scores by molecule id, so results are deterministic.
void sortHits(SearchResult& hits);

}  // namespace search_detail
