// The parcel byte forms against the independent encoder, and the inbox store
// under failures and kills.
#include "chainnet/mail/parcel_inbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "chainnet/mail/parcel_wire.hpp"
#include "localfs/fault_fs.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "support/folder_names.hpp"
#include "support/golden_lines.hpp"

namespace ekv::chainnet {
namespace {

namespace fs = std::filesystem;

// Compares statements, signatures and envelope bytes with hex lines from a golden file, so a
// change in the byte format fails here even when encoder and decoder still agree with each other.
TEST(ParcelWire, StatementsAndEnvelopeMatchTheIndependentEncoder) {
  const auto g = support::GoldenLines(EKV_SOURCE_DIR "/tests/chainnet/parcel_golden.txt");
  const std::string id =
      "0123456789abcdef0123456789abcdef0123456789abcdef"
      "0123456789abcdef";
  std::string gen;
  for (int i = 0; i < 32; ++i) gen += "ab";
  // The seed is the bytes 0 to 31. Ed25519 signatures are deterministic, so a fixed key and
  // statement give a signature that can be compared byte for byte.
  auto key = *crypto::Ed25519PrivateKey::FromSeed([] {
    base::Bytes s(32);
    for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(i);
    return s;
  }());
  for (auto kind : {kStatementRecall, kStatementRecallAck, kStatementDelivered}) {
    SCOPED_TRACE(kind);
    const std::string st = parcelStatement(kind, gen, id);
    EXPECT_EQ(encoding::HexEncode(base::AsBytes(st)), g.at("statement_" + std::string(kind)));
    const auto sig = key.Sign(base::AsBytes(st));
    EXPECT_EQ(encoding::HexEncode(sig), g.at("signature_" + std::string(kind)));
  }
  // 70000 and the 65536 below do not fit in 16 bits, so a length cut to two bytes would show.
  EXPECT_EQ(encoding::HexEncode(encodeEnvelopeHead(id, 70000)), g.at("head_full"));
  const auto padded = encodeEnvelopeHead("abc", 65536);
  EXPECT_EQ(encoding::HexEncode(padded), g.at("head_short_id"));
  const EnvelopeHead back = decodeEnvelopeHead(encodeEnvelopeHead(id, 70000));
  EXPECT_EQ(back.ID, id);
  EXPECT_EQ(back.Length, 70000u);
  EXPECT_EQ(encoding::HexEncode(mailboxPrefix("ekvcontact1:" + std::string(20, 'x'))),
            g.at("mailbox_prefix"));
  // One character more than the longest contact code, 8192, yields an empty prefix.
  EXPECT_TRUE(mailboxPrefix(std::string(8193, 'x')).empty());

  struct Case {
    uint8_t hi, lo;
    std::optional<uint16_t> want;
  };
  // The high byte comes first: 0x20, 0x00 is 8192, the largest length allowed, and 0x20, 0x01 is
  // 8193 and refused. Zero is refused as well.
  for (const Case& c : {Case{0, 0, std::nullopt}, Case{0, 1, 1}, Case{0x20, 0x00, 8192},
                        Case{0x20, 0x01, std::nullopt}, Case{0xff, 0xff, std::nullopt}}) {
    EXPECT_EQ(contactLength({c.hi, c.lo}), c.want) << int(c.hi) << " " << int(c.lo);
  }
}

// The store itself, over the fault file system: every acknowledged parcel
// survives a failure at any call and a power cut, and nothing torn is left.
TEST(InboxStore, EveryFailurePointKeepsAcknowledgedParcels) {
  const std::string first(64, '1'), second(64, '2');
  const base::Bytes a(3000, 0xa1), b(5000, 0xb2);
  // Each round starts in a fresh folder and moves the failure one file system call further on. The
  // loop ends with the first round in which the failure was not reached, after that round has
  // passed its checks too.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    localfs::testing::TempDir dir;
    localfs::testing::FaultFs ffs;
    const ParcelFolders f(dir.path(), ffs);
    ASSERT_TRUE(storeInboxParcel(f, ffs, first, a));
    // The first parcel is stored before the failure is armed, and its calls are subtracted out.
    // Had it taken 10 calls, round 3 would fail call 13.
    const int base_calls = ffs.Calls();
    ffs.FailAt(base_calls + n, true);
    const bool stored = static_cast<bool>(storeInboxParcel(f, ffs, second, b));
    // The deletion is tried only after an acknowledged store, so the failure falls in one or the
    // other depending on n.
    const bool deleted = stored && static_cast<bool>(deleteInboxParcel(f, ffs, first));
    const bool fired = ffs.Fired();
    ffs.PowerCut();
    localfs::testing::FaultFs clean;
    // New folders over a fault-free file system stand for the process started again on what the
    // power cut left.
    const ParcelFolders g(dir.path(), clean);
    auto got = readInboxParcel(g, clean, second);
    if (stored) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, b);
    } else if (got) {
      EXPECT_EQ(*got, b);  // never a torn copy
    }
    auto kept = readInboxParcel(g, clean, first);
    if (deleted) {
      ASSERT_FALSE(kept);
      EXPECT_TRUE(kept.error().Is(ErrParcelDeleted));
    } else if (kept) {
      EXPECT_EQ(*kept, a);
    } else {
      // An unacknowledged deletion may have taken effect, but nothing else.
      EXPECT_TRUE(kept.error().Is(ErrParcelDeleted)) << kept.error().Message();
    }
    // A retry after the "restart" finishes the work and leaves no temporary file.
    ASSERT_TRUE(storeInboxParcel(g, clean, second, b));
    auto del = deleteInboxParcel(g, clean, first);
    ASSERT_TRUE(del) << del.error().Message();
    EXPECT_EQ(support::FolderNames(g.inboxPath()), std::vector<std::string>{second + ".parcel"});
    if (!fired) break;
  }
}

// Kills a writer part way through eight stores, twelve times over. An acknowledged parcel must be
// readable afterwards; one that was not acknowledged may be absent, but must be whole if it is
// there.
TEST(InboxStore, SigkillAtRandomMomentsLosesNoAcknowledgedParcel) {
  std::mt19937_64 rng(39);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    localfs::testing::TempDir dir;
    const ParcelFolders f(dir.path());
    std::vector<std::string> ids;
    std::vector<base::Bytes> bodies;
    for (int i = 0; i < 8; ++i) {
      ids.push_back(std::string(63, 'a') + static_cast<char>('0' + i));
      // Sizes run from 20000 to 69000 bytes and each body has its own fill value, so a short file
      // or swapped contents would be noticed.
      bodies.emplace_back(size_t(20000 + 7000 * i), static_cast<uint8_t>(i + 1));
    }
    auto killed = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          for (size_t i = 0; i < ids.size(); ++i) {
            // _exit ends the process without running destructors, so the temporary folder is left
            // for the test to examine. The code 2 makes a failed store show up in the exit_code
            // test below.
            if (!storeInboxParcel(f, localfs::Os(), ids[i], bodies[i])) ::_exit(2);
            // Acknowledged only after the store has returned success; the promise under test
            // starts here.
            ack(i);
          }
        },
        std::chrono::microseconds(20000), rng);
    ASSERT_EQ(killed.exit_code, 0);
    for (uint64_t i : killed.acked) {
      auto got = readInboxParcel(f, localfs::Os(), ids[i]);
      ASSERT_TRUE(got) << i;
      EXPECT_EQ(*got, bodies[i]);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      auto got = readInboxParcel(f, localfs::Os(), ids[i]);
      if (got) {
        EXPECT_EQ(*got, bodies[i]) << i;
      }
      // Storing everything again must work whatever the kill left behind. The count below then
      // allows eight files and no stray temporary one.
      ASSERT_TRUE(storeInboxParcel(f, localfs::Os(), ids[i], bodies[i])) << i;
    }
    EXPECT_EQ(support::FolderNames(f.inboxPath()).size(), ids.size());
  }
}

}  // namespace
}  // namespace ekv::chainnet
