/*
 * Exercises the encryption format from both ends: data is cut into pieces and encrypted into an
 * in-memory store, the manifest describing those pieces is validated, and the pieces are fetched
 * by hash and decrypted back. Expected messages are compared in full, so the failure tables also
 * fix which of several checks reports first. Tests that must get past manifest authentication call
 * authenticate again on the altered copy, which leaves the refusal to the later checks. The
 * envelope tests wrap the same manifest JSON, through SealManifest or by hand when the text is one
 * SealManifest would not write.
 */
#include "filecrypto/filecrypto.hpp"

#include <gtest/gtest.h>

#include "filecrypto/internal.hpp"
#include "filecrypto/test_fixtures.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::filecrypto {
namespace {

using namespace testing;

// Shared by the whole suite. The golden vectors depend on its value, so a test that needs a
// different seed alters a copy.
const Bytes kSeed = testSeed();

std::string sha256Hex(ByteView b) { return encoding::HexEncode(crypto::Sha256(b)); }

// Encrypts, checks what the sink saw against the manifest, decrypts again.
Manifest roundTrip(const Bytes& data, int workers, MemorySink& store) {
  auto m = Encrypt(kSeed, "file.bin", bytesSource(data, 1000003), store.sink(), {workers});
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(m) << m.error().Message();
  if (!m) return {};
  // Comparing the full lists catches a missing, repeated or reordered piece, so each call needs a
  // fresh store.
  EXPECT_EQ(store.order, shardNames(*m));
  for (const auto& s : m->Shards) {
    // A piece is named by the hash of its encrypted bytes, tag included, not of its plaintext.
    EXPECT_EQ(sha256Hex(store.pieces.at(s.Hash)), s.Hash);
    EXPECT_EQ(static_cast<int64_t>(store.pieces.at(s.Hash).size()), s.Size);
  }
  EXPECT_TRUE(Validate(kSeed, *m));
  Collector out;
  auto st = Decrypt(kSeed, *m, store.fetch(), out.writer());
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(out.out == data);
  return *m;
}

// A piece is its plaintext plus 16 bytes, and a full piece is exactly 4 MiB, which leaves
// 4,194,304 - 16 = 4,194,288 bytes of data. One byte more opens a second piece of 1 + 16 = 17. An
// empty file still yields one piece, of 16 bytes.
TEST(PlainLayoutTest, ChunkBoundaries) {
  const struct {
    size_t size;
    std::vector<int64_t> pieces;
  } cases[] = {
      {0, {16}},
      {1, {17}},
      {4'194'288, {4'194'304}},
      {4'194'289, {4'194'304, 17}},
  };
  for (const auto& c : cases) {
    // 0 must be accepted like a positive count, and the number of workers must not change the
    // layout.
    for (int workers : {0, 1, 3}) {
      SCOPED_TRACE(::testing::Message() << c.size << " bytes, " << workers << " workers");
      MemorySink store;
      const Bytes data = pattern(c.size);
      const Manifest m = roundTrip(data, workers, store);
      EXPECT_EQ(m.Version, 2);
      EXPECT_EQ(m.Size, static_cast<int64_t>(c.size));
      EXPECT_EQ(m.SHA256, sha256Hex(data));
      EXPECT_EQ(shardSizes(m), c.pieces);
    }
  }
}

// More pieces than workers and in-flight slots, with a source that delivers
// odd-sized reads: the sink must still see manifest order, and the source may
// run only a few chunks ahead of the sink (memory does not grow with the file).
TEST(PlainLayoutTest, ParallelWorkersKeepOrderAndStream) {
  const int workers = 2;
  const Bytes data = pattern(kChunkBytes * 6 + 3, 9);
  MemorySink store;
  Source inner = bytesSource(data, 1000003);
  // Plain counters shared by both lambdas without a lock, so the test depends on Encrypt not
  // running source and sink at the same time.
  size_t read = 0, delivered = 0, most_ahead = 0;
  const Source counting = [&](MutableByteView out) -> Result<size_t> {
    const size_t n = EKV_TRY(inner(out));
    read += n;
    return n;
  };
  const Sink sink = [&](const std::string& name, Bytes piece) -> Status {
    // Drops the 16 bytes added by encryption so that both counters measure plaintext. The size has
    // to be taken before piece is moved away below.
    delivered += piece.size() - 16;
    // A chunk is read before its piece exists, so read is at least delivered and the unsigned
    // difference cannot wrap.
    most_ahead = std::max(most_ahead, read - delivered);
    return store.sink()(name, std::move(piece));
  };
  auto m = Encrypt(kSeed, "big.bin", counting, sink, {workers});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Shards.size(), 7u);
  EXPECT_EQ(store.order, shardNames(*m));
  // Two workers allow a lead of four chunks. Reading all the input up front would already show
  // five chunks and 3 bytes at the first delivery, so this input is long enough to expose it.
  EXPECT_LE(most_ahead, static_cast<size_t>(kChunkBytes) * (workers + 2));
  Collector out;
  ASSERT_TRUE(Decrypt(kSeed, *m, store.fetch(), out.writer()));
  EXPECT_TRUE(out.out == data);
}

TEST(PlainLayoutTest, SinkAndSourceFailuresReturnedUnchanged) {
  // Four pieces, so a failure on the second leaves two more that must not reach the sink.
  const Bytes data = pattern(kChunkBytes * 3 + 1);
  for (int workers : {1, 4}) {
    int calls = 0;
    const Sink failing = [&](const std::string&, Bytes) -> Status {
      if (++calls == 2) return base::Fail("staging full");
      return base::Ok();
    };
    auto m = Encrypt(kSeed, "f", bytesSource(data), failing, {workers});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "staging full");
    EXPECT_EQ(calls, 2);

    size_t reads = 0;
    // Three reads return at most 3 MiB, less than one chunk, so the error strikes while the first
    // chunk is still being filled.
    const Source broken = [&](MutableByteView out) -> Result<size_t> {
      if (++reads > 3) return base::Fail("disk read error");
      return std::min<size_t>(out.size(), 1 << 20);
    };
    MemorySink store;
    auto r = Encrypt(kSeed, "f", broken, store.sink(), {workers});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "disk read error");
  }
}

TEST(PlainLayoutTest, FormatLimit) {
  // The real ceilings need 2 TiB of input; the same checks run on lowered ones.
  const Bytes data = pattern(100);
  MemorySink store;
  // The last argument holds the byte and piece ceilings. The same 100 bytes fail against 99 and
  // pass against 100 below, so the ceiling itself is allowed.
  auto by_bytes = encrypt(kSeed, "f", bytesSource(data), store.sink(), 0, 0, {}, {99, kMaxPieces});
  ASSERT_FALSE(by_bytes);
  EXPECT_EQ(by_bytes.error().Message(), "file exceeds 2 TiB format limit");
  auto at_bytes = encrypt(kSeed, "f", bytesSource(data), store.sink(), 0, 0, {}, {100, kMaxPieces});
  EXPECT_TRUE(at_bytes);

  // One byte past a full chunk needs a second piece, which breaks the ceiling of one while the
  // byte ceiling is nowhere near.
  const Bytes two_chunks = pattern(kChunkBytes + 1);
  auto by_pieces =
      encrypt(kSeed, "f", bytesSource(two_chunks), store.sink(), 0, 0, {4}, {kMaxFileBytes, 1});
  ASSERT_FALSE(by_pieces);
  EXPECT_TRUE(by_pieces.error().Is(ErrTooLarge));

  // At the real ceiling a manifest of 524,291 pieces is the largest valid one.
  EXPECT_TRUE(validPuzzleLayout(kMaxFileBytes, kMaxPieces));
  // The piece ceiling follows from the size: 2^41 / 4,194,288 is just over 524,290, which rounds
  // up to 524,291. One more byte or one more piece is refused.
  EXPECT_FALSE(validPuzzleLayout(kMaxFileBytes + 1, kMaxPieces));
  EXPECT_FALSE(validPuzzleLayout(kMaxFileBytes, kMaxPieces + 1));
}

TEST(PuzzleLayoutTest, ChunksAndErrors) {
  const Bytes ten = pattern(10), eleven = pattern(11), nine = pattern(9);
  MemorySink store;
  // Ten bytes in three pieces split as 4, 3, 3, with the remainder going to the leading piece.
  // Adding 16 to each gives 20, 19, 19.
  auto m = EncryptPuzzle(kSeed, "p", bytesSource(ten, 1), 10, 3, store.sink());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Version, 3);
  EXPECT_EQ(shardSizes(*m), (std::vector<int64_t>{20, 19, 19}));
  Collector out;
  ASSERT_TRUE(Decrypt(kSeed, *m, store.fetch(), out.writer()));
  EXPECT_EQ(out.out, ten);

  // Size 0 still takes one piece, which holds nothing but the 16 added bytes, although a nonempty
  // input may not have more pieces than bytes.
  auto empty = EncryptPuzzle(kSeed, "p", bytesSource(Bytes{}), 0, 1, store.sink());
  ASSERT_TRUE(empty);
  EXPECT_EQ(shardSizes(*empty), std::vector<int64_t>{16});

  // The first five rows break the layout itself; the others declare a size the source does not
  // match. The EOF wording depends on where nine bytes run out. Declared as 10 they split as 4, 3,
  // 3 and the last piece gets 2 of its 3 bytes, an unexpected EOF. Declared as 13 they split as 5,
  // 4, 4 and the last piece gets nothing, a plain EOF.
  const struct {
    const Bytes* source;
    int64_t size, pieces;
    const char* want;
  } failures[] = {
      {&ten, 10, 11, "invalid puzzle layout"},
      {&ten, 10, 0, "invalid puzzle layout"},
      {&ten, -1, 1, "invalid puzzle layout"},
      {&ten, kChunkBytes * 2, 1, "invalid puzzle layout"},  // fewer pieces than chunks
      {&ten, 4, 10 + 1, "invalid puzzle layout"},
      {&eleven, 10, 3, "source changed during puzzle encryption"},
      {&nine, 10, 3, "incomplete puzzle input: unexpected EOF"},
      {&nine, 13, 3, "incomplete puzzle input: EOF"},
  };
  for (const auto& f : failures) {
    auto r = EncryptPuzzle(kSeed, "p", bytesSource(*f.source), f.size, f.pieces, store.sink());
    ASSERT_FALSE(r) << f.want;
    EXPECT_EQ(r.error().Message(), f.want);
  }
  // A source error gets a prefix here, whereas Encrypt returns it unchanged.
  const Source broken = [](MutableByteView) -> Result<size_t> { return base::Fail("pipe closed"); };
  auto r = EncryptPuzzle(kSeed, "p", broken, 10, 3, store.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "incomplete puzzle input: pipe closed");
}

// Each call breaks a single argument, so the message shows which check refused it.
TEST(EncryptTest, ArgumentChecks) {
  MemorySink store;
  const Bytes data = pattern(4);
  EXPECT_EQ(Encrypt(kSeed, "f", Source(), store.sink()).error().Message(),
            "reader and shard sink are required");
  EXPECT_EQ(Encrypt(kSeed, "f", bytesSource(data), Sink()).error().Message(),
            "reader and shard sink are required");
  EXPECT_EQ(Encrypt(Bytes(32), "f", bytesSource(data), store.sink()).error().Message(),
            "expected a 64-byte BIP-39 seed");
  EXPECT_EQ(Encrypt(kSeed, "a/b", bytesSource(data), store.sink()).error().Message(),
            "file name must be a plain, bounded name without path separators or control "
            "characters");
}

TEST(NameTest, Rules) {
  // Control characters are judged as code points, not bytes: c2 85 is U+0085 and refused, while c2
  // a0 is U+00A0, just past that control range, and allowed. Malformed UTF-8 is refused as well: a
  // lead byte with nothing after it, the overlong c0 af, which would stand for a slash, and an
  // encoded surrogate. Only the exact names "." and ".." are reserved, so three dots pass.
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"report.pdf", true},
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {"a/b", false},
      {"a\\b", false},
      {"tab\there", false},
      {"nl\n", false},
      {"del\x7f", false},
      {"next\xc2\x85line", false},         // U+0085
      {"nbsp\xc2\xa0ok", true},            // U+00A0
      {"caf\xc3\xa9 \xe2\x80\xa8", true},  // é and U+2028
      {"bad\xc3", false},
      {"overlong\xc0\xaf", false},
      {"surrogate\xed\xa0\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validName(c.name), c.ok) << c.name;
}

// Independently computed vectors (HKDF, AES-256-GCM and HMAC from another
// implementation): fixed seed, salt and ID, a 13-byte file in two pieces.
constexpr char kGoldenPiece0[] = "717ad36820d5619e37a55c33130de337a05cb455586e93";
// The two pieces are 23 and 22 bytes: 13 splits as 7 and 6, and each gains 16.
constexpr char kGoldenPiece1[] = "61087c228bf8e5dda93bcc7cc4924fa4fda8d4f6b65f";
constexpr char kGoldenJSON[] =
    R"({"version":3,"id":"c8c9cacbcccdcecfd0d1d2d3d4d5d6d7","name":"résumé \u003cdraft\u003e \u0026 \"final\"\u2028.txt","size":13,"salt":"6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283","sha256":"68e656b251e67e8358bef8483ab0d51c6619f3e7a1a9f0e75838d41ff368f728","shards":[{"hash":"c51c028b5002143a0bf8bebeb07272e0a270d21f8543e5ad4aa911f291d8d932","size":23},{"hash":"89d48768b6079dbd939b0b04ed38b54154e8c3dc1b370c8fcf1135f00f9804d8","size":22}],"authentication":"8188dd51a953d5640367d84a86e00cfb08fdb14f53cb366bf70ffb250a93f05a"})";

Manifest goldenManifest() {
  // Returned without an Authentication value. Callers run authenticate on it first, since
  // validation and sealing need one.
  Manifest m;
  m.Version = 3;
  m.ID = "c8c9cacbcccdcecfd0d1d2d3d4d5d6d7";
  m.Name = "r\xc3\xa9sum\xc3\xa9 <draft> & \"final\"\xe2\x80\xa8.txt";
  m.Size = 13;
  m.Salt = "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283";
  m.SHA256 = sha256Hex(base::AsBytes("hello, world!"));
  for (const char* hex : {kGoldenPiece0, kGoldenPiece1}) {
    const Bytes piece = *encoding::HexDecode(hex);
    // Hashes and sizes are worked out from the pieces rather than copied from the JSON, so
    // comparing with kGoldenJSON checks them too.
    m.Shards.push_back({sha256Hex(piece), static_cast<int64_t>(piece.size())});
  }
  return m;
}

TEST(ManifestTest, GoldenVector) {
  Manifest m = goldenManifest();
  ASSERT_TRUE(authenticate(kSeed, m));
  // The tag was computed by the line above, so this equality covers the authentication value along
  // with field order and escaping.
  EXPECT_EQ(*canonical(m, true), kGoldenJSON);
  EXPECT_TRUE(Validate(kSeed, m));

  auto decoded = decodeManifest(kGoldenJSON);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, m);

  std::map<std::string, Bytes> pieces;
  for (const char* hex : {kGoldenPiece0, kGoldenPiece1}) {
    const Bytes piece = *encoding::HexDecode(hex);
    pieces[sha256Hex(piece)] = piece;
  }
  Collector out;
  auto st = Decrypt(
      kSeed, m, [&](const std::string& n) -> Result<Bytes> { return pieces.at(n); }, out.writer());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(base::AsText(out.out), "hello, world!");
}

TEST(ManifestTest, EveryChangedValueIsRefused) {
  MemorySink store;
  const Bytes data = pattern(60);
  // Three pieces of 20 bytes, 36 each once encrypted. Equal sizes let the swapped pieces pass the
  // size checks, so that case reaches authentication.
  const Manifest good = *EncryptPuzzle(kSeed, "x.txt", bytesSource(data), 60, 3, store.sink());
  ASSERT_TRUE(Validate(kSeed, good));
  // A well-formed hash, so the cases that use it pass the format checks and fail only on
  // authentication.
  const std::string other_hash = sha256Hex(base::AsBytes("other"));
  // Structural checks report before authentication, which would fail for these changes too. Size
  // 61 would split as 21, 20, 20, so piece 0 should be 37 bytes and not 36. Dropping a piece
  // leaves two of 30, so piece 0 should be 46. Version 2 puts 60 bytes in a single piece, which
  // makes three a wrong count.
  const struct {
    const char* what;
    // Captureless lambdas convert to this pointer type, so the replacement hash has to arrive as a
    // parameter.
    void (*change)(Manifest&, const std::string&);
    const char* want;
  } cases[] = {
      {"name", [](Manifest& m, const std::string&) { m.Name = "y.txt"; },
       "file manifest authentication failed"},
      {"id", [](Manifest& m, const std::string&) { m.ID[0] = m.ID[0] == 'a' ? 'b' : 'a'; },
       "file manifest authentication failed"},
      {"piece name", [](Manifest& m, const std::string& h) { m.Shards[1].Hash = h; },
       "file manifest authentication failed"},
      {"swapped pieces",
       [](Manifest& m, const std::string&) { std::swap(m.Shards[1], m.Shards[2]); },
       "file manifest authentication failed"},
      {"digest", [](Manifest& m, const std::string& h) { m.SHA256 = h; },
       "file manifest authentication failed"},
      {"piece size", [](Manifest& m, const std::string&) { m.Shards[0].Size--; },
       "invalid manifest shard 0"},
      {"size", [](Manifest& m, const std::string&) { m.Size = 61; }, "invalid manifest shard 0"},
      {"dropped piece", [](Manifest& m, const std::string&) { m.Shards.pop_back(); },
       "invalid manifest shard 0"},
      {"version", [](Manifest& m, const std::string&) { m.Version = 2; },
       "invalid manifest shard count"},
      {"recovery", [](Manifest& m, const std::string&) { m.RecoveryHosts = 4; },
       "invalid recovery shard count"},
      {"bad version", [](Manifest& m, const std::string&) { m.Version = 4; },
       "invalid file manifest"},
      {"upper-case hex", [](Manifest& m, const std::string&) { m.Salt[0] = 'A'; },
       "invalid file manifest"},
      {"short auth", [](Manifest& m, const std::string&) { m.Authentication.pop_back(); },
       "invalid file manifest"},
      {"piece hash", [](Manifest& m, const std::string&) { m.Shards[2].Hash += "0"; },
       "invalid manifest shard 2"},
      {"negative size", [](Manifest& m, const std::string&) { m.Size = -1; },
       "invalid file manifest"},
      {"too large", [](Manifest& m, const std::string&) { m.Size = kMaxFileBytes + 1; },
       "invalid file manifest"},
      {"bad name", [](Manifest& m, const std::string&) { m.Name = ".."; }, "invalid file manifest"},
  };
  for (const auto& c : cases) {
    Manifest m = good;
    c.change(m, other_hash);
    auto st = Validate(kSeed, m);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.want) << c.what;
    // Decrypt refuses before fetching anything.
    int fetches = 0;
    Collector out;
    auto d = Decrypt(
        kSeed, m,
        [&](const std::string&) -> Result<Bytes> {
          ++fetches;
          return base::Fail("unexpected");
        },
        out.writer());
    EXPECT_FALSE(d);
    EXPECT_EQ(fetches, 0) << c.what;
  }
  Bytes wrong_seed = kSeed;
  // One flipped bit keeps the length valid, so the refusal comes from authentication; the 63-byte
  // seed below is stopped by its length.
  wrong_seed[5] ^= 1;
  EXPECT_EQ(Validate(wrong_seed, good).error().Message(), "file manifest authentication failed");
  EXPECT_EQ(Validate(Bytes(63), good).error().Message(), "expected a 64-byte BIP-39 seed");
}

// A fetch may answer anything: each of the three checks names the piece.
TEST(DecryptTest, PieceChecks) {
  MemorySink store;
  const Bytes data = pattern(90);
  const Manifest m = *EncryptPuzzle(kSeed, "d", bytesSource(data), 90, 3, store.sink());
  // 90 bytes in three pieces give 30 + 16 = 46 bytes each, so p0 served as piece 1 has the right
  // length and only its hash gives it away.
  const Bytes& p0 = store.pieces.at(m.Shards[0].Hash);
  const Bytes& p1 = store.pieces.at(m.Shards[1].Hash);
  // Its hash is wrong as well; the length message expected below shows that length is compared
  // first.
  Bytes truncated(p1.begin(), p1.end() - 1);

  const struct {
    const char* what;
    std::function<Result<Bytes>(const std::string&)> answer_for_piece1;
    const char* want;
  } cases[] = {
      {"another piece", [&](const std::string&) -> Result<Bytes> { return p0; },
       "shard 1 SHA-256 mismatch"},
      {"truncated", [&](const std::string&) -> Result<Bytes> { return truncated; },
       "shard 1 length mismatch"},
      {"flipped byte",
       [&](const std::string&) -> Result<Bytes> {
         Bytes b = p1;
         b[3] ^= 0x40;
         return b;
       },
       "shard 1 SHA-256 mismatch"},
      {"unavailable",
       [&](const std::string&) -> Result<Bytes> { return base::Fail("host offline"); },
       "fetch shard 1: host offline"},
  };
  for (const auto& c : cases) {
    Collector out;
    auto st = Decrypt(
        kSeed, m,
        [&](const std::string& name) -> Result<Bytes> {
          if (name == m.Shards[1].Hash) return c.answer_for_piece1(name);
          return store.pieces.at(name);
        },
        out.writer());
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.want) << c.what;
    // Output is written piece by piece, so after a failed Decrypt the destination may hold a
    // partial file that the caller has to discard.
    EXPECT_EQ(out.out.size(), 30u) << "only piece 0 was written before " << c.what;
  }
}

// Someone who can authenticate manifests still cannot move a chunk to another
// position or file: the chunk index and file ID are bound into its tag.
TEST(DecryptTest, ChunkBoundToPositionAndFile) {
  MemorySink store;
  const Bytes data = pattern(40);
  Manifest m = *EncryptPuzzle(kSeed, "d", bytesSource(data), 40, 2, store.sink());
  Manifest swapped = m;
  // Both pieces are 20 + 16 bytes, so the swapped manifest still fits the layout, and each fetched
  // piece matches the hash listed for it. Only the chunk's own tag is left to notice the move.
  std::swap(swapped.Shards[0], swapped.Shards[1]);
  ASSERT_TRUE(authenticate(kSeed, swapped));
  Collector out;
  auto st = Decrypt(kSeed, swapped, store.fetch(), out.writer());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "shard 0 authentication failed");
  EXPECT_TRUE(out.out.empty());

  Manifest other_file = m;
  // 32 lower-case hex characters keep the ID well formed. The pieces are untouched, yet the first
  // one no longer opens under the new ID.
  other_file.ID = std::string(32, 'e');
  ASSERT_TRUE(authenticate(kSeed, other_file));
  st = Decrypt(kSeed, other_file, store.fetch(), out.writer());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "shard 0 authentication failed");

  Manifest digest = m;
  // Position and ID are unchanged here, so the pieces open and the refusal comes from the digest
  // of the whole output.
  digest.SHA256 = std::string(64, '0');
  ASSERT_TRUE(authenticate(kSeed, digest));
  st = Decrypt(kSeed, digest, store.fetch(), out.writer());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "reconstructed file integrity mismatch");
}

TEST(DecryptTest, DestinationFailures) {
  MemorySink store;
  const Bytes data = pattern(10);
  const Manifest m = *Encrypt(kSeed, "d", bytesSource(data), store.sink());
  EXPECT_EQ(Decrypt(kSeed, m, Fetch(), Collector().writer()).error().Message(),
            "shard source and destination are required");
  EXPECT_EQ(Decrypt(kSeed, m, store.fetch(), Writer()).error().Message(),
            "shard source and destination are required");
  // Reports 9 of 10 bytes written. A short count is an error in itself, not a request to send the
  // rest again.
  const Writer short_writer = [](ByteView b) -> Result<size_t> { return b.size() - 1; };
  EXPECT_EQ(Decrypt(kSeed, m, store.fetch(), short_writer).error().Message(), "short write");
  const Writer failing = [](ByteView) -> Result<size_t> { return base::Fail("disk full"); };
  EXPECT_EQ(Decrypt(kSeed, m, store.fetch(), failing).error().Message(), "disk full");
}

// An envelope built around arbitrary JSON, as a writer of another version might.
Bytes sealRaw(std::string_view json) {
  // Layout: 8 bytes of magic, 32 of salt and 12 of nonce make the 52-byte header, then come
  // ciphertext as long as json and a 16-byte tag.
  Bytes env(kEnvelopeHeader + json.size() + 16);
  std::copy(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), env.begin());
  // Fixed filler for salt and nonce, so equal text gives an equal envelope. It must be in place
  // before the key is derived, which uses bytes 8 to 39.
  for (size_t i = 8; i < 52; ++i) env[i] = static_cast<uint8_t>(i * 7);
  auto key = derived(kSeed, ByteView(env).subspan(8, 32), "manifest-envelope");
  // The whole header goes in as associated data, so the tag covers the magic, salt and nonce as
  // well as the JSON.
  EXPECT_TRUE(crypto::AesGcmSealInto(key->view(), ByteView(env).subspan(40, 12),
                                     base::AsBytes(json), ByteView(env).first(52),
                                     MutableByteView(env).subspan(52)));
  return env;
}

TEST(EnvelopeTest, SealAndOpen) {
  Manifest m = goldenManifest();
  ASSERT_TRUE(authenticate(kSeed, m));
  auto env = SealManifest(kSeed, m);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->size(), 52 + std::string_view(kGoldenJSON).size() + 16);
  EXPECT_EQ(base::AsText(ByteView(*env).first(8)), "EKVMAN02");
  auto opened = OpenManifest(kSeed, *env);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, m);
  EXPECT_NE(*SealManifest(kSeed, m), *env);  // fresh salt and nonce each time

  Manifest bad = m;
  // The authentication value no longer fits the name, and SealManifest validates the manifest
  // rather than sealing whatever it is given.
  bad.Name = "changed";
  EXPECT_EQ(SealManifest(kSeed, bad).error().Message(), "file manifest authentication failed");

  // Header and tag alone take 52 + 16 = 68 bytes, so 67 is one short of the smallest possible
  // envelope.
  EXPECT_EQ(OpenManifest(kSeed, Bytes(67)).error().Message(), "invalid encrypted manifest");
  // First and last byte of the magic, salt and nonce, then the first ciphertext byte and the last
  // tag byte. A changed magic is refused as a format error; from offset 8 on, the tag has to catch
  // the change.
  for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{39}, size_t{40}, size_t{51}, size_t{52},
                    env->size() - 1}) {
    Bytes flipped = *env;
    flipped[at] ^= 0x01;
    auto r = OpenManifest(kSeed, flipped);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              at < 8 ? "invalid encrypted manifest" : "encrypted manifest authentication failed")
        << at;
  }
}

TEST(EnvelopeTest, DecodingRules) {
  Manifest m = goldenManifest();
  ASSERT_TRUE(authenticate(kSeed, m));
  const std::string json = *canonical(m, true);
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = json;
    const size_t at = s.find(from);
    // A pattern that does not occur is reported here, and then s.replace throws on npos, so a case
    // cannot silently run on unchanged text.
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  // Spacing, key order and key case do not matter, and U+017F, the long s, counts as an s in a
  // key. A null leaves the field unset. Texts that decode still go through manifest validation:
  // size 12 would split as 6 and 6, so piece 0 should be 22 bytes and not 23.
  const struct {
    const char* what;
    std::string text;
    const char* want;  // nullptr: opens to the same manifest
  } cases[] = {
      {"spacing", " \n" + replace(",\"size\":13,", " ,\r\n\t\"size\" : 13 , ") + " \n", nullptr},
      {"key case", replace("\"version\"", "\"VerSion\""), nullptr},
      {"long s",
       replace("\"salt\"",
               "\"\xc5\xbf"
               "alt\""),
       nullptr},
      {"key order", "{\"size\":13," + replace(",\"size\":13", "").substr(1), nullptr},
      {"null field", replace("{\"version\"", "{\"recovery_hosts\":null,\"version\""), nullptr},
      {"extra key", replace("{\"version\"", "{\"extra\":1,\"version\""),
       "invalid manifest encoding"},
      {"extra shard key", replace("\"size\":23}", "\"size\":23,\"x\":0}"),
       "invalid manifest encoding"},
      {"string number", replace("\"size\":13", "\"size\":\"13\""), "invalid manifest encoding"},
      {"fraction", replace("\"size\":13", "\"size\":13.0"), "invalid manifest encoding"},
      {"hosts range", replace("{\"version\"", "{\"recovery_hosts\":256,\"version\""),
       "invalid manifest encoding"},
      {"array", "[" + json + "]", "invalid manifest encoding"},
      {"broken", json.substr(0, json.size() - 1), "invalid manifest encoding"},
      {"empty", "", "invalid manifest encoding"},
      {"trailing", json + " {}", "trailing manifest data"},
      {"trailing junk", json + "x", "trailing manifest data"},
      {"changed value", replace("\"size\":13", "\"size\":12"), "invalid manifest shard 0"},
      {"changed byte", replace("\"hash\":\"c5", "\"hash\":\"c6"),
       "file manifest authentication failed"},
      {"changed name", replace("draft", "graft"), "file manifest authentication failed"},
  };
  for (const auto& c : cases) {
    // The hand-built envelope carries a valid tag, so opening gets as far as the JSON and the
    // outcome depends on that text alone.
    auto r = OpenManifest(kSeed, sealRaw(c.text));
    if (c.want == nullptr) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
      // Authentication holds although the text differs from the canonical one, so it covers the
      // decoded values and not the bytes received.
      EXPECT_EQ(*r, m) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message(), c.want) << c.what;
    }
  }
}

}  // namespace
}  // namespace ekv::filecrypto
