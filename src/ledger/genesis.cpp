#include "ledger/genesis.hpp"

#include <algorithm>

#include "ledger/canonical.hpp"
#include "ledger/transaction.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "policy/policy.hpp"
#include "wallet/wallet.hpp"

namespace ekv::ledger {

namespace {

constexpr uint64_t kUntilDeleted = UINT64_MAX;
constexpr uint64_t kPublicTerminalSlots = 473'040'000;
constexpr uint64_t kBaseTerminalSlots = 1'314'000;
constexpr uint64_t kCycleTerminalSlots = 180;
constexpr Amount kLabGrant = 1'000'000'000;
constexpr Amount kBaseGrant = 100'000'000;
constexpr uint64_t kMaxGenesisTime = 9'223'372'032'124'375'807ULL;  // 2^63 - 1 - 473,040,000 x 10
constexpr size_t kMaxGenesisSeats = 31;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isAnyHex(char c) { return isLowerHex(c) || (c >= 'A' && c <= 'F'); }

}  // namespace

// The governance schedule's eight committed values.
std::array<uint64_t, 8> governanceValues(const Config& cfg) {
  if (cfg.EconomyVersion != 1 && policy::IsLab(cfg.ChainID) && !policy::IsPublicBeta(cfg.ChainID)) {
    return {12, 6, 3, 4, 2, 5'000, 2, 25};
  }
  const uint64_t b = 3'600 / cfg.SlotSeconds();
  return {87'600 * b,
          43'800 * b,
          720 * b,
          720 * b,
          24,
          5'000,
          isPairNetwork(cfg.ChainID) ? uint64_t{100} : uint64_t{2},
          25};
}

namespace {

bool validValidators(const Config& cfg) {
  if (!cfg.TestStarter.empty() && !cfg.validTestStarter()) return false;
  if (!cfg.CommitteeAddresses.empty()) {
    const auto& a = cfg.CommitteeAddresses;
    const size_t founding = isPairNetwork(cfg.ChainID) ? 2 : 3;
    if (!cfg.ValidatorPublicKey.empty() || !cfg.Committee.empty()) return false;
    if (a.size() < founding || a.size() > kMaxGenesisSeats) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!wallet::ValidateAddress(a[i])) return false;
      if (i > 0 && !(a[i - 1] < a[i])) return false;
    }
    return true;
  }
  if (!cfg.Committee.empty()) {
    const auto& k = cfg.Committee;
    if (!cfg.ValidatorPublicKey.empty() || k.size() < 3 || k.size() > kMaxGenesisSeats)
      return false;
    for (size_t i = 0; i < k.size(); ++i) {
      if (k[i].size() != 32) return false;
      if (i > 0 && !(k[i - 1] < k[i])) return false;
    }
    return true;
  }
  return cfg.ValidatorPublicKey.size() == 32;
}

}  // namespace

bool isPairNetwork(std::string_view chain_id) { return chain_id.starts_with(kPairPrefix); }
bool isOpenNetwork(std::string_view chain_id) { return chain_id.starts_with(kOpenPrefix); }

bool pairLaunchName(std::string_view id) {
  if (!id.starts_with(kPairPrefix) || id.size() != kPairPrefix.size() + 27) return false;
  const std::string_view name = id.substr(kPairPrefix.size());
  return (name[0] == 'f' || name[0] == 's') && (name[1] == '0' || name[1] == '1') &&
         name[2] == '-' && std::all_of(name.begin() + 3, name.end(), isLowerHex);
}

uint64_t Config::SlotSeconds() const {
  return EconomyVersion == 1 || policy::IsLab(ChainID) ? 10 : 3'600;
}

bool Config::IsLab() const { return policy::IsLab(ChainID); }

bool Config::AutomaticWelcome() const {
  return EconomyVersion == 1 || policy::HasActivationBonus(ChainID);
}

uint64_t Config::LeaseEndSlot(uint64_t start_slot) const {
  if (EconomyVersion == 1) return kUntilDeleted;
  return start_slot + policy::MonthlyLeaseSlots(ChainID);
}

uint64_t Config::TerminalSlots() const {
  if (EconomyVersion == 1 || policy::IsPublicBeta(ChainID)) return kPublicTerminalSlots;
  if (policy::IsCycleLab(ChainID)) return kCycleTerminalSlots;
  return kBaseTerminalSlots;
}

Amount Config::HourlyEmission(uint64_t slot) const {
  if (EconomyVersion == 1) {
    // Minted once per whole hour, at the hour's last slot.
    const auto h = static_cast<uint64_t>((static_cast<unsigned __int128>(slot) + 1) / 360);
    return h == 0 ? 0 : policy::Hourly(h - 1);
  }
  if (policy::IsPublicBeta(ChainID)) return policy::LabHourly(slot);
  if (policy::IsCycleLab(ChainID)) return policy::slotAmount(slot, 12);
  return policy::Hourly(slot);
}

Amount Config::WelcomeLimit() const { return policy::kWelcomeLimit; }

Amount Config::WelcomeGrant() const {
  if (policy::IsLab(ChainID) && EconomyVersion != 1 && !policy::HasActivationBonus(ChainID)) {
    return kLabGrant;
  }
  return kBaseGrant;
}

Amount Config::WelcomeRemaining(Amount issued) const {
  return issued >= policy::kWelcomeLimit ? 0 : policy::kWelcomeLimit - issued;
}

std::string Config::LaunchOperator() const {
  if (EconomyVersion != 3) return {};
  if (CommitteeAddresses.size() == 2 && pairLaunchName(ChainID)) {
    return CommitteeAddresses[static_cast<size_t>(ChainID[kPairPrefix.size() + 1] - '0')];
  }
  if (CommitteeAddresses.size() == 3 && ChainID.starts_with(kOpenLaunchPrefix) &&
      ChainID.size() == kOpenLaunchPrefix.size() + 26) {
    const std::string_view name = std::string_view(ChainID).substr(kOpenLaunchPrefix.size());
    if (name[0] >= '0' && name[0] <= '2' && name[1] == '-' &&
        std::all_of(name.begin() + 2, name.end(), isAnyHex)) {
      return CommitteeAddresses[static_cast<size_t>(name[0] - '0')];
    }
  }
  return {};
}

bool Config::FounderOnly() const {
  return ChainID.starts_with(std::string(kPairPrefix) + "f") && !LaunchOperator().empty();
}

std::pair<uint64_t, bool> Config::latestLaunchSlot(int64_t now_unix) const {
  using i128 = __int128;
  const i128 len = SlotSeconds();
  const i128 t = now_unix;
  if (t < i128{GenesisTime} + len) return {0, false};
  return {static_cast<uint64_t>((t - GenesisTime) / len - 1), true};
}

bool Config::validTestStarter() const {
  return ChainID.starts_with("ekv-lab-public-v2-") && CommitteeAddresses.size() == 3 &&
         std::binary_search(CommitteeAddresses.begin(), CommitteeAddresses.end(), TestStarter);
}

base::Status validateConfig(const Config& cfg) {
  const std::string_view id = cfg.ChainID;
  if (id.starts_with(kOpenLaunchPrefix) && cfg.LaunchOperator().empty()) {
    return base::Fail(ErrLaunchOperator);
  }
  if (isPairNetwork(id) || isOpenNetwork(id)) {
    const size_t seats = isPairNetwork(id) ? 2 : 3;
    if (cfg.EconomyVersion != 3 || cfg.CommitteeAddresses.size() != seats) {
      return base::Fail(ErrRotatingGenesis);
    }
  }
  const bool ok =
      cfg.EconomyVersion <= 3 &&
      (cfg.EconomyVersion != 3 || (id.starts_with("ekv-lab-public-v2-") &&
                                   cfg.GenesisTime % 3'600 == 0 && cfg.TestStarter.empty())) &&
      validChainID(id) && static_cast<uint64_t>(cfg.GenesisTime) <= kMaxGenesisTime &&
      static_cast<uint64_t>(cfg.GenesisTime) % cfg.SlotSeconds() == 0 && validValidators(cfg);
  if (!ok) return base::Fail(ErrDevnetGenesis);
  return base::Ok();
}

base::Bytes genesisBytes(const Config& cfg) {
  const std::string_view id = cfg.ChainID;
  Canonical c = newCanonical();
  c.str("EKV/v6/genesis/devnet");
  c.str(id);
  c.u64(static_cast<uint64_t>(cfg.GenesisTime));
  c.blob(cfg.ValidatorPublicKey);
  if (!cfg.TestStarter.empty()) {
    c.str("public-test/one-host-until-second-grant/v1");
    c.str(cfg.TestStarter);
  }
  if (!cfg.CommitteeAddresses.empty()) {
    const std::string op = cfg.LaunchOperator();
    if (isPairNetwork(id)) {
      c.str("EKV/community/pair/strict-majority/v1");
      for (uint64_t v : {2ULL, 1'024ULL, 60ULL, 360ULL, 60ULL, 10'000'000'000ULL,
                         1'000'000'000'000ULL, 30ULL, 100ULL, 86'400ULL}) {
        c.u64(v);
      }
      if (!op.empty()) {
        c.str("EKV/community-pair-v1/drand-disk-rfc3161/initial-and-quiet-hours/v1");
        c.str(op);
      }
    } else if (isOpenNetwork(id)) {
      c.str("EKV/community-open/approval-quorum/rotation-and-penalty/v1");
      for (uint64_t v : {1'048'576ULL, 60ULL, 360ULL, 60ULL, 4ULL}) c.u64(v);
      if (!op.empty()) {
        c.str("EKV/community-open/s1/drand-disk-rfc3161/closed-hours/v1");
        c.str(op);
      }
    } else {
      c.str("crash-committee-address-ballots/v2");
    }
    c.u64(cfg.CommitteeAddresses.size());
    for (const auto& a : cfg.CommitteeAddresses) c.str(a);
  }
  if (!cfg.Committee.empty()) {
    c.str("crash-committee-key-ballots/v2");
    c.u64(cfg.Committee.size());
    for (const auto& k : cfg.Committee) c.blob(k);
  }
  for (uint64_t v : {policy::kSupplyCap, uint64_t{0}, policy::kWelcomeLimit, uint64_t{100'000'000},
                     policy::kTotalEmission}) {
    c.u64(v);
  }
  c.str("EKV");
  for (uint64_t v : {6ULL, 87'600ULL, 1'314'000ULL, 3'650ULL, 10ULL, 100'000'000ULL}) c.u64(v);
  switch (cfg.EconomyVersion) {
    case 2:
    case 3:
      c.str("storage/30-days-or-until-deleted/v2");
      if (cfg.EconomyVersion == 3) {
        c.str("rewards/confirmed-slot-shares/utc-hour-close/v1");
        c.u64(360);
      }
      c.u64(50'000'000);
      c.u64(10);
      break;
    case 1:
      c.str("storage-until-deleted/hourly-proof-issuance/v1");
      c.u64(500'000'000);
      c.u64(cfg.SlotSeconds());
      c.u64(360);
      break;
    default:
      // Also versions above 3, which validateConfig refuses.
      c.str("storage-price/30-days;parcel-burn;host-weighted-governance/v1");
      c.u64(50'000'000);
      break;
  }
  c.u64(1'000'000'000'000ULL);
  for (uint64_t v : governanceValues(cfg)) c.u64(v);
  for (uint64_t v :
       {2'000ULL, 10'000ULL, 100ULL, 67'000'000ULL, 3'000'000'000ULL, 10ULL, 4ULL, 50'000'000ULL}) {
    c.u64(v);
  }
  c.str("funded-lease-admission/v1");
  c.u64(cfg.EconomyVersion == 1 ? kUntilDeleted : policy::MonthlyLeaseSlots(id));
  if (policy::IsLab(id)) {
    c.str(cfg.EconomyVersion == 1 || policy::HasActivationBonus(id)
              ? "public-test/wallet-activation/v1"
              : "isolated-fast-lab/faucet/v2");
    c.u64(cfg.TerminalSlots());
    c.u64(cfg.SlotSeconds());
    c.u64(cfg.WelcomeGrant());
    c.u64(policy::kWelcomeLimit);
  }
  return std::move(c).take();
}

std::string GenesisID(const Config& cfg) {
  return encoding::HexEncode(crypto::Sha256(genesisBytes(cfg)));
}

}  // namespace ekv::ledger
