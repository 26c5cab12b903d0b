/*
 * Seeds a development network with one encrypted file and a signed lease over its pieces.
 * BootstrapDevnet takes the operation lock and the node's components; bootstrapWith then checks
 * that this node is the configured authority and looks for a record left by an earlier run.
 * Seeding makes a record when there is none, and finishBootstrap registers its lease and saves the
 * flag. Since the record is stored before the lease is registered, a later failure can be retried
 * without a second upload. The service's mu_ is held for short reads and writes, not across a
 * co_await.
 */
#include "app/solo/bootstrap.hpp"

#include <ctime>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/service/service.hpp"
#include "chainnet/service/service.hpp"
#include "filecrypto/filecrypto.hpp"
#include "ledger/genesis.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "proof/proof.hpp"
#include "rewards/engine.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

namespace {

// Shares ownership of the components, so they outlive a service that lets go of its own pointers
// during a call. engine_ may be null: HasEngine has to be asked before RegisterTrustedBootstrap,
// which uses it unchecked.
class RunningBootstrap final : public BootstrapNode {
 public:
  RunningBootstrap(std::shared_ptr<p2p::Node> node, std::shared_ptr<chainnet::Service> rpc,
                   std::shared_ptr<rewards::Engine> engine)
      : node_(std::move(node)), rpc_(std::move(rpc)), engine_(std::move(engine)) {}

  bool HasEngine() override { return engine_ != nullptr; }
  std::string PeerID() override { return node_->ID(); }
  base::Task<p2p::Replicated> Replicate(base::Context ctx, base::ByteView data,
                                        int copies) override {
    return node_->Replicate(std::move(ctx), data, copies);
  }
  base::Task<base::Result<chainnet::Identity>> GetIdentity(base::Context ctx,
                                                           std::string peer) override {
    chainnet::CallContext call(std::move(ctx));
    return rpc_->GetIdentity(std::move(call), std::move(peer));
  }
  base::Status RegisterTrustedBootstrap(const rewards::Lease& lease) override {
    return engine_->RegisterTrustedBootstrap(lease);
  }

 private:
  const std::shared_ptr<p2p::Node> node_;
  const std::shared_ptr<chainnet::Service> rpc_;
  const std::shared_ptr<rewards::Engine> engine_;
};

std::string utcSecond(base::TimePoint t) {
  const std::time_t unix = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&unix, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The epoch comes out as
  // 1970-01-01T00:00:00Z, 20 characters, and fractions of a second are not shown.
  return base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// The encryption's pieces, kept in manifest order until they are placed.
struct Encrypted {
  filecrypto::Manifest manifest;
  std::vector<base::Bytes> pieces;
  base::Bytes sealed;
};

base::Result<Encrypted> encryptBootstrap(const wallet::Wallet& w) {
  crypto::SecretBytes data(kBootstrapBytes);
  EKV_CHECK(crypto::RandomBytes(data.span()));
  const crypto::SecretBytes seed = w.Seed();
  Encrypted out;
  size_t read = 0;
  // Hands out the random bytes in order; read carries the position between calls. Once it reaches
  // data.size(), each further call returns 0.
  filecrypto::Source source = [&data, &read](base::MutableByteView buf) -> base::Result<size_t> {
    const size_t n = std::min(buf.size(), data.size() - read);
    std::copy_n(data.data() + read, n, buf.data());
    read += n;
    return n;
  };
  // The shard name is dropped because position is enough: run() pairs pieces[i] with
  // manifest.Shards[i], so the order of arrival must be kept.
  filecrypto::Sink sink = [&out](const std::string&, base::Bytes piece) {
    out.pieces.push_back(std::move(piece));
    return base::Ok();
  };
  out.manifest = EKV_TRY(filecrypto::Encrypt(seed.view(), kBootstrapFileName, source, sink));
  out.sealed = EKV_TRY(filecrypto::SealManifest(seed.view(), out.manifest));
  return out;
}

// One run of a fresh bootstrap; its steps are member coroutines.
struct Seeding {
  // The service and the node are held by reference and must outlive the run; bootstrapWith awaits
  // it in its own frame.
  Service& s;
  BootstrapNode& node;
  base::Context ctx;
  std::shared_ptr<const wallet::Wallet> wallet;
  ledger::Config cfg;
  std::string lease_id;

  base::Task<base::Result<FileRecord>> run() {
    const std::shared_ptr<const wallet::Wallet> w = wallet;
    // Captures a shared pointer by value, so the job on the pool keeps the wallet alive by itself.
    auto encrypt = [w] { return encryptBootstrap(*w); };
    auto encrypt_job = base::RunOn(base::BlockingPool(), encrypt);
    base::Result<Encrypted> encrypted = co_await std::move(encrypt_job);
    if (!encrypted) co_return base::Fail(encrypted.error());

    FileRecord r;
    r.Bootstrap = true;
    r.ID = encrypted->manifest.ID;
    r.Name = encrypted->manifest.Name;
    r.Size = encrypted->manifest.Size;
    r.Price = std::string(kZeroPrice);
    r.Status = std::string(kStatusBootstrap);
    r.Created = utcSecond(s.clock().Now());
    // The sealed form goes into the record; the open manifest is still needed below for the shard
    // hashes.
    r.Manifest = std::move(encrypted->sealed);
    // Pieces are placed one after another, and the first failure returns before storeRecord, so a
    // partly placed file leaves no record.
    for (size_t i = 0; i < encrypted->pieces.size(); ++i) {
      const base::Bytes& piece = encrypted->pieces[i];
      const filecrypto::Shard& shard = encrypted->manifest.Shards[i];
      // Replicate needs the bytes until it returns. They belong to encrypted, which lives in this
      // coroutine's frame across the co_await.
      auto placed_job = node.Replicate(ctx, piece, kBootstrapCopies);
      p2p::Replicated placed = co_await std::move(placed_job);
      if (!placed.Err) co_return base::Fail(placed.Err.error());
      r.Placements.push_back({shard.Hash, kBootstrapCopies, placed.Holders});
      // Computed once per piece, since its holders all store the same bytes.
      const std::string root = proof::MerkleRoot(piece);
      for (const p2p::Replica& holder : placed.Holders) {
        auto identity_job = node.GetIdentity(ctx, holder.PeerID);
        base::Result<chainnet::Identity> identity = co_await std::move(identity_job);
        if (!identity) co_return base::Fail(identity.error());
        // One assignment for each pair of piece and holder: two pieces on three peers would give
        // six. The address comes from the public key the peer's identity reports.
        r.Lease.Assignments.push_back(
            {shard.Hash, root, static_cast<uint32_t>(piece.size()), holder.PeerID,
             wallet::AddressFromPublicKey(identity->PublicKey), holder.Addresses});
      }
    }
    r.Lease.ID = lease_id;
    r.Lease.ChainID = cfg.ChainID;
    r.Lease.LogicalBytes = static_cast<uint64_t>(encrypted->manifest.Size);
    // The start slot is read after the uploads, so the time they took does not shorten the lease.
    r.Lease.StartSlot = s.currentSlot(s.clock().Now());
    r.Lease.EndSlot = cfg.LeaseEndSlot(r.Lease.StartSlot);
    // Signing follows the last change to the lease, and storing follows signing, so the record
    // kept on disk already carries a signed lease.
    EKV_CO_CHECK(r.Lease.Sign(cfg, wallet.get()));
    EKV_CO_CHECK(storeRecord(s, r));
    co_return r;
  }
};

}  // namespace

std::shared_ptr<BootstrapNode> nodeBootstrap(Service& s) {
  std::lock_guard lk(s.mu_);
  // The engine is not required here: without one the result is still non-null, and bootstrapWith
  // refuses through HasEngine.
  if (!s.node_ || !s.rpc_) return nullptr;
  return std::make_shared<RunningBootstrap>(s.node_, s.rpc_, s.engine_);
}

// The SHA-256 of the prefix and the genesis ID, as 64 hex digits. Nothing random enters, which is
// how a later call recognises the record of an earlier one.
std::string bootstrapLeaseID(std::string_view genesis_id) {
  std::string text(kBootstrapLeasePrefix);
  text.append(genesis_id);
  return encoding::HexEncode(crypto::Sha256(base::AsBytes(text)));
}

base::Task<base::Result<std::string>> BootstrapDevnet(Service& s, base::Context ctx) {
  base::Status taken = co_await s.lockOpExclusive(ctx);
  if (!taken) co_return base::Fail(taken.error());
  Held op(s.op_, Held::kExclusive);
  // Checked once the lock is held, because the node may have stopped while this call waited for
  // it.
  EKV_CO_CHECK(s.assertRunning());
  std::shared_ptr<BootstrapNode> node = nodeBootstrap(s);
  if (!node) co_return base::Fail(ErrNotRunning);
  // Awaited here rather than passed on as a task, because op and node are locals that must last
  // until the work ends.
  co_return co_await bootstrapWith(s, ctx, *node);
}

base::Task<base::Result<std::string>> bootstrapWith(Service& s, base::Context ctx,
                                                    BootstrapNode& node) {
  std::string authority;
  std::string genesis_id;
  bool seeded = false;
  {
    std::lock_guard lk(s.mu_);
    authority = s.cfg_.network.authority_peer_id;
    genesis_id = s.cfg_.network.genesis_id;
    seeded = s.cfg_.bootstrap_seeded;
  }
  // An empty authority is refused on its own, so that an empty peer ID could not match it.
  if (!node.HasEngine() || authority.empty() || node.PeerID() != authority) {
    co_return base::Fail(ErrNotDevnetValidator);
  }
  if (seeded) co_return base::Fail(ErrBootstrapSeeded);

  const std::string lease_id = bootstrapLeaseID(genesis_id);
  std::optional<FileRecord> stored;
  // The timeout covers the whole seeding, from encryption to the last identity, and not each
  // upload. The wallet and ledger settings are filled in below, under the lock.
  Seeding seeding{s, node, ctx.WithTimeout(kBootstrapTimeout), nullptr, {}, lease_id};
  {
    std::lock_guard lk(s.mu_);
    for (const auto& [id, record] : filesLocked(s)) {
      // Finds the record of a run that stored its file but did not finish. Comparing the lease ID
      // keeps out a bootstrap made for another genesis.
      if (record.Bootstrap && record.Lease.ID == lease_id) stored = record;
    }
    seeding.wallet = s.wallet_;
    seeding.cfg = s.cfg_.network.ledger;
  }
  if (!stored) {
    // The wallet matters only when a record must be made; a stored one is already signed.
    if (!seeding.wallet) co_return base::Fail(ErrNotRunning);
    auto made_job = seeding.run();
    base::Result<FileRecord> made = co_await std::move(made_job);
    if (!made) co_return base::Fail(made.error());
    stored = std::move(*made);
  }
  co_return finishBootstrap(s, node, *stored);
}

base::Result<std::string> finishBootstrap(Service& s, BootstrapNode& node,
                                          const FileRecord& record) {
  // Registration comes before the flag, so if it fails the flag stays clear and the next call
  // tries again with the stored record.
  EKV_CHECK(node.RegisterTrustedBootstrap(record.Lease));
  {
    std::lock_guard lk(s.mu_);
    s.cfg_.bootstrap_seeded = true;
  }
  if (base::Status saved = s.saveConfig(); !saved) {
    std::lock_guard lk(s.mu_);
    // Taken back so that memory agrees with the failed save. Left set, it would make the next call
    // fail with ErrBootstrapSeeded instead of retrying.
    s.cfg_.bootstrap_seeded = false;
    return base::Fail(saved.error());
  }
  s.log(kBootstrapLine);
  return std::string(kBootstrapAnswer);
}

}  // namespace ekv::app
