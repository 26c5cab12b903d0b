// Engines over a fake ledger for the package's own tests, with their state
// behind the fault seam.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "proof/proof.hpp"
#include "rewards/engine.hpp"
#include "rewards/testing.hpp"

namespace ekv::rewards::testing {

using localfs::testing::FaultFs;
using localfs::testing::TempDir;

inline std::string Id(uint64_t n) {
  return base::Sprintf("%064llx", static_cast<unsigned long long>(n));
}

inline std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A holder's record of a piece, as repair and spread histories keep it.
inline Assignment Held(int piece, int peer) { return {Hex64(piece), "", 0, Peer(peer), "", {}}; }

// An engine over a fake ledger at slot 5 (or 100 on lab chains), state in a
// temporary folder behind the fault seam.
struct Env {
  explicit Env(ledger::Config cfg, char signer = 'a')
      : led(std::move(cfg)), signer(signer), fs(std::make_shared<FaultFs>()) {
    clock = led.cfg.GenesisTime + int64_t(slotSeconds(led.cfg)) * Slot() + 1;
    for (char w : {'a', 'b', 'c', 'd'}) led.balances[W(w).Address()] = 1'000'000;
  }
  uint64_t Slot() const { return led.cfg.ChainID.starts_with("ekv-lab-") ? 100 : 5; }
  Config EngineConfig() {
    Config c;
    c.ledger = &led;
    c.signer = &W(signer);
    c.verifier = &ver;
    c.state_path = path;
    c.now = [this] { return clock; };
    c.fs = fs;
    return c;
  }
  std::unique_ptr<Engine> Open() {
    auto e = Engine::New(EngineConfig());
    EXPECT_TRUE(e) << e.error().Message();
    return e ? std::move(*e) : nullptr;
  }
  base::Bytes FileBytes() {
    std::ifstream in(path, std::ios::binary);
    return base::Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void WriteState(const Persisted& p, char seed_of = 'a') {
    const std::string text = json::Encode(p).value();
    auto sealed = localfs::Seal(W(seed_of).Seed().view(), base::AsBytes(text), kStatePurpose);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(localfs::AtomicWrite(path, *sealed));
  }

  FakeLedger led;
  NullVerifier ver;
  char signer;
  TempDir dir{"ekv-rewards"};
  std::string path = dir.Path(std::string(kStateFileName));
  std::shared_ptr<FaultFs> fs;
  int64_t clock = 0;
};

// The owner's signed lease of pieces (100 and 50 bytes) on hosts 1 and 2.
// Committees name a lease by its content, so the pieces follow the ID there.
inline Lease TwoPieceLease(const ledger::Config& cfg, char owner, uint64_t start,
                           const std::string& id = Id(1)) {
  Lease l = PlainLease(cfg, start);
  l.ID = id;
  l.LogicalBytes = 118;
  const int p = id == Id(1) ? 1 : 10 + int(id.back() - '0');
  l.Assignments = {Copy(p, 100, 1), Copy(p + 20, 50, 2)};
  if (id == Id(1)) l.Assignments[1] = Copy(2, 50, 2);
  EXPECT_TRUE(l.Sign(cfg, &W(owner)));
  return l;
}

inline ledger::Transaction PaymentFor(const ledger::Config& cfg, const Lease& l, char owner,
                                      uint64_t nonce = 1, ledger::Amount amount = 0) {
  if (amount == 0) amount = l.LogicalBytes * 10;
  auto t = cfg.StorageChoice()
               ? ledger::newStoragePayment(&W(owner), amount, nonce, l.ID, l.Weights(),
                                           l.LogicalBytes, cfg, l.UntilDeleted ? 2 : 1)
               : ledger::NewStoragePayment(&W(owner), amount, nonce, l.ID, l.Weights(), cfg);
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : ledger::Transaction{};
}

// Registers l with the payer's first payment; the fake ledger then counts
// that nonce and names the payer.
inline void RegisterPaid(Env& env, Engine& e, const Lease& l, char payer) {
  EXPECT_TRUE(e.Register(l, PaymentFor(env.led.cfg, l, payer)));
  env.led.nonces[W(payer).Address()] = 1;
  env.led.paid_by.insert({l.ID, W(payer).Address()});
}

// Edits the engine's first lease entry in place.
inline void ChangeFirstLease(Engine& e, const std::function<void(LeaseEntry&)>& f) {
  Persisted s = EngineAccess::State(e);
  f(s.Leases.at(0));
  EngineAccess::SetState(e, s);
}

// A committee profile of a lab chain.
inline ledger::Config LabCommittee(uint8_t economy = 3) {
  ledger::Config c = ledger::testing::Keys();
  c.ChainID = "ekv-lab-public-v2-rounds";
  c.GenesisTime = 1'699'999'200;
  c.EconomyVersion = economy;
  return c;
}

// Bytes that stand for a piece's content.
inline base::Bytes DataOf(const std::string& hash, uint32_t size) {
  base::Bytes d(size);
  for (uint32_t i = 0; i < size; ++i) d[i] = uint8_t(hash[i % hash.size()] + i * 7);
  return d;
}

// A copy whose root commits to DataOf(its hash, size).
inline Assignment Stored(int piece, uint32_t size, int host) {
  Assignment a = Copy(piece, size, host);
  a.Root = proof::MerkleRoot(DataOf(a.Hash, size));
  return a;
}

// Runs t alone on a loop of its own.
template <class T>
T RunTask(base::Task<T> t) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(t), asio::use_future);
  io.run();
  return f.get();
}

template <class T>
base::Status Outcome(const base::Result<T>& r) {
  if (r) return base::Ok();
  return base::Fail(r.error());
}

template <class T>
void ExpectFails(const base::Result<T>& s, const base::Sentinel& want) {
  ASSERT_FALSE(s) << "accepted; wanted " << want.Text();
  EXPECT_TRUE(s.error().Is(want)) << s.error().Message();
}

}  // namespace ekv::rewards::testing
