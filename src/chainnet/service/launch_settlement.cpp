// Launch blocks: the boundary that opens a launch chain, the operator's pages
// of proven launch hours, and the gap pages of a pair chain's quiet hours.
// All go through the ordinary agreement, with reward priority at the gate.
#include "chainnet/service/service.hpp"
#include "platform/base/pool.hpp"
#include "wallet/wallet.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Status;
using base::Task;

namespace {

// Whether a roster member holds the operator's seat.
bool operatorAnswered(const ledger::Config& cfg, const std::vector<member>& roster,
                      const std::string& op) {
  const auto& seats = cfg.addresses();
  for (const auto& m : roster)
    if (m.index < seats.size() && seats[m.index] == op) return true;
  return false;
}

}  // namespace

Task<Status> Service::SettleLaunch(base::Context ctx, PageSource source) {
  const ledger::Config cfg = ledger->Config();
  const std::string op = cfg.LaunchOperator();
  if (op.empty() || committeeVoter() == nullptr) co_return base::Ok();
  const wallet::Wallet* signer = committeeSigner();
  const bool isOperator =
      signer != nullptr && wallet::AddressFromPublicKey(signer->PublicKey()) == op;

  std::optional<std::vector<member>> roster;
  for (int pass = 0; pass < kLaunchBlocksPerCall; ++pass) {
    if (auto live = ctx.Err(); !live) co_return live;
    const auto progress = ledger->LaunchProgress();
    const auto [done, hours, next] = progress;
    ledger::Page page;
    if (!done) {
      if (committeeNow() < cfg.GenesisTime + static_cast<int64_t>(cfg.SlotSeconds()))
        co_return base::Ok();
    } else {
      if (!isOperator || !source || next >= hours) co_return base::Ok();
      auto got = co_await base::RunOn(
          base::BlockingPool(), [&source, from = next, to = hours] { return source(from, to); });
      if (!got) co_return Fail(std::move(got).error());
      if (got->Empty()) co_return base::Ok();
      page = std::move(*got);
    }

    if (!roster) {
      roster = co_await committeeRoster(CallContext(ctx), false);
      if (roster->size() < static_cast<size_t>(cfg.Quorum()))
        co_return Fail("waiting for launch validator quorum");
      // Before the boundary the operator opens the chain; the lowest answering
      // seat stands in only while the operator does not answer.
      if (!done && !isOperator &&
          (roster->front().id != node->ID() || operatorAnswered(cfg, *roster, op)))
        co_return base::Ok();
    }

    if (auto held = co_await coordinatorMu_.acquire(ctx, true); !held) co_return held;
    struct Release {
      coordinatorGate& g;
      ~Release() { g.Unlock(); }
    } release{coordinatorMu_};
    // Another member's launch block may have landed while the gate was busy.
    if (ledger->LaunchProgress() != progress || committeeVoter() == nullptr) co_return base::Ok();
    auto built = co_await base::RunOn(base::BlockingPool(), [this, &page, now = committeeNow()] {
      return ledger->MakeLaunchBlock(page, now);
    });
    if (!built) co_return Fail(std::move(built).error());
    const std::string proposed = built->Hash();
    committeeProposal p;
    p.Block = std::move(*built);
    auto certified = co_await proposeCommittee(CallContext(ctx), *roster, std::move(p));
    if (!certified) co_return Fail(std::move(certified).error());
    // An earlier accepted value took the height: someone else's turn.
    if (certified->Hash() != proposed) co_return base::Ok();
  }
  co_return base::Ok();
}

Task<Status> Service::SettleGap(base::Context ctx, ledger::Page page) {
  const ledger::Config cfg = ledger->Config();
  if (!cfg.ChainID.starts_with(ledger::kPairPrefix) || cfg.FounderOnly() ||
      cfg.LaunchOperator().empty() || committeeVoter() == nullptr || page.Empty() ||
      !page.ShapeOK())
    co_return Fail("invalid gap evidence or inactive proposer");
  std::vector<member> roster = co_await committeeRoster(CallContext(ctx), false);
  if (roster.size() < static_cast<size_t>(cfg.Quorum()))
    co_return Fail("waiting for recovery reward quorum");

  if (auto held = co_await coordinatorMu_.acquire(ctx, true); !held) co_return held;
  struct Release {
    coordinatorGate& g;
    ~Release() { g.Unlock(); }
  } release{coordinatorMu_};
  if (committeeVoter() == nullptr) co_return Fail("validator roster changed");
  auto built = co_await base::RunOn(base::BlockingPool(), [this, &page, now = committeeNow()] {
    return ledger->MakeLaunchBlock(page, now);
  });
  if (!built) co_return Fail(std::move(built).error());
  const std::string proposed = built->Hash();
  committeeProposal p;
  p.Block = std::move(*built);
  auto certified = co_await proposeCommittee(CallContext(ctx), std::move(roster), std::move(p));
  if (!certified) co_return Fail(std::move(certified).error());
  // The committee may have finished a value a quorum accepted earlier at this
  // height; that is not this page certified.
  if (certified->Hash() != proposed) co_return Fail(std::string(kGapNotCertified));
  co_return base::Ok();
}

}  // namespace ekv::chainnet
