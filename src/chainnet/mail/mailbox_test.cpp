// The mail folder's records on disk: custody records, their pieces, the
// relay schedule and the contact directory, each under failures and kills.
#include "chainnet/mail/mailbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "chainnet/mail/parcel_ids.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/json/json.hpp"
#include "support/golden_lines.hpp"
#include "wallet/wallet.hpp"

namespace ekv::chainnet {
namespace {

using SysTime = std::chrono::system_clock::time_point;
namespace fs = std::filesystem;

// ASSERT_FALSE returns from this helper only, so the calling test carries on after a mismatch.
void expectFailure(const base::Status& st, std::string_view text) {
  ASSERT_FALSE(st) << "expected " << text;
  EXPECT_EQ(st.error().Message(), text);
}

// The three byte fields together count from 0 to 127, so swapped or shifted fields would show up
// in the encoded text. Genesis becomes "abab..." over 64 characters.
custodyRecord goldenRecord() {
  custodyRecord r;
  r.Contact.Version = 1;
  r.Contact.Genesis = std::string(64, 'a');
  for (size_t i = 0; i < 64; i += 2) r.Contact.Genesis[i + 1] = 'b';
  r.Contact.PeerID = "12D3KooWexample";
  for (uint8_t i = 0; i < 32; ++i) r.Contact.PublicKey.push_back(i);
  for (uint8_t i = 32; i < 64; ++i) r.Contact.EncryptionKey.push_back(i);
  for (uint8_t i = 64; i < 128; ++i) r.Contact.Signature.push_back(i);
  return r;
}

// Each record is checked in both directions against the stored text: encoding must give exactly
// that line, and decoding that line must give back the record. A changed key, field order or byte
// encoding fails here even if the code still reads its own output.
TEST(CustodyRecord, MatchesTheIndependentEncoder) {
  const auto want = support::GoldenLines(EKV_SOURCE_DIR "/tests/chainnet/mail_golden.txt");
  const std::string parcel_id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(mailLeaseID(parcel_id), want.at("lease_id"));

  custodyRecord storing = goldenRecord();
  const std::string piece =
      encoding::HexEncode(crypto::Sha256(base::AsBytes(std::string("piece"))));
  // Reversing the hash gives a second chunk name of the same length and alphabet, so the order of
  // the list is tested as well.
  storing.Chunks = {piece, std::string(piece.rbegin(), piece.rend())};
  custodyRecord finished = goldenRecord();
  finished.Ready = true;
  finished.Receipt = base::Bytes(64, 7);
  custodyRecord recalled = goldenRecord();
  recalled.Ready = true;
  recalled.Recall = base::Bytes(64, 9);
  const std::pair<const char*, custodyRecord*> cases[] = {
      {"record_storing", &storing}, {"record_finished", &finished}, {"record_recalled", &recalled}};
  for (auto [name, rec] : cases) {
    auto text = json::Encode(*rec);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, want.at(name)) << name;
    auto back = json::Decode<custodyRecord>(want.at(name));
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(*back, *rec) << name;
  }
}

// The sizes sit on and just past the slot boundary, where an off-by-one would show. 8388609 is two
// full slots and one byte, hence three pieces. Both functions are held to the same table because
// they compute the count separately.
TEST(MailPieces, SplitAtTheVaultSlot) {
  const struct {
    size_t size;
    std::vector<size_t> pieces;
  } cases[] = {
      {1, {1}}, {4194304, {4194304}}, {4194305, {4194304, 1}}, {8388609, {4194304, 4194304, 1}}};
  for (const auto& c : cases) {
    base::Bytes sealed(c.size, 0x11);
    std::vector<size_t> got;
    for (auto p : mailPieces(sealed)) got.push_back(p.size());
    EXPECT_EQ(got, c.pieces) << c.size;
    EXPECT_EQ(mailSlots(c.size), c.pieces.size()) << c.size;
  }
}

// Follows the two limits through a sequence of starts and finishes. Every refusal has its own
// cause, and the order matters because each accepted entry takes up a slot and a recipient for the
// lines after it.
TEST(MailSchedule, AtMostTwoRelaysAndOnePerRecipient) {
  mailSchedule plan;
  const SysTime t0 = SysTime(std::chrono::hours(1000));
  EXPECT_TRUE(plan.consider({"p1", "r1", false, false}, t0));
  EXPECT_FALSE(plan.consider({"p2", "r1", false, false}, t0)) << "same recipient";
  EXPECT_TRUE(plan.consider({"p3", "r3", false, false}, t0));
  EXPECT_FALSE(plan.consider({"p4", "r4", false, false}, t0)) << "two active";
  // The connection and the recall are both new, yet an active relay is never started a second
  // time.
  EXPECT_FALSE(plan.consider({"p1", "r1", true, true}, t0)) << "already relayed";
  EXPECT_FALSE(plan.consider({"p5", "", false, false}, t0)) << "no recipient";
  plan.finish("p1");
  // Finishing p1 freed one slot and recipient r1, and p4 takes the slot. The next line therefore
  // refuses p2 for lack of a slot, although its recipient is free again.
  EXPECT_TRUE(plan.consider({"p4", "r4", false, false}, t0 + std::chrono::seconds(2)));
  EXPECT_FALSE(plan.consider({"p2", "r1", false, false}, t0 + std::chrono::seconds(2)))
      << "two active again";
  plan.finish("p3");
  EXPECT_TRUE(plan.consider({"p2", "r1", false, false}, t0 + std::chrono::seconds(4)));
  EXPECT_EQ(plan.relays(), 2u);
}

// Each case starts a relay at second 0, finishes it and offers the same record again. One second
// before retry_at the unchanged entry must be refused; at retry_at the entry with the case's flags
// must start. The last two cases thus show that second 10 is enough only because a flag changed.
TEST(MailSchedule, AFailedRelayWaitsAMinuteUnlessSomethingChanged) {
  const SysTime t0 = SysTime(std::chrono::hours(1000));
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  const struct {
    const char* name;
    bool connected;
    bool recall;
    int retry_at;
  } cases[] = {
      {"nothing changed", false, false, 60},
      {"the recipient connected", true, false, 10},
      {"the sender recalled", false, true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mailSchedule plan;
    ASSERT_TRUE(plan.consider({"p", "r", false, false}, t0));
    plan.finish("p");
    EXPECT_FALSE(plan.consider({"p", "r", false, false}, at(c.retry_at - 1)));
    EXPECT_TRUE(plan.consider({"p", "r", c.connected, c.recall}, at(c.retry_at)));
  }
  // A recipient seen connected at the attempt and gone later is due as soon
  // as it connects again.
  mailSchedule plan;
  ASSERT_TRUE(plan.consider({"p", "r", true, false}, t0));
  plan.finish("p");
  EXPECT_FALSE(plan.consider({"p", "r", true, false}, at(5)));
  // This call does more than check a refusal: it records the lost connection. Without it the
  // attempt would still say connected, and the offer at second 9 would have to wait until second
  // 60.
  EXPECT_FALSE(plan.consider({"p", "r", false, false}, at(7)));
  EXPECT_TRUE(plan.consider({"p", "r", true, false}, at(9)));
  // Attempts of records no longer listed are forgotten.
  plan.finish("p");
  // The relay is finished first because keepOnly drops attempts but not active relays, and an
  // active p would be refused below.
  plan.keepOnly({});
  EXPECT_TRUE(plan.attempts().empty());
  // Only one second after the last start, the record is due because its attempt was forgotten and
  // it counts as never tried.
  EXPECT_TRUE(plan.consider({"p", "r", false, false}, at(10)));
}

// Writes three successive states of one record with a fault placed at point n, then cuts the power
// and reads back. n grows by one each round, and the first round in which the fault no longer
// fires ends the loop, so the number of file operations need not be known here.
TEST(CustodyStore, EveryFailurePointKeepsWrittenRecords) {
  custodyRecord rec = goldenRecord();
  rec.Chunks = {std::string(64, '1')};
  for (int n = 1;; ++n) {
    localfs::testing::TempDir dir("ekv-custody");
    const fs::path folder = fs::path(dir.path()) / "parcel-relay";
    localfs::testing::FaultFs ffs;
    ffs.FailAt(n, true);
    std::vector<custodyRecord> written;
    for (int i = 0; i < 3; ++i) {
      custodyRecord step = rec;
      step.Ready = i >= 1;
      if (i == 2) step.Receipt = base::Bytes(64, 5);
      // Only writes that reported success are remembered, and the first failure ends the sequence.
      if (!writeCustodyFile(folder, ffs, std::string(64, 'a'), step)) break;
      written.push_back(step);
    }
    const bool fired = ffs.Fired();
    ffs.PowerCut();
    // Reads through the real file system, so the fault setup has no part in the result.
    auto got = readCustodyFile(folder, localfs::Os(), std::string(64, 'a'));
    if (!written.empty()) {
      ASSERT_TRUE(got) << n;
      // The match is exact: a later write that reported failure must not have replaced the last
      // successful state.
      EXPECT_EQ(*got, written.back()) << n;
    } else if (got) {
      // With no successful write the file may be absent, but a record that can be read must carry
      // the right contact.
      EXPECT_EQ(got->Contact, rec.Contact) << n;
    }
    if (!fired) break;
  }
}

TEST(CustodyStore, SigkillAtRandomMomentsLosesNoWrittenState) {
  std::mt19937_64 rng(11);
  custodyRecord base_rec = goldenRecord();
  base_rec.Chunks = {std::string(64, '2')};
  // A state depends on its step number alone, so the test can work out what the killed writer had
  // stored. Ready alternates and the last chunk runs through the letters a to f, so neighbouring
  // steps differ: step 4 is not ready with 'e', step 5 is ready with 'f'.
  auto stateOf = [&](uint64_t step) {
    custodyRecord r = base_rec;
    r.Ready = step % 2 == 1;
    r.Chunks.push_back(std::string(64, static_cast<char>('a' + step % 6)));
    return r;
  };
  for (int round = 0; round < 20; ++round) {
    localfs::testing::TempDir dir("ekv-custody");
    const fs::path folder = fs::path(dir.path()) / "parcel-relay";
    const std::string pid(64, 'b');
    auto killed = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          for (uint64_t step = 0; step < 40; ++step) {
            // A failed write ends the writer with code 2, which the check of exit_code turns into
            // a test failure. A step is acknowledged only after its write has returned.
            if (!writeCustodyFile(folder, localfs::Os(), pid, stateOf(step))) ::_exit(2);
            ack(step);
          }
        },
        std::chrono::microseconds(20000), rng);
    ASSERT_EQ(killed.exit_code, 0);
    auto got = readCustodyFile(folder, localfs::Os(), pid);
    // Killed before the first acknowledgement, the writer may have left no record at all, so only
    // the contact of a readable one is checked.
    if (killed.acked.empty()) {
      if (got) {
        EXPECT_EQ(got->Contact, base_rec.Contact);
      }
      continue;
    }
    ASSERT_TRUE(got) << round;
    const uint64_t last = killed.acked.back();
    // The last acknowledged state or the one being written when it died.
    EXPECT_TRUE(*got == stateOf(last) || *got == stateOf(last + 1)) << round;
  }
}

// An entry of the directory file layout, independent of the service.
struct Folder {
  // Must stay declared before path, whose initializer reads it.
  localfs::testing::TempDir dir{"ekv-directory"};
  fs::path path = fs::path(dir.path()) / "wallet-directory";
  // With made false the folder is left for the first store to create.
  explicit Folder(bool made = true) {
    if (made) fs::create_directories(path);
  }
  void put(const std::string& name, SysTime modified) {
    // The stream is a temporary that closes at the end of this statement. The time has to be set
    // afterwards, since writing out the content would change it again.
    std::ofstream(path / name) << "x";
    ASSERT_TRUE(localfs::Os().SetModified(path / name, modified));
  }
  size_t count() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(path), {}));
  }
  SysTime modified(const std::string& name) const {
    return localfs::Os().Lstat(path / name)->modified;
  }
};

// Gives the same valid address for the same number on every run. The number's four bytes are
// hashed to get key-sized input, so no real key pair is needed.
std::string addressOf(uint32_t i) {
  uint8_t seed[4] = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                     static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  const auto key = crypto::Sha256(seed);
  return wallet::AddressFromPublicKey(key);
}

// Ages of 23 and 25 hours lie on either side of the 24-hour limit. Content stays the same in both
// cases; only the modification time may move.
TEST(DirectoryStore, AnUnchangedEntryIsTouchedOnlyAfterADay) {
  Folder f;
  localfs::testing::FaultFs ffs;
  const std::string a = addressOf(1);
  const SysTime now = std::chrono::system_clock::now();
  ASSERT_TRUE(storeDirectoryEntry(f.path, ffs, a, "code-1", now));
  struct Case {
    std::chrono::hours age;
    bool touched;
  };
  for (const Case c : {Case{std::chrono::hours(23), false}, Case{std::chrono::hours(25), true}}) {
    const SysTime old = now - c.age;
    ASSERT_TRUE(localfs::Os().SetModified(f.path / a, old));
    const int calls = ffs.Calls();
    ASSERT_TRUE(storeDirectoryEntry(f.path, ffs, a, "code-1", now));
    // The untouched case expects no further counted call although the entry is read and examined,
    // so the counter must leave reads out. A touch adds exactly one, the time change.
    EXPECT_EQ(ffs.Calls(), calls + (c.touched ? 1 : 0)) << c.age.count();
    if (c.touched) {
      EXPECT_EQ(ffs.Ops().back().kind, localfs::testing::Op::kTimes);
    }
    // Both sides are cut to whole seconds because a file system may store times more coarsely than
    // the clock gives them.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(f.modified(a)),
              std::chrono::floor<std::chrono::seconds>(c.touched ? now : old));
    EXPECT_EQ(*localfs::Read(f.path / a, 100), base::Bytes({'c', 'o', 'd', 'e', '-', '1'}));
  }
  // A different code replaces the entry.
  ASSERT_TRUE(storeDirectoryEntry(f.path, ffs, a, "code-2", now));
  EXPECT_EQ(base::ToString(*localfs::Read(f.path / a, 100)), "code-2");
}

TEST(DirectoryStore, AFullFolderLosesTheOldestValidEntryOfSixteenDraws) {
  Folder f;
  const SysTime now = std::chrono::system_clock::now();
  // Half the names are no address and may never be chosen.
  for (uint32_t i = 0; i < kDirectoryEntries; ++i) {
    const std::string name = i % 2 ? addressOf(i) : "junk-" + std::to_string(i);
    // 7919 is odd, so multiplying by it modulo 4096 gives every i a different age between 1 and
    // 4096 minutes; i = 1 gives 3823 + 1 = 3824. Without ties, the oldest of the drawn entries is
    // unambiguous.
    f.put(name, now - std::chrono::minutes(1 + (i * 7919) % 4096));
  }
  auto names = *listFolder(f.path);
  // Two generators with one seed: replay predicts the victim here, and rng later makes the same
  // draws inside the store. This works only while both pick from the same sorted list with the
  // same distribution and number of draws.
  std::mt19937_64 rng(41), replay(41);
  std::uniform_int_distribution<size_t> pick(0, names.size() - 1);
  std::optional<std::pair<SysTime, std::string>> victim;
  for (int i = 0; i < kEvictionDraws; ++i) {
    const std::string& n = names[pick(replay)];
    if (!wallet::ValidateAddress(n)) continue;
    if (!victim || f.modified(n) < victim->first) victim.emplace(f.modified(n), n);
  }
  ASSERT_TRUE(victim);

  const std::string fresh = addressOf(100000);
  ASSERT_TRUE(storeDirectoryEntry(f.path, localfs::Os(), fresh, "code", now, &rng));
  EXPECT_EQ(f.count(), kDirectoryEntries);
  EXPECT_TRUE(fs::exists(f.path / fresh));
  EXPECT_FALSE(fs::exists(f.path / victim->second));

  // Replacing an entry's content frees nothing.
  ASSERT_TRUE(storeDirectoryEntry(f.path, localfs::Os(), fresh, "newer", now, &rng));
  EXPECT_EQ(f.count(), kDirectoryEntries);
  // Compares the whole listing, so the loss of any entry besides the victim would show too.
  EXPECT_EQ(*listFolder(f.path), [&] {
    auto after = names;
    std::erase(after, victim->second);
    after.push_back(fresh);
    std::sort(after.begin(), after.end());
    return after;
  }());
}

TEST(DirectoryStore, AFolderOfStrangeNamesCannotFreeASlot) {
  Folder f;
  const SysTime now = std::chrono::system_clock::now();
  // No name is an address, so every draw is passed over whatever the generator yields, and no seed
  // is needed.
  for (uint32_t i = 0; i < kDirectoryEntries; ++i) f.put("junk-" + std::to_string(i), now);
  expectFailure(storeDirectoryEntry(f.path, localfs::Os(), addressOf(1), "code", now),
                "wallet directory cannot free a slot");
  EXPECT_EQ(f.count(), kDirectoryEntries);
  EXPECT_FALSE(fs::exists(f.path / addressOf(1)));
}

// Moves the fault one point further each round, as in the custody test, but over four separate
// entries. Stores that reported success must survive the power cut with their exact content.
TEST(DirectoryStore, EveryFailurePointKeepsStoredEntries) {
  const SysTime now = std::chrono::system_clock::now();
  // The first store may make the folder: the power cut may then take the folder too.
  for (bool made : {true, false}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(made ? "folder there" : "folder made by the first store");
      Folder f(made);
      localfs::testing::FaultFs ffs;
      ffs.FailAt(n, true);
      std::vector<std::string> stored;
      for (uint32_t i = 0; i < 4; ++i) {
        const std::string code = "code-" + std::to_string(i);
        // The checks below take stored[i] as the code of addressOf(i), which holds as long as no
        // store succeeds after a failed one.
        if (storeDirectoryEntry(f.path, ffs, addressOf(i), code, now)) stored.push_back(code);
      }
      const bool fired = ffs.Fired();
      ffs.PowerCut();
      for (uint32_t i = 0; i < stored.size(); ++i) {
        auto got = localfs::Read(f.path / addressOf(i), kContactFileLimit);
        ASSERT_TRUE(got) << n << " " << i;
        EXPECT_EQ(base::ToString(*got), stored[i]);
      }
      // Whatever else survived is whole.
      for (uint32_t i = static_cast<uint32_t>(stored.size()); i < 4; ++i) {
        auto got = localfs::Read(f.path / addressOf(i), kContactFileLimit);
        // A store that reported failure may have left nothing or the full code, but never part of
        // it.
        if (got) {
          EXPECT_EQ(base::ToString(*got), "code-" + std::to_string(i));
        }
      }
      if (!fired) break;
    }
  }
}

// Each code contains its own address, so content that landed under the wrong name would be
// noticed. With 32 entries the folder stays far below its bound and no eviction can explain a
// missing one.
TEST(DirectoryStore, SigkillAtRandomMomentsLosesNoStoredEntry) {
  std::mt19937_64 rng(7);
  const SysTime now = std::chrono::system_clock::now();
  for (int round = 0; round < 20; ++round) {
    Folder f;
    auto killed = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          for (uint32_t i = 0; i < 32; ++i) {
            if (!storeDirectoryEntry(f.path, localfs::Os(), addressOf(i), "code-" + addressOf(i),
                                     now))
              ::_exit(2);
            ack(i);
          }
        },
        std::chrono::microseconds(20000), rng);
    ASSERT_EQ(killed.exit_code, 0);
    for (uint64_t i : killed.acked) {
      auto got = localfs::Read(f.path / addressOf(static_cast<uint32_t>(i)), kContactFileLimit);
      ASSERT_TRUE(got) << i;
      EXPECT_EQ(base::ToString(*got), "code-" + addressOf(static_cast<uint32_t>(i)));
    }
    // Covers the unacknowledged entries too: they may be missing, but one that can be read must be
    // complete.
    for (uint32_t i = 0; i < 32; ++i) {
      auto got = localfs::Read(f.path / addressOf(i), kContactFileLimit);
      if (got) {
        EXPECT_EQ(base::ToString(*got), "code-" + addressOf(i));
      }
    }
  }
}

}  // namespace
}  // namespace ekv::chainnet
