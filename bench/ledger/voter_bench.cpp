// A member's promise plus acceptance against the same run's two bare
// AtomicWrites of the same vote record: what the voter adds to the two
// durable writes it cannot avoid. Run by hand: ekv_bench_voter [folder]
// (the folder's file system is what is measured; default the temp folder).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "ledger/voter.hpp"
#include "localfs/localfs.hpp"
#include "wallet/wallet.hpp"

#include "../must.hpp"
#include "../support.hpp"

namespace {

using namespace ekv;
using namespace ekv::ledger;
using Clock = std::chrono::steady_clock;
using bench::micros;
using bench::must;
namespace fs = std::filesystem;

constexpr int kRounds = 300;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = (argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path()) /
                        ("ekv-voter-bench-" + std::to_string(::getpid()));
  std::vector<wallet::Wallet> seats;
  for (const char* phrase :
       {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
        "about",
        "legal winner thank year wave sausage worth useful legal winner thank yellow",
        "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"}) {
    seats.push_back(std::move(*wallet::Wallet::FromMnemonic(phrase, "")));
  }
  Config cfg;
  cfg.ChainID = "ekv-lab-bench";
  cfg.GenesisTime = 1'700'000'000;
  cfg.EconomyVersion = 2;
  for (const auto& w : seats) {
    const auto k = w.PublicKey();
    cfg.Committee.emplace_back(k.begin(), k.end());
  }
  // Keys are 32 bytes; a fixed-length compare spares g++ 12 a false
  // -Wstringop-overread in the vector ordering at -O2 and above.
  std::sort(cfg.Committee.begin(), cfg.Committee.end(),
            [](const base::Bytes& x, const base::Bytes& y) {
              return std::memcmp(x.data(), y.data(), 32) < 0;
            });
  auto l = must(Ledger::New(cfg));
  const std::string gid = GenesisID(cfg);
  const std::string tip = l->Tip();
  auto seatOf = [&](const wallet::Wallet& w) {
    const auto k = w.PublicKey();
    return cfg.CommitteeIndex(base::Bytes(k.begin(), k.end())).first;
  };
  const wallet::Wallet& me = seats[0];
  const uint16_t my_seat = seatOf(me);

  std::vector<Block> blocks;
  for (uint64_t slot = 0; slot < 2; ++slot) blocks.push_back(must(l->MakeBlock(slot, {}, {})));
  // The other seats' promises for every ballot, signed before timing starts.
  std::vector<std::vector<Promise>> promises(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    const uint64_t ballot = 32 * static_cast<uint64_t>(i + 1) + my_seat;
    for (const auto& w : seats) {
      if (&w == &me) continue;
      const auto k = w.PublicKey();
      Promise p{seatOf(w), base::Bytes(k.begin(), k.end()), 1, tip, ballot, 0, "", {}};
      const auto s = w.Sign(promiseMessage(gid, p));
      p.Signature.assign(s.begin(), s.end());
      promises[i].push_back(std::move(p));
    }
  }

  auto v = must(OpenVoter(root / "committee", l.get(), &me));
  std::vector<double> voter;
  for (int i = 0; i < kRounds; ++i) {
    const uint64_t ballot = 32 * static_cast<uint64_t>(i + 1) + my_seat;
    const auto start = Clock::now();
    must(v->Prepare(1, tip, ballot));
    must(v->Accept(blocks[i % 2], 1'800'000'000, ballot, promises[i]));
    voter.push_back(micros(Clock::now() - start));
  }

  const auto record = must(localfs::Read(root / "committee" / kVoteFile, kVoteFileLimit));
  const fs::path anchor = root / "anchor" / kVoteFile;
  std::vector<double> writes;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    for (int k = 0; k < 2; ++k) {
      must(localfs::AtomicWrite(anchor, record));
    }
    writes.push_back(micros(Clock::now() - start));
  }
  (void)v->Close();
  fs::remove_all(root);

  const double a = median(writes), b = median(voter);
  std::printf("record %zu bytes, %d rounds, medians\n", record.size(), kRounds);
  std::printf("| two AtomicWrites of the record (anchor) | %.0f us | 1.00 |\n", a);
  std::printf("| promise + acceptance                    | %.0f us | %.2f |\n", b, b / a);
  return 0;
}
