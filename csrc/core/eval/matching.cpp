#include "core/eval/matching.h"

#include "core/interrupt/interrupt.h"

namespace tavrel::eval {

std::vector<Match> greedy_match(const double* D, size_t G, const double* Dc, size_t K,
                                const std::vector<size_t>& order, double t) {
  std::vector<Match> out;
  out.reserve(order.size());
  std::vector<char> matched(G, 0);
  interrupt::Poll& poll = interrupt::loop();
  for (size_t i : order) {
    poll.tick();  // one row of G distances
    const double* row = D + i * G;
    size_t best = G;
    for (size_t j = 0; j < G; ++j) {
      if (matched[j] || !(row[j] <= t)) continue;
      if (best == G || row[j] < row[best]) best = j;
    }
    if (best < G) {
      matched[best] = 1;
      out.push_back({i, Outcome::true_positive, best, row[best]});
      continue;
    }
    bool near_crowd = false;
    for (size_t k = 0; k < K && !near_crowd; ++k) near_crowd = Dc[i * K + k] <= t;
    out.push_back({i, near_crowd ? Outcome::ignored : Outcome::false_positive, 0, 0.0});
  }
  return out;
}

}  // namespace tavrel::eval
