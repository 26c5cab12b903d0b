/*
 * Turns a signed manifest into a shared network profile, recomputing the plan on the way.
 * VerifyProfile runs decode for size and canonical form, then manifest::verify, which has
 * Plan::Validate rebuild the plan and then checks each contact against its operator; only after
 * that does it fill in the profile. FounderPlan and planForOperator build the one-operator and
 * two-operator plans from identities and the hour, and Validate calls the same two, so a change in
 * either alters which manifests are accepted. FounderGenesis leads from a verified pair back to
 * its launch operator's founder plan.
 */
#include "community/community.hpp"

#include <algorithm>

#include "community/internal.hpp"
#include "ledger/ledger.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "sharedprofile/sharedprofile.hpp"
#include "wallet/wallet.hpp"

namespace ekv::community {

namespace {

constexpr std::string_view kFamily = "ekv-lab-public-v2-";
constexpr std::string_view kLockPrefix = "KESTROWIN_GENESIS_V1[";

void append(base::Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}
void append(base::Bytes& out, base::ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// 7200 passes; 7201, 0 and -3600 do not. The sign test is needed because -3600 % 3600 is 0 as
// well.
bool wholeHour(int64_t t) { return t > 0 && t % 3'600 == 0; }

// The length is tested first, so the signature check is reached only with a 32-byte key.
bool verifiedIdentity(base::ByteView key, base::ByteView proof) {
  return key.size() == 32 && crypto::Ed25519Verify(key, identityMessage(key), proof);
}

// "EKV/community/pair/v1/<kind>", zero, the hour in decimal, zero: the start
// of both derivations.
base::Bytes derivationHead(std::string_view kind, int64_t genesis_time) {
  // The kind keeps founder and roster hashes apart, and the zero bytes mark where each
  // variable-length field ends.
  base::Bytes b;
  append(b, "EKV/community/pair/v1/");
  append(b, kind);
  b.push_back(0);
  append(b, std::to_string(genesis_time));
  b.push_back(0);
  return b;
}

base::Result<std::string> planJSON(const Plan& p) { return json::Encode(p); }

}  // namespace

base::Bytes identityMessage(base::ByteView key) {
  base::Bytes m;
  append(m, kIdentityTag);
  m.push_back(0);
  append(m, key);
  return m;
}

std::string Identity::Address() const { return wallet::AddressFromPublicKey(PublicKey); }

// Works on a copy with the signature cleared, so signer and verifier get the same bytes whether or
// not the signature is already filled in.
base::Result<base::Bytes> Contact::payload() const {
  Contact unsigned_copy = *this;
  unsigned_copy.Signature.clear();
  base::Bytes m;
  append(m, kContactTag);
  m.push_back(0);
  append(m, EKV_TRY(json::Encode(unsigned_copy)));
  return m;
}

base::Result<Plan> FounderPlan(base::ByteView founder_key, base::ByteView proof,
                               int64_t genesis_time) {
  if (!wholeHour(genesis_time) || !verifiedIdentity(founder_key, proof)) {
    return base::Fail(ErrFounderIdentity);
  }
  base::Bytes pre = derivationHead("founder", genesis_time);
  append(pre, encoding::HexEncode(founder_key));
  const crypto::Hash256 provisional = crypto::Sha256(pre);
  const std::string founder = wallet::AddressFromPublicKey(founder_key);
  const std::string stand_in = wallet::AddressFromPublicKey(provisional);
  if (stand_in == founder) return base::Fail(ErrAmbiguous);

  ledger::Config cfg;
  cfg.EconomyVersion = 3;
  cfg.CommitteeAddresses = {founder, stand_in};
  std::sort(cfg.CommitteeAddresses.begin(), cfg.CommitteeAddresses.end());
  // The seat is the founder's place in the sorted pair. It goes into the chain ID as f0 or f1,
  // followed by 24 hex digits from the first 12 hash bytes.
  const int seat = cfg.CommitteeAddresses[0] == founder ? 0 : 1;
  cfg.ChainID = base::Sprintf("%scommunity-pair-v1-f%d-%s", std::string(kFamily).c_str(), seat,
                              encoding::HexEncode(base::ByteView(provisional.data(), 12)).c_str());
  cfg.GenesisTime = genesis_time;
  // Asks the ledger's own rules whether they read this config as a founder stage led by this key,
  // so a chain ID form the ledger understands differently is refused here.
  if (!cfg.FounderOnly() || cfg.LaunchOperator() != founder) return base::Fail(ErrFounderPolicy);
  EKV_CHECK(ledger::Ledger::New(cfg));

  Plan plan;
  plan.GenesisID = ledger::GenesisID(cfg);
  plan.Ledger = std::move(cfg);
  plan.Operators = {Identity{base::Bytes(founder_key.begin(), founder_key.end()),
                             base::Bytes(proof.begin(), proof.end())}};
  return plan;
}

base::Result<Plan> planForOperator(const std::vector<Identity>& identities, int64_t genesis_time,
                                   std::string_view operator_address) {
  if (identities.size() != 2 || !wholeHour(genesis_time)) return base::Fail(ErrPairHour);
  std::vector<Identity> sorted = identities;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Identity& a, const Identity& b) { return a.Address() < b.Address(); });

  base::Bytes pre = derivationHead("roster", genesis_time);
  append(pre, operator_address);
  pre.push_back(0);
  // The keys need no separator: the loop below refuses any that is not 32 bytes long before the
  // hash is used.
  for (const Identity& id : sorted) append(pre, id.PublicKey);
  const crypto::Hash256 roster = crypto::Sha256(pre);

  ledger::Config cfg;
  int seat = -1;
  for (const Identity& id : sorted) {
    const std::string address = id.Address();
    // Sorting puts equal addresses side by side, so comparing with the last one added is enough to
    // find a duplicate.
    if (!verifiedIdentity(id.PublicKey, id.Proof) ||
        (!cfg.CommitteeAddresses.empty() && cfg.CommitteeAddresses.back() == address)) {
      return base::Fail(ErrIdentity);
    }
    if (address == operator_address) seat = static_cast<int>(cfg.CommitteeAddresses.size());
    cfg.CommitteeAddresses.push_back(address);
  }
  if (seat < 0) return base::Fail(ErrNotOperator);

  cfg.EconomyVersion = 3;
  cfg.ChainID = base::Sprintf("%scommunity-pair-v1-s%d-%s", std::string(kFamily).c_str(), seat,
                              encoding::HexEncode(base::ByteView(roster.data(), 12)).c_str());
  cfg.GenesisTime = genesis_time;
  if (cfg.LaunchOperator() != operator_address) return base::Fail(ErrLaunchPolicy);
  EKV_CHECK(ledger::Ledger::New(cfg));

  Plan plan;
  plan.GenesisID = ledger::GenesisID(cfg);
  plan.Ledger = std::move(cfg);
  plan.Operators = std::move(sorted);
  return plan;
}

base::Status Plan::Validate() const {
  Plan expected;
  if (Ledger.FounderOnly()) {
    if (Operators.size() != 1) return base::Fail(ErrFounderOne);
    expected = EKV_TRY(FounderPlan(Operators[0].PublicKey, Operators[0].Proof, Ledger.GenesisTime));
  } else {
    // The launch operator is read from the plan under test and hashed into the rebuilt chain ID.
    // Flipping only the seat digit therefore names the other operator, gives a different hash and
    // fails the comparison below.
    expected = EKV_TRY(planForOperator(Operators, Ledger.GenesisTime, Ledger.LaunchOperator()));
  }
  if (EKV_TRY(planJSON(expected)) != EKV_TRY(planJSON(*this)) || !Ledger.TestStarter.empty() ||
      Ledger.EconomyVersion != 3 || Ledger.Quorum() != 2) {
    return base::Fail(ErrPlanMismatch);
  }
  return base::Ok();
}

base::Result<manifest> decode(base::ByteView document) {
  if (document.empty() || document.size() > kMaxDocumentBytes) return base::Fail(ErrDocument);
  auto m = json::Decode<manifest>(document);
  if (!m) return base::Fail(ErrDocument);
  // Indentation is free; every other difference from the canonical form is not.
  auto compact = json::Compact(base::AsText(document));
  // Unknown or repeated keys, another key order and escaped letters are lost in decoding, so they
  // show up as a difference between the two texts.
  auto canonical = json::Encode(*m);
  if (!compact || !canonical || *compact != *canonical) return base::Fail(ErrNoncanonical);
  return std::move(*m);
}

base::Result<std::vector<sharedprofile::Seed>> manifest::verify() const {
  EKV_CHECK(plan.Validate());
  // The loop indexes both lists together, so the counts must agree first. Contacts have to follow
  // the operators' address order.
  if (Contacts.size() != plan.Operators.size()) return base::Fail(ErrContactCount);
  std::vector<sharedprofile::Seed> seeds;
  for (size_t i = 0; i < Contacts.size(); ++i) {
    const Contact& c = Contacts[i];
    const Identity& op = plan.Operators[i];
    auto signed_bytes = c.payload();
    if (!signed_bytes || c.Address != op.Address() || c.GenesisID != plan.GenesisID ||
        !crypto::Ed25519Verify(op.PublicKey, *signed_bytes, c.Signature)) {
      return base::Fail(ErrContact);
    }
    seeds.push_back(c.Seed);
  }
  EKV_CHECK(sharedprofile::ValidateSeeds(seeds));
  return seeds;
}

base::Result<std::string> encode(const sharedprofile::Network& n) {
  std::string out = EKV_TRY(sharedprofile::Encode(n));
  out.push_back('\n');
  return out;
}

base::Result<std::string> VerifyProfile(base::ByteView document) {
  const manifest m = EKV_TRY(decode(document));
  sharedprofile::Network n;
  n.OnionSeeds = EKV_TRY(m.verify());
  n.Transport = sharedprofile::kTorMesh;
  n.GenesisID = m.plan.GenesisID;
  n.Version = 6;
  n.Ledger.EconomyVersion = m.plan.Ledger.EconomyVersion;
  n.Ledger.ChainID = m.plan.Ledger.ChainID;
  n.Ledger.GenesisTime = m.plan.Ledger.GenesisTime;
  n.Ledger.CommitteeAddresses = m.plan.Ledger.CommitteeAddresses;
  std::string profile = EKV_TRY(encode(n));
  sharedprofile::Network check;
  // Reads the finished text back, so a profile that the parser would refuse is never returned.
  EKV_CHECK(sharedprofile::Parse(base::AsBytes(profile), check));
  return profile;
}

base::Status VerifyPin(std::string_view lock, std::string_view genesis_id) {
  auto raw = encoding::HexDecode(genesis_id);
  // Encoding again and comparing refuses upper-case digits, which decode to the same 32 bytes but
  // are not the same text.
  if (!raw || raw->size() != 32 || encoding::HexEncode(*raw) != genesis_id ||
      lock != std::string(kLockPrefix).append(genesis_id).append("]")) {
    return base::Fail(ErrPin);
  }
  return base::Ok();
}

base::Result<std::string> FounderGenesis(base::ByteView document) {
  const manifest m = EKV_TRY(decode(document));
  EKV_CHECK(m.verify());
  if (m.plan.Ledger.FounderOnly()) return base::Fail(ErrNeedPair);
  const std::string launch = m.plan.Ledger.LaunchOperator();
  for (const Identity& op : m.plan.Operators) {
    if (op.Address() == launch) {
      // Needs only the launch operator's identity and the pair's hour, so the other operator has
      // no effect on the result.
      return EKV_TRY(FounderPlan(op.PublicKey, op.Proof, m.plan.Ledger.GenesisTime)).GenesisID;
    }
  }
  return base::Fail(ErrNoLaunchOperator);
}

}  // namespace ekv::community
