// Makes the road's pair chain: the two founders' wallets from fixed phrases,
// their plan for a genesis hour, their meeting points as signed contacts, and
// the network profile the manifest verifies to. Writes the manifest and the
// profile into the folder given and prints one line per founder.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/kits/kits.hpp"
#include "community/testing.hpp"
#include "localfs/localfs.hpp"
#include "platform/json/json.hpp"
#include "road.hpp"
#include "wallet/wallet.hpp"

using namespace ekv;

namespace {

int fail(const std::string& what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <genesis unix time> <folder>\n", argv[0]);
    return 2;
  }
  // The chain starts on the hour, as every pair chain must.
  const int64_t now = std::atoll(argv[1]);
  const int64_t hour = now - now % 3600;
  const std::string folder = argv[2];

  std::vector<wallet::Wallet> founders;
  for (std::string_view phrase : road::kFounderPhrases) {
    auto w = wallet::Wallet::FromMnemonic(phrase, "");
    if (!w) return fail("founder wallet", w.error());
    founders.push_back(std::move(*w));
  }
  std::vector<community::Identity> ids;
  for (const wallet::Wallet& w : founders) {
    const crypto::Ed25519PublicKey pub = w.PublicKey();
    const auto proof = w.Sign(community::identityMessage(pub));
    ids.push_back({base::Bytes(pub.begin(), pub.end()), base::Bytes(proof.begin(), proof.end())});
  }
  auto plan = community::planForOperator(ids, hour, founders[0].Address());
  if (!plan) return fail("plan", plan.error());

  community::manifest m{*plan, {}};
  for (const community::Identity& id : m.plan.Operators) {
    const wallet::Wallet& w = founders[0].Address() == id.Address() ? founders[0] : founders[1];
    auto point = app::MeshSeedFor(&w, m.plan.Ledger);
    if (!point) return fail("meeting point", point.error());
    community::Contact c{m.plan.GenesisID, w.Address(), {point->first, point->second}, {}};
    auto payload = c.payload();
    if (!payload) return fail("contact", payload.error());
    const auto sig = w.Sign(*payload);
    c.Signature.assign(sig.begin(), sig.end());
    m.Contacts.push_back(std::move(c));
  }
  auto manifest = json::Encode(m);
  if (!manifest) return fail("manifest", manifest.error());
  auto profile = community::VerifyProfile(base::AsBytes(*manifest));
  if (!profile) return fail("the manifest does not verify", profile.error());

  for (auto [name, text] : {std::pair<const char*, const std::string*>{"manifest.json", &*manifest},
                            {"profile.json", &*profile}}) {
    base::Status st = localfs::AtomicWrite(localfs::Path(folder) / name, base::AsBytes(*text));
    if (!st) return fail(name, st.error());
  }
  for (size_t i = 0; i < founders.size(); ++i) {
    std::printf("founder %zu %s\n", i + 1, founders[i].Address().c_str());
    std::printf("phrase %zu %s\n", i + 1, std::string(road::kFounderPhrases[i]).c_str());
  }
  std::printf("chain %s\ngenesis %s\ntime %lld\n", m.plan.Ledger.ChainID.c_str(),
              m.plan.GenesisID.c_str(), static_cast<long long>(hour));
  return 0;
}
