// Test support: stored-file records that pass every check of the catalog,
// made from a real encryption of a few bytes and a lease signed by the
// owner. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "app/catalog/catalog.hpp"
#include "filecrypto/filecrypto.hpp"
#include "ledger/genesis.hpp"
#include "rewards/testing.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app::testing {

struct RecordShape {
  std::string name = "notes.txt";
  std::string content = "catalog test content";
  int pieces = 0;  // 0: the plain layout; else a puzzle of that many pieces
  int first_host = 1;
};

// The record of a confirmed upload, or an empty one after a failure (with
// the failure reported).
inline FileRecord MakeRecord(const wallet::Wallet& owner, const ledger::Config& cfg,
                             const RecordShape& shape = {}) {
  const crypto::SecretBytes seed = owner.Seed();
  size_t read = 0;
  filecrypto::Source source = [&](base::MutableByteView out) -> base::Result<size_t> {
    const size_t n = std::min(out.size(), shape.content.size() - read);
    std::copy_n(shape.content.data() + read, n, out.data());
    read += n;
    return n;
  };
  filecrypto::Sink sink = [](const std::string&, base::Bytes) { return base::Ok(); };
  base::Result<filecrypto::Manifest> m =
      shape.pieces == 0 ? filecrypto::Encrypt(seed.view(), shape.name, source, sink)
                        : filecrypto::EncryptPuzzle(seed.view(), shape.name, source,
                                                    static_cast<int64_t>(shape.content.size()),
                                                    shape.pieces, sink);
  if (!m) {
    ADD_FAILURE() << m.error().Message();
    return {};
  }
  base::Result<base::Bytes> sealed = filecrypto::SealManifest(seed.view(), *m);
  if (!sealed) {
    ADD_FAILURE() << sealed.error().Message();
    return {};
  }
  FileRecord r;
  r.ID = m->ID;
  r.Name = m->Name;
  r.Size = m->Size;
  r.Price = "1.25000000";
  r.Created = "2026-12-19T14:00:00Z";
  r.Status = std::string(kStatusRegistered);
  r.Manifest = std::move(*sealed);
  r.Puzzle = shape.pieces != 0;
  r.Lease = rewards::testing::PlainLease(cfg);
  // The file's own 32 random digits twice: two records never share a lease ID.
  r.Lease.ID = m->ID + m->ID;
  r.Lease.LogicalBytes = static_cast<uint64_t>(m->Size);
  r.Lease.Assignments.clear();
  for (size_t i = 0; i < m->Shards.size(); ++i) {
    const filecrypto::Shard& piece = m->Shards[i];
    const int host = shape.first_host + static_cast<int>(i);
    r.Lease.Assignments.push_back({piece.Hash,
                                   rewards::testing::Hex64(200 + static_cast<int>(i)),
                                   static_cast<uint32_t>(piece.Size),
                                   rewards::testing::Peer(host),
                                   rewards::testing::Payee(host),
                                   {}});
    r.Placements.push_back({piece.Hash, 1, {{rewards::testing::Peer(host), {}}}});
  }
  if (base::Status st = r.Lease.Sign(cfg, &owner); !st) {
    ADD_FAILURE() << st.error().Message();
    return {};
  }
  r.PaymentID = rewards::testing::Hex64(9);
  r.PaymentNonce = 1;
  return r;
}

// The deletion record that Deleting leaves of r, revoked, one holder still to
// release its piece.
inline FileRecord DeletionOf(const FileRecord& r) {
  FileRecord d;
  d.ID = r.ID;
  d.Created = r.Created;
  d.Price = r.Price;
  d.PaymentNonce = r.PaymentNonce;
  d.Lease = r.Lease;
  d.Name = std::string(kDeletedName);
  d.Deletion = FileDeletion{.Revoked = true,
                            .Remaining = {{rewards::testing::Peer(1), rewards::testing::Hex64(1)}}};
  return d;
}

}  // namespace ekv::app::testing
