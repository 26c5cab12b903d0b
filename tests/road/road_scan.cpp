// The road's last check over the stopped nodes' data folders: every block of
// every ledger carries valid signatures of both seats, and the promise and
// vote scan over those signatures and the seats' vote records finds no seat
// that signed two blocks at one height and ballot. Prints one line of figures.
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/distribution/distribution.hpp"
#include "ledger/committee.hpp"
#include "ledger/ledger.hpp"
#include "ledger/voter.hpp"
#include "localfs/localfs.hpp"
#include "support/seat_scan.hpp"

using namespace ekv;
namespace fs = std::filesystem;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// A pair chain keeps its two seats for good, so a member index names one.
std::string seatOf(uint16_t member) { return "member " + std::to_string(member); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <network profile> <data folder>...\n", argv[0]);
    return 2;
  }
  auto profile = localfs::Read(argv[1], app::kMaxProfileBytes);
  if (!profile) return fail("profile: " + profile.error().Message());
  auto network = app::validatedSharedNetwork(*profile);
  if (!network) return fail("profile: " + network.error().Message());
  const ledger::Config& cfg = network->ledger;
  size_t records = 0;
  std::vector<support::SeatAnswer> answers;
  uint64_t blocks = 0;
  for (int i = 2; i < argc; ++i) {
    const fs::path folder = argv[i];
    auto l = ledger::Ledger::Load((folder / "ledger.json").string(), cfg);
    if (!l) return fail(folder.string() + ": ledger: " + l.error().Message());
    blocks = std::max(blocks, (*l)->Height());
    for (uint64_t h = 1; h <= (*l)->Height(); ++h) {
      const ledger::Block b = (*l)->BlockAt(h).first;
      std::set<uint16_t> members;
      for (const ledger::Attestation& a : b.Certificate) {
        if (!ledger::VerifyAttestation(cfg, b, a)) {
          return fail(base::Sprintf("%s: block %llu: member %u's signature does not verify",
                                    folder.c_str(), static_cast<unsigned long long>(h), a.Member));
        }
        members.insert(a.Member);
        answers.push_back({support::SeatAnswer::kVote, seatOf(a.Member), h, a.Ballot, b.Hash()});
      }
      if (members.size() != cfg.CommitteeAddresses.size()) {
        return fail(base::Sprintf("%s: block %llu carries %zu of %zu seats' signatures",
                                  folder.c_str(), static_cast<unsigned long long>(h),
                                  members.size(), cfg.CommitteeAddresses.size()));
      }
    }
    // A seat's vote record: the block it last accepted, at its height and
    // ballot, which must be the one the ledgers certify there.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.path().filename() != ledger::kVoteFile) continue;
      auto text = localfs::Read(entry.path().string(), ledger::kVoteFileLimit);
      if (!text) return fail(entry.path().string() + ": " + text.error().Message());
      auto rec = ledger::decodeVoteRecord(base::AsText(*text));
      if (!rec) return fail(entry.path().string() + ": " + rec.error().Message());
      ++records;
      if (rec->Accepted > 0) {
        answers.push_back({support::SeatAnswer::kVote, seatOf(rec->Member), rec->Height,
                           rec->Accepted, rec->Hash});
      }
    }
  }
  const std::vector<std::string> faults = support::ScanSeatAnswers(answers);
  for (const std::string& f : faults) std::fprintf(stderr, "%s\n", f.c_str());
  if (!faults.empty()) return 1;
  std::printf(
      "scan %llu blocks, %zu signed answers, %zu vote records: no seat signed two blocks "
      "at one height and ballot\n",
      static_cast<unsigned long long>(blocks), answers.size(), records);
  return 0;
}
