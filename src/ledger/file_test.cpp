/*
 * Checks that ledgers survive saving, loading, damage and interrupted writes. Two chains are built
 * once in memory with a reference state for each height, and ledgers read back from disk are
 * compared with them. The pair chain exercises the segment archive, the development chain the
 * single-file form. Format tests pin the bytes, damage tests expect a particular error for each
 * broken file, and the failure tests stop a save at successive file-system calls or kill the
 * process that is saving. After an interruption the file must still load, at the height before the
 * block or just after it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "ledger/internal.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"

namespace ekv::ledger {
namespace {

using namespace testing;
using localfs::testing::FaultFs;
using localfs::testing::TempDir;
namespace fs = std::filesystem;

using testing::kGB;
using testing::kLater;

using testing::Must;

void expectFileFailure(const base::Status& st, const base::Sentinel& want) {
  // The assertion leaves this helper on success, so the line below never asks a successful status
  // for its error.
  ASSERT_FALSE(st) << "expected " << want.Text();
  EXPECT_TRUE(st.error().Is(want)) << st.error().Message();
}

// A chain built once in memory: its sealed blocks, and the reference ledger
// whose state after each height every loaded ledger must match.
struct History {
  Config cfg;
  std::vector<Block> blocks;
  std::vector<State> states;  // states[h]: after h blocks
  std::unique_ptr<Ledger> ref;
  // IDs of the transfers in the whole chain, including those in blocks a shorter ledger has not
  // reached.
  std::vector<std::string> transfers;

  // cfg is declared before ref and so is initialised first; ref is built from the member because
  // the parameter has been moved from by then.
  History(Config c, size_t n) : cfg(std::move(c)), ref(std::move(*Ledger::New(cfg))) {
    // The state before any block is states[0], so the list ends up one longer than blocks.
    states.push_back(*ref->Snapshot());
    for (size_t i = 0; i < n; ++i) {
      std::vector<Transaction> txs;
      // Development chains pay proofs at once, so later blocks can spend.
      if (!cfg.HourlyPayouts() && ref->Balance(Addr('a')) > 0) {
        // The amount grows with i, and the nonce is one above the sender's current one.
        txs.push_back(*NewTransfer(&W('a'), Addr('b'), 1 + i, ref->Nonce(Addr('a')) + 1, cfg));
        transfers.push_back(txs.back().ID());
      }
      std::vector<HostWeight> hosts;
      // Every third block carries a host weight. On development chains it goes to 'a', the sender
      // of the transfers above, which gives that account something to spend.
      if (i % 3 == 0) hosts.push_back({Addr(cfg.HourlyPayouts() ? 'c' : 'a'), 10 * kGB});
      Block b = *ref->MakeBlock(i, txs, hosts);
      Seal(cfg, b);
      auto st = ref->ApplyBlock(b, kLater);
      EXPECT_TRUE(st) << st.error().Message();
      blocks.push_back(std::move(b));
      states.push_back(*ref->Snapshot());
    }
  }

  // A ledger that has applied the first n blocks in memory.
  std::unique_ptr<Ledger> At(size_t n) const {
    // Built by applying blocks only, so the ledger has no save behind it and its first one starts
    // without a cursor.
    auto l = std::move(*Ledger::New(cfg));
    for (size_t i = 0; i < n; ++i) EXPECT_TRUE(l->ApplyBlock(blocks[i], kLater));
    return l;
  }

  // Everything a caller can ask of a ledger matches the reference at height h.
  void Expect(const Ledger& l, size_t h) const {
    // A wrong height stops here, before h is used as an index into states and blocks.
    ASSERT_EQ(l.Height(), h);
    EXPECT_EQ(*l.Snapshot(), states[h]);
    const auto got = l.BlocksSince(0);
    ASSERT_EQ(got.size(), h);
    for (size_t i = 0; i < h; ++i) {
      EXPECT_EQ(got[i], blocks[i]) << i;
      EXPECT_EQ(l.PayoutsAt(i + 1), ref->PayoutsAt(i + 1)) << i;
    }
    // The count runs over the IDs of the whole chain. At height 20, a transfer from block 30 that
    // the ledger claims to know would push the count above the number expected.
    size_t confirmed = 0;
    for (const auto& id : transfers) confirmed += l.ConfirmedTransaction(id).second;
    size_t want = 0;
    for (size_t i = 0; i < h; ++i) want += blocks[i].Transactions.size();
    EXPECT_EQ(confirmed, want);
  }
};

// Long enough for two full segments and an open tail: 300 = 128 + 128 + 44. Built on first use and
// kept until the process ends.
const History& PairHistory() {
  static const History* h = new History(Pair(), 300);
  return *h;
}
// These 40 blocks are saved in one file, without segments.
const History& DevHistory() {
  static const History* h = new History(Devnet(), 40);
  return *h;
}

// Binary mode keeps the bytes exactly as stored, which the digest and byte comparisons need.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Names starting with a dot are passed over, since publishSegment's temporary files begin that
// way. A missing folder gives an empty list, and the order is by digest, not by height.
std::vector<std::string> SegmentFiles(const std::string& ledger_path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(ledger_path + ".segments", ec)) {
    if (e.path().filename().string().front() != '.') out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ------------------------------------------------------------ format ---

TEST(LedgerFile, BytesMatchTheIndependentEncoder) {
  TempDir dir("ledger-file");
  for (const auto& [cfg, name] : {std::pair{Devnet(), "ledger-file-devnet-empty"},
                                  std::pair{Pair(), "ledger-file-pair-empty"}}) {
    SCOPED_TRACE(name);
    auto l = std::move(*Ledger::New(cfg));
    const std::string path = dir.Path(std::string(name) + ".json");
    ASSERT_TRUE(l->Save(path));
    // An exact byte comparison: a change in key order, spacing or the null for an empty block list
    // fails here.
    EXPECT_EQ(ReadText(path), G(name));
    auto back = Ledger::LoadAt(path, cfg, kLater);
    ASSERT_TRUE(back) << back.error().Message();
    // With no blocks the tip is the genesis ID.
    EXPECT_EQ((*back)->Tip(), GenesisID(cfg));
    EXPECT_EQ((*back)->Height(), 0u);
  }

  const Block pair = Must(json::Decode<Block>(G("pair-block-json"), json::kStrict));
  const std::vector<std::string> one = {G("pair-block-json")};
  // An empty previous reference marks the first segment of a chain.
  const std::string segment = Must(encodeSegment({}, one));
  EXPECT_EQ(segmentDigest(base::AsBytes(segment)), G("ledger-segment-pair-sha256"));
  // Built member by member: g++ 12 misreads a braced header copied into the
  // optional (-Wmaybe-uninitialized).
  std::optional<archiveHeader> header(std::in_place);
  // The heights are made up: the segment holds one block, not 128. That does no harm, because this
  // header is only encoded and decoded, never replayed.
  header->Prefix = {128, segmentDigest(base::AsBytes(segment))};
  header->Height = 129;
  header->Tip = pair.Hash();
  const std::string file = Must(encodeLedgerFile(header, Pair(), one));
  EXPECT_EQ(segmentDigest(base::AsBytes(file)), G("ledger-file-pair-archived-sha256"));

  // The reading form takes back what the writers assembled.
  const diskLedger d = Must(decodeLedgerFile(file));
  ASSERT_TRUE(d.Archive);
  EXPECT_EQ(*d.Archive, header);
  EXPECT_EQ(d.Version, 6);
  EXPECT_EQ(GenesisID(d.Config), GenesisID(Pair()));
  ASSERT_EQ(d.Blocks.size(), 1u);
  EXPECT_EQ(d.Blocks[0], pair);
}

TEST(LedgerFile, DevelopmentLedgerRoundTrips) {
  const History& h = DevHistory();
  TempDir dir("ledger-file");
  const std::string path = dir.Path("ledger.json");
  auto l = std::move(*Ledger::New(h.cfg));
  // Each block rewrites the complete file, so the final bytes come from the last of 40 saves.
  for (const Block& b : h.blocks) ASSERT_TRUE(l->ApplyBlockAndSave(b, kLater, path));
  EXPECT_FALSE(fs::exists(path + ".segments"));
  // Exactly 0600, the mode fillAndClose sets on a snapshot.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto back = Ledger::LoadAt(path, h.cfg, kLater);
  ASSERT_TRUE(back) << back.error().Message();
  h.Expect(**back, h.blocks.size());
  // Save writes the same bytes the durable application left.
  const std::string again = dir.Path("again.json");
  // The second file comes from a ledger that was itself loaded, so equal bytes also show that
  // loading lost nothing the file records.
  ASSERT_TRUE((*back)->Save(again));
  EXPECT_EQ(ReadText(again), ReadText(path));
}

// The archive cut at the group size, whether the file grows block by block
// or is written whole.
TEST(LedgerArchive, SegmentBoundaries) {
  const History& h = PairHistory();
  struct Case {
    size_t blocks;
    size_t segments;
    size_t in_file;
  };
  // 127 is one short of closing a segment; 128 closes it and leaves no block in the file; 129
  // starts the next group. 300 leaves 300 - 256 = 44.
  for (const Case k : {Case{0, 0, 0}, Case{127, 0, 127}, Case{128, 1, 0}, Case{129, 1, 1},
                       Case{256, 2, 0}, Case{300, 2, 44}}) {
    SCOPED_TRACE(k.blocks);
    TempDir dir("ledger-archive");
    const std::string grown = dir.Path("grown.json");
    const std::string whole = dir.Path("whole.json");
    auto l = std::move(*Ledger::New(h.cfg));
    // Saving the empty ledger first records a cursor for this path, so the saves below continue
    // from it.
    ASSERT_TRUE(l->Save(grown));
    for (size_t i = 0; i < k.blocks; ++i) {
      ASSERT_TRUE(l->ApplyBlockAndSave(h.blocks[i], kLater, grown));
    }
    // The whole ledger in a single save. Its header names the newest segment by digest, so equal
    // files also mean equal segment chains.
    ASSERT_TRUE(h.At(k.blocks)->Save(whole));
    EXPECT_EQ(ReadText(grown), ReadText(whole));
    ASSERT_EQ(SegmentFiles(grown).size(), k.segments);
    EXPECT_EQ(SegmentFiles(whole).size(), k.segments);

    const diskLedger d = Must(decodeLedgerFile(ReadText(grown)));
    ASSERT_TRUE(d.Archive);
    EXPECT_EQ(d.Archive->Height, k.blocks);
    EXPECT_EQ(d.Archive->Prefix.Height, 128 * k.segments);
    EXPECT_EQ(d.Archive->Tip, k.blocks ? h.blocks[k.blocks - 1].Hash() : GenesisID(h.cfg));
    EXPECT_EQ(d.Blocks.size(), k.in_file);
    if (k.segments > 0) {
      // The oldest segment starts the chain.
      segmentRef ref = d.Archive->Prefix;
      archiveSegment seg;
      // Walks from the newest segment back to the oldest; each text must hash to the digest that
      // names it.
      for (size_t s = 0; s < k.segments; ++s) {
        const std::string text = ReadText(grown + ".segments/" + ref.Digest + ".json");
        EXPECT_EQ(segmentDigest(base::AsBytes(text)), ref.Digest);
        seg = Must(decodeSegment(text));
        // These blocks are small enough that the count closes each segment, not the size.
        EXPECT_EQ(seg.Blocks.size(), 128u);
        EXPECT_EQ(seg.Blocks.back().Height, ref.Height);
        ref = seg.Previous;
      }
      // After the expected number of steps the walk has to arrive at the empty reference.
      EXPECT_EQ(ref, segmentRef{});
      EXPECT_EQ(fs::status(grown + ".segments").permissions() & fs::perms::all,
                fs::perms::owner_all);
    }
    auto back = Ledger::LoadAt(grown, h.cfg, kLater);
    ASSERT_TRUE(back) << back.error().Message();
    h.Expect(**back, k.blocks);
    // A loaded ledger carries on from the newest segment.
    if (k.blocks < h.blocks.size()) {
      // The cursor set by loading is used here. From 127 blocks this save publishes the first
      // segment; from 128 it starts an open tail after it.
      ASSERT_TRUE((*back)->ApplyBlockAndSave(h.blocks[k.blocks], kLater, grown));
      auto next = Ledger::LoadAt(grown, h.cfg, kLater);
      ASSERT_TRUE(next) << next.error().Message();
      h.Expect(**next, k.blocks + 1);
    }
  }
}

// What a damaged or foreign file does to loading and saving, on a ledger of
// two segments and one block in the file.
TEST(LedgerArchive, DamageIsNamed) {
  const History& h = PairHistory();
  TempDir dir("ledger-damage");
  const std::string path = dir.Path("ledger.json");
  // Blocks 1 to 128 and 129 to 256 are in segments, and block 257 is in the file.
  auto l = h.At(257);
  ASSERT_TRUE(l->Save(path));
  const std::string file = ReadText(path);
  // The undamaged header, which the cases copy and change in one respect or another.
  const diskLedger d = Must(decodeLedgerFile(file));
  const std::string newest = path + ".segments/" + d.Archive->Prefix.Digest + ".json";
  const archiveSegment seg = Must(decodeSegment(ReadText(newest)));
  const std::string oldest = path + ".segments/" + seg.Previous.Digest + ".json";
  const std::string newest_text = ReadText(newest);
  // The block's text as it stands in the file, so that a case below can find and replace it.
  const std::string block_text = Must(json::Encode(h.blocks[256]));

  // The blocks run from index from to the end: 256 gives only block 257, while 128 gives blocks
  // 129 to 257.
  auto withHeader = [&](archiveHeader a, size_t from = 256) {
    std::vector<std::string> blocks;
    for (size_t i = from; i < 257; ++i) blocks.push_back(Must(json::Encode(h.blocks[i])));
    return Must(encodeLedgerFile(a, h.cfg, blocks));
  };
  // A segment of our own making, linked in under its digest.
  auto plant = [&](const segmentRef& previous, size_t first, size_t count,
                   std::function<void(Block&)> change = nullptr) {
    std::vector<std::string> blocks;
    for (size_t i = first; i < first + count; ++i) {
      Block b = h.blocks[i];
      // The change falls on the third block of the segment. With first at 128 that is index 130,
      // the block at height 131.
      if (change && i == first + 2) change(b);
      blocks.push_back(Must(json::Encode(b)));
    }
    const std::string text = Must(encodeSegment(previous, blocks));
    const std::string digest = segmentDigest(base::AsBytes(text));
    // The file is named by its true digest, so it passes the checksum and is judged by the checks
    // that follow.
    WriteText(path + ".segments/" + digest + ".json", text);
    return digest;
  };

  // A case is expected to load only if load is null and load_text is empty. A null load with a
  // text expects a failure known by the start of its message alone.
  struct Case {
    const char* name;
    std::function<void()> damage;
    const base::Sentinel* load;  // nullptr: loads
    std::string load_text;       // the start of the message, when it says where
  };
  const Case cases[] = {
      {"changed segment",
       [&] {
         std::string t = newest_text;
         // One flipped bit in the middle is enough. The checksum comes before decoding, so the
         // error is the same whether or not the text is still JSON.
         t[t.size() / 2] ^= 1;
         WriteText(newest, t);
       },
       &ErrSegmentChecksum, ""},
      {"missing oldest segment", [&] { fs::remove(oldest); }, nullptr,
       "read ledger segment at 128"},
      {"segment folder is a link",
       [&] {
         // The segments themselves stay intact behind the link; only the kind of the folder has
         // changed.
         fs::rename(path + ".segments", dir.Path("moved"));
         fs::create_directory_symlink(dir.Path("moved"), path + ".segments");
       },
       &ErrSegmentDirectory, "open ledger segment at 256"},
      {"upper-case digest",
       [&] {
         archiveHeader a = *d.Archive;
         // The reference is refused for its spelling, before the folder is looked at.
         std::transform(a.Prefix.Digest.begin(), a.Prefix.Digest.end(), a.Prefix.Digest.begin(),
                        ::toupper);
         WriteText(path, withHeader(a));
       },
       &ErrSegmentReference, "open ledger segment at 256"},
      {"tip of another chain",
       [&] {
         archiveHeader a = *d.Archive;
         // The segments and blocks are sound, so this shows only after the replay, when the
         // header's tip is compared.
         a.Tip = Hash64('e');
         WriteText(path, withHeader(a));
       },
       &ErrArchivedTip, ""},
      {"heights that do not add up",
       [&] {
         archiveHeader a = *d.Archive;
         // 258 - 256 asks for two blocks and the file has one.
         a.Height = 258;
         WriteText(path, withHeader(a));
       },
       &ErrArchiveHeader, ""},
      {"128 blocks after the prefix",
       [&] {
         archiveHeader a = *d.Archive;
         // Here the sums agree: 257 - 128 = 129 blocks are in the file. The header is refused
         // because a file may not hold kSegmentBlocks or more.
         a.Prefix = seg.Previous;
         a.Height = 257;
         WriteText(path, withHeader(a, 128));
       },
       &ErrArchiveHeader, ""},
      {"first segment names a digest at height 0",
       [&] {
         std::optional<archiveHeader> a(std::in_place);  // member by member, as above
         // The segment is sound in itself, but at height 0 a reference must have an empty digest.
         a->Prefix = {128, plant({0, Hash64('a')}, 0, 128)};
         a->Height = 128;
         a->Tip = h.blocks[127].Hash();
         WriteText(path, Must(encodeLedgerFile(a, h.cfg, {})));
       },
       &ErrIncompleteChain, ""},
      {"segment heights that do not follow on",
       [&] {
         archiveHeader a = *d.Archive;
         // The header still says 256 and the previous segment ends at 128, so 128 blocks are due
         // and only 127 are there.
         a.Prefix.Digest = plant(seg.Previous, 128, 127);
         WriteText(path, withHeader(a));
       },
       &ErrBrokenChain, ""},
      {"block that does not apply",
       [&] {
         archiveHeader a = *d.Archive;
         // Digest, count and heights all fit, so the altered slot is noticed only when block 131
         // is replayed.
         a.Prefix.Digest = plant(seg.Previous, 128, 128, [](Block& b) { b.Slot++; });
         WriteText(path, withHeader(a));
       },
       nullptr, "replay block 131: "},
      {"second object", [&] { WriteText(path, file + " {}"); }, &ErrTrailingLedger, ""},
      {"undeclared key",
       [&] { WriteText(path, file.substr(0, file.size() - 1) + ",\"extra\":1}"); },
       &json::ErrUnknownField, ""},
      {"undeclared key in a block",
       [&] {
         std::string t = file;
         // Strict decoding has to reach into the blocks, not just the outer object.
         t.replace(t.find(block_text), block_text.size(),
                   block_text.substr(0, block_text.size() - 1) + ",\"x\":1}");
         WriteText(path, t);
       },
       &json::ErrUnknownField, ""},
      {"version 5",
       [&] {
         std::string t = file;
         // Searching for the key together with "config" finds the file's own version field. The 11
         // characters replaced are the key, the colon and the digit.
         t.replace(t.find("\"version\":6,\"config\""), 11, "\"version\":5");
         WriteText(path, t);
       },
       &ErrGenesisMismatch, ""},
      {"ledger file is a folder",
       [&] {
         // The file has to go before a folder can take its name; the clean-up below removes
         // either.
         fs::remove(path);
         fs::create_directory(path);
       },
       &ErrInvalidSnapshot, ""},
      {"ledger file over the limit",
       [&] { fs::resize_file(path, static_cast<uintmax_t>(kLedgerFileLimit) + 1); },
       &ErrInvalidSnapshot, ""},
      {"case of keys does not matter",
       [&] {
         std::string t = file;
         // Key names match whatever their case, even in strict decoding, so this file loads in
         // full.
         t.replace(t.find("\"version\""), 9, "\"VERSION\"");
         WriteText(path, t);
       },
       nullptr, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.damage();
    auto got = Ledger::LoadAt(path, h.cfg, kLater);
    if (k.load == nullptr && k.load_text.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      h.Expect(**got, 257);
    } else {
      ASSERT_FALSE(got);
      if (k.load != nullptr) {
        EXPECT_TRUE(got.error().Is(*k.load)) << got.error().Message();
      }
      // Searching from position 0 only tests for a prefix, and an empty load_text matches any
      // message.
      EXPECT_EQ(got.error().Message().rfind(k.load_text, 0), 0u) << got.error().Message();
    }
    // Put everything back for the next case.
    std::error_code ec;
    // The link goes first, then the real folder returns to its place; saving through a link would
    // be refused.
    if (fs::is_symlink(path + ".segments")) {
      fs::remove(path + ".segments");
      fs::rename(dir.Path("moved"), path + ".segments");
    }
    fs::remove_all(path, ec);
    // This must come before the save, which refuses to continue over a segment whose contents
    // differ. The save itself writes a removed oldest segment again. Planted segments stay behind,
    // but the restored file does not name them.
    WriteText(newest, newest_text);
    ASSERT_TRUE(l->Save(path)) << "restoring";
  }

  // A changed segment is also refused by the next full save.
  WriteText(newest, newest_text + " ");
  // Save goes through the chain from its first block, so it meets the changed file and compares
  // it, while an append would check only its kind and size.
  expectFileFailure(l->Save(path), ErrDamagedSegment);
  WriteText(newest, newest_text);

  // Another genesis profile, and a ledger file on the wrong economy.
  Config other = h.cfg;
  // A different chain ID gives a different genesis ID, which is enough to turn the file away.
  other.ChainID = std::string(kPairPrefix) + "other";
  auto foreign = Ledger::LoadAt(path, other, kLater);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(ErrGenesisMismatch)) << foreign.error().Message();
  const History& dev = DevHistory();
  const std::string dev_path = dir.Path("dev.json");
  std::vector<std::string> dev_blocks = {Must(json::Encode(dev.blocks[0]))};
  std::optional<archiveHeader> dev_header(std::in_place);  // member by member, as above
  // The numbers agree, one block after a prefix of height 0, so only the economy is left to
  // refuse.
  dev_header->Height = 1;
  dev_header->Tip = dev.blocks[0].Hash();
  WriteText(dev_path, Must(encodeLedgerFile(dev_header, dev.cfg, dev_blocks)));
  auto wrong = Ledger::LoadAt(dev_path, dev.cfg, kLater);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrArchiveHeader)) << wrong.error().Message();
  auto missing = Ledger::LoadAt(dir.Path("none.json"), dev.cfg, kLater);
  ASSERT_FALSE(missing);
  // The plain not-found error comes through, distinct from the errors for damage.
  EXPECT_TRUE(missing.error().IsNotExist());

  // A folder where the file should be is not replaced.
  fs::create_directory(dir.Path("folder.json"));
  expectFileFailure(l->Save(dir.Path("folder.json")), ErrDestinationNotRegular);
}

TEST(LedgerArchive, LimitsOnWriting) {
  TempDir dir("ledger-limits");
  const std::string path = dir.Path("ledger.json");
  // One byte over the limit, refused before any temporary file is made.
  expectFileFailure(writeSnapshot(localfs::Os(), path,
                                  std::string(static_cast<size_t>(kLedgerFileLimit) + 1, ' ')),
                    ErrSnapshotTooLarge);
  ASSERT_TRUE(writeSnapshot(localfs::Os(), path, "{}"));
  // The block alone takes up the limit, so the text wrapped around it takes the segment over.
  const std::vector<std::string> big = {std::string(static_cast<size_t>(kSegmentFileLimit), '0')};
  auto seg = publishSegment(localfs::Os(), path, {}, big);
  ASSERT_FALSE(seg);
  EXPECT_TRUE(seg.error().Is(ErrSegmentTooLarge));
  EXPECT_TRUE(SegmentFiles(path).empty());
  // Nothing but the files themselves is left behind.
  size_t entries = 0;
  // One entry means that the ledger file is alone: the refused segment left neither a folder nor a
  // temporary file.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// ----------------------------------------------------- failures, crashes ---

// Every changing file-system call of one save fails in turn, at the block
// that publishes a segment and at one that does not.
TEST(LedgerFileSave, FailedSaveLeavesMemoryUnchanged) {
  for (const auto* hp : {&PairHistory(), &DevHistory()}) {
    const History& h = *hp;
    // Index 127 is the block that closes the first segment, and 20 only lengthens the tail. Index
    // 39 is the last block of the development chain.
    const std::vector<size_t> points =
        h.cfg.HourlyPayouts() ? std::vector<size_t>{127, 20} : std::vector<size_t>{20, 39};
    for (const size_t at : points) {
      SCOPED_TRACE(::testing::Message() << h.cfg.ChainID << " block " << at + 1);
      // n counts up until a save ends before reaching its nth changing call, so the loop adapts if
      // saving gains or loses steps.
      for (int n = 1;; ++n) {
        // Each n starts with a new folder and a new ledger, so an earlier failure cannot influence
        // it.
        TempDir dir("ledger-fail");
        const std::string path = dir.Path("ledger.json");
        auto l = h.At(at);
        ASSERT_TRUE(l->Save(path));
        FaultFs ffs;
        ffs.FailAt(n, false);
        const base::Status st = l->ApplyBlockAndSave(h.blocks[at], kLater, path, ffs);
        if (!ffs.Fired()) {
          ASSERT_TRUE(st) << st.error().Message();
          // Guards against a test that injects nothing: more than two different calls must have
          // failed before a save gets through.
          EXPECT_GT(n, 3);
          break;
        }
        SCOPED_TRACE(n);
        auto back = Ledger::LoadAt(path, h.cfg, kLater);
        ASSERT_TRUE(back) << back.error().Message();
        const size_t on_disk = (*back)->Height();
        h.Expect(**back, on_disk);
        if (st) {
          // Only a step after the save was complete can fail without failing it.
          h.Expect(*l, at + 1);
          EXPECT_EQ(on_disk, at + 1);
          continue;
        }
        // A failed save must leave the ledger as it was before the block, whatever reached the
        // disk.
        h.Expect(*l, at);
        // Height at + 1 is possible after a failure, because the rename may have taken place
        // before the folder flush failed.
        EXPECT_TRUE(on_disk == at || on_disk == at + 1) << on_disk;
        // The same block goes in once the disk works again.
        ASSERT_TRUE(l->ApplyBlockAndSave(h.blocks[at], kLater, path));
        h.Expect(*l, at + 1);
        auto after = Ledger::LoadAt(path, h.cfg, kLater);
        ASSERT_TRUE(after) << after.error().Message();
        h.Expect(**after, at + 1);
      }
    }
  }
}

// A power cut at every step of a save: the process dies at call n, and every
// change no flush covered is undone. The file holds the state before the
// block, or after it; after a save that returned, always after.
TEST(LedgerFileSave, PowerCutAtEveryStep) {
  for (const auto* hp : {&PairHistory(), &DevHistory()}) {
    const History& h = *hp;
    // 127: the save that makes the first segment and its folder; 255: a later segment.
    const std::vector<size_t> points =
        h.cfg.HourlyPayouts() ? std::vector<size_t>{127, 255} : std::vector<size_t>{30};
    for (const size_t at : points) {
      SCOPED_TRACE(::testing::Message() << h.cfg.ChainID << " block " << at + 1);
      // A fixed seed makes the choice of surviving changes repeatable.
      std::mt19937_64 rng(7);
      for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        TempDir dir("ledger-cut");
        const std::string path = dir.Path("ledger.json");
        auto l = h.At(at);
        ASSERT_TRUE(l->Save(path));
        FaultFs ffs;
        ffs.FailAt(n, true);
        const bool acked = static_cast<bool>(l->ApplyBlockAndSave(h.blocks[at], kLater, path, ffs));
        const bool crashed = ffs.Fired();
        // The disk may have taken some of the unflushed changes, oldest first.
        const size_t pending = ffs.PendingChanges().size();
        // For even n nothing unflushed survives. For odd n a random number of the oldest changes
        // does, from none to the full list.
        const size_t prefix = (n % 2 == 0 || pending == 0) ? 0 : rng() % (pending + 1);
        ffs.PowerCut([&](size_t i, const localfs::testing::Pending&) { return i < prefix; });
        auto back = Ledger::LoadAt(path, h.cfg, kLater);
        ASSERT_TRUE(back) << back.error().Message();
        const size_t on_disk = (*back)->Height();
        // A save that reported success must outlast the cut, even with none of the pending changes
        // kept.
        if (acked) {
          EXPECT_EQ(on_disk, at + 1);
        }
        EXPECT_TRUE(on_disk == at || on_disk == at + 1) << on_disk;
        h.Expect(**back, on_disk);
        // The last round is one in which no call failed, so the cut is also tried after a complete
        // save.
        if (!crashed) break;
      }
    }
  }
}

// A child process applies and saves blocks in a loop and is killed at a
// random moment, many times over; each time the file must load, hold every
// block the child reported saved, and at most the one it was writing.
TEST(LedgerFileCrash, KilledAtRandomMoments) {
  const History& h = PairHistory();
  TempDir dir("ledger-kill");
  const std::string path = dir.Path("ledger.json");
  std::mt19937_64 rng(20261218);
  // The first child needs a file to load, even if it holds no blocks.
  ASSERT_TRUE(h.At(0)->Save(path));
  // The height last found on disk, which is the least to expect if the next child is killed before
  // it reports anything.
  size_t durable = 0;
  int kills = 0;
  for (int round = 0; round < 60; ++round) {
    auto killed = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          auto l = Ledger::LoadAt(path, h.cfg, kLater);
          // The exit codes tell a failed load, 2, from a failed save, 4. Leaving through _exit
          // skips the exit handlers the child shares with the test process.
          if (!l) ::_exit(2);
          for (size_t i = (*l)->Height(); i < h.blocks.size(); ++i) {
            if (!(*l)->ApplyBlockAndSave(h.blocks[i], kLater, path)) ::_exit(4);
            // Reported only after the save has returned, so an acknowledged height is one that
            // must be found again.
            ack(i + 1);
          }
        },
        std::chrono::microseconds(400'000), rng);
    // A child that ended by itself must have ended well; a killed one has no meaningful exit code.
    ASSERT_FALSE(killed.finished && killed.exit_code != 0) << killed.exit_code;
    kills += !killed.finished;
    const size_t acked = killed.acked.empty() ? durable : killed.acked.back();
    auto back = Ledger::LoadAt(path, h.cfg, kLater);
    ASSERT_TRUE(back) << back.error().Message();
    const size_t on_disk = (*back)->Height();
    ASSERT_GE(on_disk, acked);
    // The kill can fall between a completed save and its report, so one block more than
    // acknowledged is allowed.
    ASSERT_LE(on_disk, acked + 1);
    h.Expect(**back, on_disk);
    durable = on_disk;
    // Once all 300 blocks are stored, an empty ledger takes the file's place and the climb starts
    // over. The old segments remain, and later saves find them under the same digests.
    if (durable == h.blocks.size()) {
      ASSERT_TRUE(h.At(0)->Save(dir.Path("fresh.json")));
      fs::rename(dir.Path("fresh.json"), path);
      durable = 0;
    }
  }
  // More than half of the 60 rounds must end in a kill; otherwise the children mostly finished and
  // little was tested.
  EXPECT_GT(kills, 30);
}

}  // namespace
}  // namespace ekv::ledger
