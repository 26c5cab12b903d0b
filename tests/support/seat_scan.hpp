// The promise and vote scan over what committee seats answered: no seat
// signed two blocks at one height and ballot, voted below a ballot it had
// promised at that height, or promised naming as accepted another block than
// the one it voted for at that ballot.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace ekv::support {

struct SeatAnswer {
  enum Kind { kPromise, kVote };
  Kind kind = kVote;
  std::string seat;
  uint64_t height = 0;
  uint64_t ballot = 0;
  // A vote's block; a promise's accepted block, empty when it names none.
  std::string block;
  uint64_t accepted = 0;  // a promise's accepted ballot
};

// The faults found, one line each, in answer order; each seat's answers must
// come in the order it gave them.
inline std::vector<std::string> ScanSeatAnswers(const std::vector<SeatAnswer>& answers) {
  using Key = std::tuple<std::string, uint64_t, uint64_t>;  // seat, height, ballot
  std::map<Key, std::string> voted;
  std::map<std::pair<std::string, uint64_t>, uint64_t> promised;  // (seat, height) -> ballot
  std::vector<std::string> faults;
  auto where = [](const SeatAnswer& a, size_t i) {
    return "answer " + std::to_string(i) + " of seat " + a.seat + " at height " +
           std::to_string(a.height) + " ballot " + std::to_string(a.ballot) + ": ";
  };
  for (size_t i = 0; i < answers.size(); ++i) {
    const SeatAnswer& a = answers[i];
    uint64_t& highest = promised[{a.seat, a.height}];
    if (a.kind == SeatAnswer::kPromise) {
      if (a.accepted > 0) {
        auto it = voted.find({a.seat, a.height, a.accepted});
        if (it != voted.end() && it->second != a.block) {
          faults.push_back(where(a, i) + "promised naming " + a.block + " as accepted at ballot " +
                           std::to_string(a.accepted) + " after voting for " + it->second);
        }
      }
      highest = std::max(highest, a.ballot);
      continue;
    }
    if (a.ballot < highest) {
      faults.push_back(where(a, i) + "voted below its promise of ballot " +
                       std::to_string(highest));
    }
    auto [it, fresh] = voted.emplace(Key{a.seat, a.height, a.ballot}, a.block);
    if (!fresh && it->second != a.block) {
      faults.push_back(where(a, i) + "signed " + a.block + " after " + it->second);
    }
    highest = std::max(highest, a.ballot);
  }
  return faults;
}

}  // namespace ekv::support
