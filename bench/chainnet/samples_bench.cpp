// Pair vault sample collection over 4,096 targets with 32 workers. Seven
// loopback nodes answer with real samples; the other targets are fake peers
// whose resolution fails after a fixed delay, standing in for peers that
// answer slowly. The anchor is the ideal schedule of the same run's delay:
// ceil(targets / 32) delays back to back, or the 2 s window when that is
// longer. Run by hand from a release build:
//   build/release/bench/chainnet/ekv_chainnet_samples_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>

#include "chainnet/service/testing.hpp"
#include "chainnet/storage/capacity.hpp"

namespace {

using namespace ekv;
using namespace ekv::chainnet;
using Steady = std::chrono::steady_clock;

// The organizer's node: its real peers plus fake ones that never resolve.
class FakeTargets final : public chainnet::testing::HostNode {
 public:
  FakeTargets(std::shared_ptr<libp2p::Host> host, size_t fakes) : HostNode(std::move(host)) {
    for (size_t i = 0; i < fakes; ++i) {
      base::Bytes key(32, 0);
      for (size_t b = 0; b < 8; ++b) key[b] = static_cast<uint8_t>((i + 1) >> (8 * b));
      fakes_.push_back(libp2p::PeerId::FromEd25519(key).ToString());
    }
  }
  std::chrono::milliseconds delay{10};
  std::vector<std::string> ConnectedPeers() const override {
    auto out = HostNode::ConnectedPeers();
    out.insert(out.end(), fakes_.begin(), fakes_.end());
    return out;
  }
  base::Task<base::Status> ResolvePeer(base::Context ctx, std::string peer) override {
    if (!std::binary_search(sorted().begin(), sorted().end(), peer))
      co_return co_await HostNode::ResolvePeer(std::move(ctx), std::move(peer));
    asio::steady_timer t(Executor());
    t.expires_after(delay);
    (void)co_await base::WithDeadline(ctx, t.async_wait(base::kAsTuple));
    co_return base::Fail("peer not found");
  }

 private:
  const std::vector<std::string>& sorted() const {
    if (sorted_.empty()) {
      sorted_ = fakes_;
      std::sort(sorted_.begin(), sorted_.end());
    }
    return sorted_;
  }
  std::vector<std::string> fakes_;
  mutable std::vector<std::string> sorted_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  constexpr size_t kReal = 7;
  chainnet::testing::Cluster cl(
      {.members = kReal + 1, .config = ledger::testing::Pair(), .engine = true, .wallets = "abcd"});
  for (size_t i = 0; i <= kReal; ++i) {
    cl[i].node->reserved = 20 * kGigabyte;
    cl[i].node->digest.emplace();
  }
  // Connections first, so that every real peer is counted.
  for (size_t i = 1; i <= kReal; ++i)
    if (!cl.loop().Run(cl[0].service->GetIdentity({}, cl[i].id()))) return 1;
  FakeTargets node(cl[0].host, kMaxSamples - 1 - kReal);
  auto svc = Service::New(&node, &ledger::testing::W('a'), cl[0].ledger.get(), nullptr, "");
  if (!svc) return 1;
  ServiceTestAccess::SetCommitteeClock(**svc, [&cl] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(cl.now().load()));
  });
  const auto [slot, ok] = rewards::LatestCompletedSlot(cl.now().load(), cl[0].ledger->Config());
  const Identity organizer = (*svc)->bindIdentity(ledger::testing::W('a'));
  const std::string parent = cl[0].ledger->Tip();

  std::printf("%-24s %10s %10s %8s %8s\n", "fake delay", "time ms", "anchor ms", "ratio",
              "samples");
  for (int delay_ms : {5, 10, 15, 20}) {
    node.delay = std::chrono::milliseconds(delay_ms);
    const double ideal =
        std::min(2000.0, double((kMaxSamples + kSampleWorkers - 1) / kSampleWorkers) * delay_ms);
    std::vector<double> took;
    size_t samples = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Steady::now();
      const sampleSet set = cl.loop().Run((*svc)->collectPairSamples({}, slot, parent, organizer));
      took.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
      samples = set.Samples.size();
    }
    std::sort(took.begin(), took.end());
    const double t = took[took.size() / 2];
    std::printf("%-24d %10.1f %10.1f %8.2f %8zu\n", delay_ms, t, ideal, t / ideal, samples);
  }
  (void)ok;
  cl.loop().Run(chainnet::testing::Done((*svc)->Close()));
  return 0;
}
