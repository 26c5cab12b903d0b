/*
 * Checks the shard protocol from its frame codec and stripe locks up to a running server. The
 * frame tests run on an in-memory stream; the server tests start one node with a vault and three
 * allowlisted clients, send hand-written JSON over real streams and compare the replies as exact
 * text. A request passes through a fresh stream, the frame, the ready reply, then the raw body,
 * and its result is collected in one outcome record. Coroutines run on the fixture's loop while
 * the test thread waits, so state shared with callbacks must outlive them or be waited for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "localfs/fault_fs.hpp"
#include "p2p/node.hpp"
#include "p2p/testing.hpp"
#include "p2p/testing_nodes.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/libp2p/host/testing.hpp"

namespace ekv::p2p {
namespace {

using namespace std::chrono_literals;
using libp2p::testing::Loop;

// Builds a frame by hand, apart from the codec under test, so that an error in the codec's own
// header can't cancel itself out. The head is a 4-byte big-endian length; the upper two bytes stay
// 0, which holds for text of up to 65,535 bytes.
Bytes frame(std::string_view json) {
  // Sized up front: growing the 4-byte head draws a false -Warray-bounds from g++ 12 at -O3.
  Bytes out(4 + json.size());
  // The 26-byte probe gets the head 00 00 00 1a, and a body of 16,384 bytes gets 00 00 40 00.
  out[2] = static_cast<uint8_t>(json.size() >> 8);
  out[3] = static_cast<uint8_t>(json.size());
  std::copy(json.begin(), json.end(), out.begin() + 4);
  return out;
}

// Joins two frames so that one write carries both, as a proofs request needs: its list of indices
// follows in a second frame.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Bytes in, bytes out, no network.
struct MemStream final : libp2p::ByteStream {
  Bytes in;
  // Never passes in.size(), because a read takes no more than what is left; that is why the test
  // for the end can be a plain equality.
  size_t pos = 0;
  Bytes out;
  Task<Result<size_t>> ReadSome(base::MutableByteView buf) override {
    // The end is an error and not a read of 0 bytes, so a frame or payload cut short surfaces as
    // EOF in the reader.
    if (pos == in.size()) co_return base::Fail(base::ErrEOF);
    size_t n = std::min(buf.size(), in.size() - pos);
    std::copy_n(in.begin() + static_cast<ptrdiff_t>(pos), n, buf.begin());
    pos += n;
    co_return n;
  }
  Task<Status> Write(base::ByteView data) override {
    out.insert(out.end(), data.begin(), data.end());
    co_return base::Ok();
  }
  void Abort() override {}
};

// The smallest message that goes through the codec both ways. It declares just these two keys,
// which is what makes a frame with a further "x" key fail to decode.
struct Probe {
  int64_t version = 0;
  std::string op;
  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("op", op);
  }
};

TEST(Frame, Codec) {
  Loop loop;
  auto read = [&](Bytes wire) -> Status {
    MemStream s;
    s.in = std::move(wire);
    auto body = loop.Run(readFrameBody(s));
    if (!body) return base::Fail(body.error());
    Probe p;
    return decodeFrame(*body, p);
  };
  const std::string probe = R"({"version":2,"op":"probe"})";
  const std::string prefix = R"({"version":2,"op":")";
  // Fills the body to exactly the largest size allowed: the prefix is 19 bytes and the closing
  // quote and brace are 2, which leaves 16,363 times x.
  std::string padded = prefix + std::string(16384 - prefix.size() - 2, 'x') + R"("})";
  ASSERT_EQ(padded.size(), 16384u);
  struct Case {
    const char* name;
    Bytes wire;
    const char* err;  // null: read
  };
  // The oversized cases hold a head and no body: 00 00 40 01 is 16,385. The size must therefore be
  // refused before the body is read, or these cases would end in EOF instead. Spaces and a newline
  // after the value are accepted; a second value or other text is not.
  const Case cases[] = {
      {"plain", frame(probe), nullptr},
      {"16,384 bytes", frame(padded), nullptr},
      {"trailing spaces", frame(probe + "  \n"), nullptr},
      {"empty", Bytes{0, 0, 0, 0}, "frame size out of range"},
      {"16,385 bytes", Bytes{0, 0, 0x40, 0x01}, "frame size out of range"},
      {"huge", Bytes{0xff, 0, 0, 1}, "frame size out of range"},
      {"second value", frame(probe + "{}"), "trailing frame data"},
      {"trailing text", frame(probe + "x"), "trailing frame data"},
      {"short body", Bytes{0, 0, 0, 9, '{'}, "EOF"},
      {"short header", Bytes{0, 0}, "EOF"},
  };
  for (const auto& c : cases) {
    auto st = read(c.wire);
    if (!c.err) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.err) << c.name;
    }
  }
  // An undeclared key is an error of its own. The check makes sure it isn't reported as trailing
  // data, which would mean that the decoder stopped in the wrong place.
  auto unknown = read(frame(R"({"version":2,"op":"probe","x":1})"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Message(), "trailing frame data");

  // The op alone has 16,384 characters, so its quotes and the other key push the body over the
  // limit.
  Probe big{2, std::string(16384, 'x')};
  EXPECT_TRUE(encodeFrame(big).error().Is(ErrFrameSize));
  MemStream w;
  EXPECT_FALSE(loop.Run(writeFrame(w, big)));
  EXPECT_TRUE(w.out.empty()) << "nothing written";
  ASSERT_TRUE(loop.Run(writeFrame(w, Probe{2, "probe"})));
  // The same stream took the refused write before, so equality with a single frame also shows that
  // the failure left no stray head behind.
  EXPECT_EQ(w.out, frame(probe));
}

TEST(Frame, PayloadProgressCountsWhatArrivedBeforeAFailure) {
  Loop loop;
  struct Case {
    const char* name;
    size_t sent;
    std::vector<size_t> progress;
  };
  const size_t want = 140'000;
  // Progress is reported per piece of up to 64 KiB: 140,000 is 65,536 + 65,536 + 8,928. A stream
  // that ends at 100,000 still reports the 34,464 bytes of its unfinished piece, while a piece
  // with no bytes at all makes no call.
  const Case cases[] = {
      {"all of it", want, {65536, 65536, 8928}},
      {"cut inside the second piece", 100'000, {65536, 34464}},
      {"cut at a piece's end", 65536, {65536}},
      {"nothing", 0, {}},
  };
  for (const auto& c : cases) {
    MemStream s;
    s.in.assign(c.sent, 7);
    std::vector<size_t> seen;
    Bytes buf(want);
    auto st = loop.Run(readPayload(s, buf, [&seen](size_t n) { seen.push_back(n); }));
    EXPECT_EQ(bool(st), c.sent == want) << c.name;
    EXPECT_EQ(seen, c.progress) << c.name;
  }
}

TEST(Frame, NamesAndStripes) {
  EXPECT_EQ(hashData(base::AsBytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(validHash(std::string(64, 'f')));
  EXPECT_FALSE(validHash(std::string(64, 'F')));
  EXPECT_FALSE(validHash(std::string(63, 'a')));
  // The leading digit of the name has no effect: 1abc gives 0xabc, and ffff gives 0xfff. Stripes
  // thus run from 0 to 4,095, and different shards can share one.
  EXPECT_EQ(shardStripe("ffff" + std::string(60, '0')), 0xfffu);
  EXPECT_EQ(shardStripe("1abc" + std::string(60, '0')), 0xabcu);
  EXPECT_EQ(shardStripe("0001" + std::string(60, '0')), 1u);
}

TEST(StripeLocks, WaitersAndCancellation) {
  Loop loop;
  stripeLocks locks;
  // Keeps stripe 7 taken until the explicit Unlock below. The guard from TryLock(8) is a temporary
  // and ends with its statement.
  auto held = locks.TryLock(7);
  ASSERT_TRUE(held);
  EXPECT_FALSE(locks.TryLock(7));
  EXPECT_TRUE(locks.TryLock(8));

  // A waiter whose context ends gives up without taking the stripe.
  auto gave_up = loop.Run(locks.Lock(7, base::WithTimeout(20ms)));
  EXPECT_TRUE(gave_up.error().Is(base::ErrTimeout));

  std::promise<bool> got;
  asio::co_spawn(loop.Ctx(), locks.Lock(7, {}),
                 [&](std::exception_ptr, Result<stripeLocks::Guard> g) {
                   const bool ok = bool(g);
                   // The stripe is given back before the promise is set, because the test thread
                   // tries the same stripe as soon as the future is ready.
                   if (g) g->Unlock();
                   got.set_value(ok);
                 });
  // Gives the second waiter time to queue up, so that Unlock has someone to wake.
  std::this_thread::sleep_for(20ms);
  held->Unlock();
  EXPECT_TRUE(got.get_future().get());
  EXPECT_TRUE(locks.TryLock(7)) << "the waiter let go";
}

// ---- the server ----

using testing::lan;

// Has the form the server accepts for a lease: 64 lower-case hex digits. A single upper-case digit
// is enough to be refused, as the authorizer test shows.
const std::string kLease(64, 'e');

struct Outcome {
  std::vector<std::string> frames;  // reply frames as JSON text
  // Either the full number of bytes asked for or empty; a payload that breaks off is dropped.
  Bytes payload;
  // True if the request could not be written or the stream ended with anything but EOF. A server
  // that answers and closes leaves it false.
  bool reset = false;
};

class ShardTest : public testing::NodeFixture {
 protected:
  // The vault has room for four shards, which the tests of a full vault rely on. All three clients
  // are on the write allowlist before they connect, so they may put without a lease until a test
  // changes the list or sets an authorizer.
  void SetUp() override {
    auto cfg = lan(1);
    cfg.Deroz = vault(4);
    ASSERT_TRUE(cfg.Deroz);
    server_ = start(cfg);
    for (uint8_t i = 0; i < 3; ++i) clients_.push_back(start(lan(static_cast<uint8_t>(10 + i))));
    std::vector<std::string> ids;
    for (auto& c : clients_) ids.push_back(c->ID());
    ASSERT_TRUE(server_->SetWriteAllowlist(ids));
    for (auto& c : clients_) ASSERT_TRUE(loop_.Run(c->Connect({}, server_->Addresses().at(0))));
  }
  // Takes the node by value so that the coroutine holds it for as long as it runs. The target is
  // always server_; a test with another server opens its own stream.
  Task<Result<std::shared_ptr<libp2p::Stream>>> open(std::shared_ptr<Node> from,
                                                     std::string protocol) {
    std::vector<std::string> protocols{std::move(protocol)};
    auto s = co_await from->OpenStream(base::WithTimeout(10s), server_->Host()->Id(), protocols);
    co_return s;
  }
  // Sends `request`; after a ready frame sends `body`; reads reply frames
  // (and `payload` raw bytes after the first one) until the stream ends.
  static Task<Outcome> talk(std::shared_ptr<libp2p::Stream> s, Bytes request, Bytes body,
                            size_t payload) {
    Outcome o;
    // A refused stream can fail as early as here, and counts as a reset just like one that breaks
    // off during a read.
    if (!co_await s->Write(request)) {
      o.reset = true;
      co_return o;
    }
    for (;;) {
      auto f = co_await readFrameBody(*s);
      if (!f) {
        o.reset = !f.error().Is(base::ErrEOF);
        co_return o;
      }
      o.frames.emplace_back(base::AsText(*f));
      // The body goes out only after the exact ready reply, so a put that is refused up front
      // sends no data. The result of the write is ignored because the server may already have
      // given up; the next read shows how the stream ended.
      if (o.frames.size() == 1 && o.frames[0] == R"({"ok":true})" && !body.empty())
        (void)co_await s->Write(body);
      // Shard bytes follow the first reply without a head of their own. They have to be taken
      // here, or the next round would read their first four bytes as a frame length.
      if (o.frames.size() == 1 && payload > 0 &&
          o.frames[0].find(R"("ok":true)") != std::string::npos) {
        o.payload.resize(payload);
        if (!co_await libp2p::ReadFull(*s, o.payload)) o.payload.clear();
      }
    }
  }
  // Runs one request on a stream of its own and waits for its end. An empty protocol stands for
  // the server's normal one. If the stream can't be opened, the test is marked as failed and the
  // outcome has no frames.
  Outcome run(Bytes request, Bytes body = {}, size_t payload = 0, size_t client = 0,
              std::string protocol = {}) {
    if (protocol.empty()) protocol = server_->Protocol();
    auto s = loop_.Run(open(clients_[client], protocol));
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return {};
    }
    return loop_.Run(talk(*s, std::move(request), std::move(body), payload));
  }
  // Two reply frames mean that the server asked for the data and then gave its verdict; one frame
  // means that it refused before any data was sent. Two frames alone don't prove success, since a
  // hash mismatch also comes after the ready reply.
  Outcome put(const Bytes& data, std::string lease = {}, size_t client = 0) {
    std::string req = base::Sprintf(R"({"version":2,"op":"put","hash":"%s","size":%zu)",
                                    hashData(data).c_str(), data.size());
    if (!lease.empty()) req += R"(,"lease_id":")" + lease + "\"";
    return run(frame(req + "}"), data, 0, client);
  }

  std::shared_ptr<Node> server_;
  std::vector<std::shared_ptr<Node>> clients_;
};

// The replies are compared as whole strings, so the order of the keys and the absence of others
// are part of what is tested.
std::string err(const char* code) { return base::Sprintf(R"({"ok":false,"error":"%s"})", code); }

TEST_F(ShardTest, ErrorCodesInTheirOrder) {
  // One leaf of 4,096 bytes, so index 0 is its only valid proof and index 1 is already past the
  // end.
  Bytes small(4096, 1);
  ASSERT_EQ(put(small).frames.size(), 2u);
  const std::string h = hashData(small);
  const std::string missing = hashData(base::AsBytes("missing"));
  auto req = [](std::string body) { return frame("{\"version\":2," + body + "}"); };
  struct Case {
    const char* name;
    Bytes request;
    std::string reply;  // empty: reset without a reply
  };
  // Several requests break two rules at once, and the expected code shows which is checked first.
  // A delete without a hash is invalid_hash, not unknown_operation. A proof at 1,024 of a missing
  // shard is invalid_index, not shard_unavailable: 4 MiB in leaves of 4,096 bytes end at index
  // 1,023, so that limit needs no lookup.
  const Case cases[] = {
      {"version 1", frame(R"({"version":1,"op":"probe"})"), err("unsupported_version")},
      {"lease on a get", req(R"("op":"get","hash":")" + h + R"(","lease_id":")" + kLease + "\""),
       err("invalid_request")},
      {"probe", req(R"("op":"probe")"), R"({"ok":true,"storage":true})"},
      {"probe with a hash", req(R"("op":"probe","hash":")" + h + "\""), err("invalid_request")},
      {"unknown op, no hash", req(R"("op":"delete")"), err("invalid_hash")},
      {"unknown op", req(R"("op":"delete","hash":")" + h + "\""), err("unknown_operation")},
      {"upper-case hash", req(R"("op":"get","hash":")" + std::string(64, 'A') + "\""),
       err("invalid_hash")},
      {"get with a size", req(R"("op":"get","size":1,"hash":")" + h + "\""),
       err("invalid_request")},
      {"missing shard", req(R"("op":"get","hash":")" + missing + "\""), err("shard_unavailable")},
      {"put of 0", req(R"("op":"put","hash":")" + h + "\""), err("invalid_size")},
      {"put of 4 MiB + 1", req(R"("op":"put","size":4194305,"hash":")" + h + "\""),
       err("invalid_size")},
      {"put with an index", req(R"("op":"put","size":1,"index":1,"hash":")" + h + "\""),
       err("invalid_size")},
      {"put with a lease, no authorizer",
       req(R"("op":"put","size":1,"hash":")" + h + R"(","lease_id":")" + kLease + "\""),
       err("upload_not_authorized")},
      {"proof at 1,024", req(R"("op":"proof","index":1024,"hash":")" + missing + "\""),
       err("invalid_index")},
      {"proof past the last leaf", req(R"("op":"proof","index":1,"hash":")" + h + "\""),
       err("invalid_index")},
      {"proof with a size", req(R"("op":"proof","size":1,"hash":")" + h + "\""),
       err("invalid_request")},
      {"proofs of 5", req(R"("op":"proofs","size":5,"hash":")" + h + "\""), err("invalid_request")},
      {"proofs with an index", req(R"("op":"proofs","size":1,"index":1,"hash":")" + h + "\""),
       err("invalid_request")},
      {"proofs count differs",
       concat(req(R"("op":"proofs","size":2,"hash":")" + h + "\""), frame("[0,0,0]")),
       err("invalid_request")},
      {"proofs of a missing shard",
       concat(req(R"("op":"proofs","size":1,"hash":")" + missing + "\""), frame("[0]")),
       err("shard_unavailable")},
      {"undeclared key", frame(R"({"version":2,"op":"probe","extra":1})"), ""},
      {"bad frame", Bytes{0, 0, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    auto o = run(c.request);
    // A request that can't be decoded gets no error code; the server resets the stream.
    if (c.reply.empty()) {
      EXPECT_TRUE(o.frames.empty()) << c.name;
      EXPECT_TRUE(o.reset) << c.name;
    } else {
      ASSERT_EQ(o.frames.size(), 1u) << c.name;
      EXPECT_EQ(o.frames[0], c.reply) << c.name;
      EXPECT_FALSE(o.reset) << c.name;
    }
  }

  Bytes wrong = small;
  wrong[0] ^= 1;
  // The name belongs to other data, but the server can't tell until all 4,096 bytes are in. The
  // ready reply therefore comes first and the mismatch second.
  auto mismatch = run(
      frame(base::Sprintf(R"({"version":2,"op":"put","hash":"%s","size":4096})", missing.c_str())),
      wrong);
  EXPECT_EQ(mismatch.frames, (std::vector<std::string>{R"({"ok":true})", err("hash_mismatch")}));
}

TEST_F(ShardTest, PutGetAndProofs) {
  // 12,388 bytes make four leaves, the last of 100 bytes, so the proof at index 3 covers a short
  // leaf.
  Bytes data(3 * 4096 + 100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const std::string h = hashData(data);
  auto stored = put(data);
  EXPECT_EQ(stored.frames,
            (std::vector<std::string>{
                R"({"ok":true})",
                base::Sprintf(R"({"ok":true,"hash":"%s","size":%zu})", h.c_str(), data.size())}));
  EXPECT_TRUE(vault_->Has(h));

  auto got = run(frame(R"({"version":2,"op":"get","hash":")" + h + "\"}"), {}, data.size());
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0],
            base::Sprintf(R"({"ok":true,"hash":"%s","size":%zu})", h.c_str(), data.size()));
  EXPECT_EQ(got.payload, data);

  // The indices are out of order on purpose of the check: the replies must follow the request, one
  // frame per index, and not be sorted.
  auto proofs = run(
      concat(frame(R"({"version":2,"op":"proofs","size":2,"hash":")" + h + "\"}"), frame("[3,1]")));
  ASSERT_EQ(proofs.frames.size(), 2u);
  // The root is computed from the local bytes, so a proof that verifies is tied to what was put
  // and not to anything the server claims.
  const std::string root = proof::MerkleRoot(data);
  for (size_t i = 0; i < 2; ++i) {
    auto r = json::Decode<shardResponse>(proofs.frames[i], json::kStrict);
    ASSERT_TRUE(r && r->OK && r->Proof);
    EXPECT_EQ(r->Proof->Index, i == 0 ? 3u : 1u);
    EXPECT_TRUE(proof::Verify(root, *r->Proof));
  }
  auto one = run(frame(R"({"version":2,"op":"proof","index":2,"hash":")" + h + "\"}"));
  ASSERT_EQ(one.frames.size(), 1u);
  EXPECT_NE(one.frames[0].find(R"("index":2)"), std::string::npos);

  // A vault that failed for good refuses writes and reads alike.
  ASSERT_TRUE(vault_->Close());
  EXPECT_EQ(put(Bytes(10, 4)).frames.back(), err("storage_write_failed"));
  EXPECT_EQ(run(frame(R"({"version":2,"op":"get","hash":")" + h + "\"}")).frames.back(),
            err("shard_unavailable"));
}

// Pieces of several parts go to the vault as they arrive; one that is wrong
// anywhere is refused at its end and leaves nothing, also in a full vault.
TEST_F(ShardTest, LongPiecesAreCheckedWhole) {
  auto request = [](const std::string& hash, size_t size) {
    return frame(
        base::Sprintf(R"({"version":2,"op":"put","hash":"%s","size":%zu})", hash.c_str(), size));
  };
  auto receipt = [](const Bytes& d) {
    return base::Sprintf(R"({"ok":true,"hash":"%s","size":%zu})", hashData(d).c_str(), d.size());
  };
  std::vector<Bytes> pieces(4, Bytes(1536 * 1024 + 7));
  for (auto& p : pieces) ASSERT_TRUE(crypto::RandomBytes(p));
  const std::string ready = R"({"ok":true})";
  // One flipped bit in the first byte, inside, or in the last byte must be found alike. The last
  // position fails if the hash is settled before the final bytes are counted.
  for (size_t at : {size_t(0), size_t(700 * 1024), pieces[0].size() - 1}) {
    Bytes wrong = pieces[0];
    wrong[at] ^= 1;
    EXPECT_EQ(run(request(hashData(pieces[0]), wrong.size()), wrong).frames,
              (std::vector<std::string>{ready, err("hash_mismatch")}))
        << at;
  }
  // Three refused puts must leave neither a shard nor a used slot. A single slot lost here would
  // make one of the next four puts fail.
  EXPECT_EQ(vault_->Stats().Shards, 0);
  // Every slot is free again: the vault's four take four pieces.
  for (const auto& p : pieces)
    EXPECT_EQ(put(p).frames, (std::vector<std::string>{ready, receipt(p)}));
  auto got = run(frame(R"({"version":2,"op":"get","hash":")" + hashData(pieces[3]) + "\"}"), {},
                 pieces[3].size());
  EXPECT_EQ(got.payload, pieces[3]);

  Bytes extra(pieces[0].size());
  ASSERT_TRUE(crypto::RandomBytes(extra));
  Bytes extra_wrong = extra;
  extra_wrong[9] ^= 1;
  // With four shards stored the vault is full. A wrong fifth piece is still reported as a
  // mismatch, a correct one as a failed write, and a piece that is already stored gets its normal
  // receipt because it needs no new slot.
  EXPECT_EQ(run(request(hashData(extra), extra.size()), extra_wrong).frames.back(),
            err("hash_mismatch"));
  EXPECT_EQ(put(extra).frames.back(), err("storage_write_failed"));
  EXPECT_EQ(put(pieces[1]).frames.back(), receipt(pieces[1]));
  EXPECT_EQ(vault_->Stats().Shards, 4);
}

// Gets read into buffers the server keeps from one get to the next, and send
// in 64 KiB steps under a priority: each reply carries exactly its own piece,
// one at a time or beside another.
TEST_F(ShardTest, GetsOfEverySizeGetTheirOwnBytes) {
  server_->SetPriority(std::make_shared<Priority>());
  std::vector<Bytes> pieces{Bytes(kMaxShard), Bytes(100'001), Bytes(1)};
  for (auto& p : pieces) {
    ASSERT_TRUE(crypto::RandomBytes(p));
    ASSERT_EQ(put(p).frames.size(), 2u);
  }
  auto get = [](const Bytes& p) {
    return frame(R"({"version":2,"op":"get","hash":")" + hashData(p) + "\"}");
  };
  auto check = [](const Outcome& o, const Bytes& p, const char* what) {
    ASSERT_EQ(o.frames.size(), 1u) << what;
    EXPECT_EQ(o.frames[0],
              base::Sprintf(R"({"ok":true,"hash":"%s","size":%zu})", hashData(p).c_str(), p.size()))
        << what;
    EXPECT_TRUE(o.payload == p) << what;
    EXPECT_FALSE(o.reset) << what;
  };
  // The order puts a 1-byte get right after a 4 MiB one and a long get after a short one, so bytes
  // or a length left over in a reused buffer would show up in the reply.
  for (size_t i : {0, 1, 2, 0, 2})
    check(run(get(pieces[i]), {}, pieces[i].size()), pieces[i], "one");
  for (int round = 0; round < 3; ++round) {
    std::promise<Outcome> beside;
    auto s = *loop_.Run(open(clients_[1], server_->Protocol()));
    asio::co_spawn(loop_.Ctx(), talk(s, get(pieces[0]), {}, pieces[0].size()),
                   [&](std::exception_ptr, Outcome o) { beside.set_value(std::move(o)); });
    check(run(get(pieces[1]), {}, pieces[1].size()), pieces[1], "beside a longer one");
    // Also keeps the promise alive: the coroutine's handler refers to it, so the round must not
    // end before the value is set.
    check(beside.get_future().get(), pieces[0], "beside a shorter one");
  }
}

TEST_F(ShardTest, WithoutAVaultOnlyProbesWork) {
  auto bare = start(lan(20));
  ASSERT_TRUE(loop_.Run(clients_[0]->Connect({}, bare->Addresses().at(0))));
  const std::string h(64, 'a');
  // A probe still succeeds, but its reply lacks the storage key. The delete has no hash and yet
  // gets not_storage_host, so the missing vault is noticed before the fields are checked.
  for (auto [request, reply] :
       {std::pair{std::string(R"({"version":2,"op":"probe"})"), std::string(R"({"ok":true})")},
        std::pair{R"({"version":2,"op":"get","hash":")" + h + "\"}", err("not_storage_host")},
        std::pair{std::string(R"({"version":2,"op":"delete"})"), err("not_storage_host")}}) {
    auto st = loop_.Run(clients_[0]->OpenStream(base::WithTimeout(10s), bare->Host()->Id(),
                                                std::vector<std::string>{bare->Protocol()}));
    ASSERT_TRUE(st);
    auto o = loop_.Run(talk(*st, frame(request), {}, 0));
    EXPECT_EQ(o.frames, std::vector<std::string>{reply}) << request;
  }
}

TEST_F(ShardTest, FileDataOnlyStreams) {
  const std::string relayed = "/test/relayed-file/1";
  // The handler is stored in the server's own host. A strong pointer in it could keep the node
  // alive through itself.
  std::weak_ptr<Node> weak = server_;
  server_->Host()->SetStreamHandler(relayed,
                                    [weak](std::shared_ptr<libp2p::Stream> s) -> Task<void> {
                                      if (auto n = weak.lock())
                                        n->handleShardStream(std::move(s), true);
                                      co_return;
                                    });
  const std::string h(64, 'a');
  // These requests carry no hash, so the refusal has to come from the operation before the other
  // fields are looked at. The put below passes on the same kind of stream.
  for (const char* op : {"probe", "proof", "proofs"}) {
    auto o = run(frame(base::Sprintf(R"({"version":2,"op":"%s"})", op)), {}, 0, 0, relayed);
    EXPECT_EQ(o.frames, std::vector<std::string>{err("file_data_only")}) << op;
  }
  Bytes data(100, 9);
  auto o = run(frame(base::Sprintf(R"({"version":2,"op":"put","hash":"%s","size":100})",
                                   hashData(data).c_str())),
               data, 0, 0, relayed);
  EXPECT_EQ(o.frames.size(), 2u);
}

TEST_F(ShardTest, AuthorizerAndAllowlist) {
  Bytes a(50, 1), b(60, 2), c(70, 3);
  // No authorizer: allowlisted peers put without a lease, others not at all.
  EXPECT_EQ(put(a, kLease).frames.back(), err("upload_not_authorized"));
  EXPECT_EQ(put(a).frames.size(), 2u);
  ASSERT_TRUE(server_->SetWriteAllowlist({}));
  EXPECT_EQ(put(b).frames.back(), err("upload_not_authorized"));

  struct Call {
    std::string peer, lease, hash;
    uint32_t size;
  };
  // The server keeps the authorizer after this test body has returned, so the captured state is
  // shared instead of borrowed from the stack.
  auto calls = std::make_shared<std::vector<Call>>();
  auto verdict = std::make_shared<std::atomic<bool>>(true);
  server_->SetUploadAuthorizer([calls, verdict](Context, std::string peer, std::string lease,
                                                std::string hash, uint32_t size) -> Task<Status> {
    calls->push_back({peer, lease, hash, size});
    if (!verdict->load()) co_return base::Fail("lease is not funded");
    co_return base::Ok();
  });
  EXPECT_EQ(put(b).frames.back(), err("storage_lease_required"));
  // A malformed lease is treated like a missing one. The allowlist is empty by now, so the put
  // that follows succeeds on the authorizer's word alone.
  EXPECT_EQ(put(b, std::string("E").append(kLease.substr(1))).frames.back(),
            err("storage_lease_required"));
  EXPECT_EQ(put(b, kLease).frames.size(), 2u);
  EXPECT_TRUE(vault_->HasLease(hashData(b), kLease));
  *verdict = false;
  auto refused = put(c, kLease);
  EXPECT_EQ(refused.frames, std::vector<std::string>{err("storage_lease_not_authorized")});
  // One call for b and one for c: the puts with no lease or a malformed one never reached the
  // authorizer.
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ(calls->at(0).peer, clients_[0]->ID());
  EXPECT_EQ(calls->at(0).lease, kLease);
  EXPECT_EQ(calls->at(0).hash, hashData(b));
  EXPECT_EQ(calls->at(0).size, 60u);
}

TEST_F(ShardTest, StreamAndPayloadBudgets) {
  auto openMany = [&](size_t client, size_t n) {
    std::vector<std::shared_ptr<libp2p::Stream>> out;
    for (size_t i = 0; i < n; ++i) {
      // A refused stream is reset at once, which can already fail its opening.
      auto s = loop_.Run(open(clients_[client], server_->Protocol()));
      if (s) out.push_back(*s);
    }
    return out;
  };
  auto probeAll = [&](std::vector<std::shared_ptr<libp2p::Stream>>& streams) {
    size_t answered = 0;
    for (auto& s : streams) {
      auto o = loop_.Run(talk(s, frame(R"({"version":2,"op":"probe"})"), {}, 0));
      answered += o.frames.size();
    }
    return answered;
  };
  {
    auto seven = openMany(0, 7);
    // Lets the server accept or refuse all seven while they are idle. A probe ends its stream, so
    // probing too early could free a place for the seventh.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(probeAll(seven), 6u) << "the 7th stream of one peer";
  }
  {
    auto a = openMany(0, 6), b = openMany(1, 6);
    std::this_thread::sleep_for(200ms);
    // Client 2 has no other stream, so its refusal can only come from the total of 12. The first
    // twelve are probed afterwards, because answering them earlier would free their places.
    auto c = openMany(2, 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(probeAll(c), 0u) << "the 13th stream in all";
    EXPECT_EQ(probeAll(a) + probeAll(b), 12u);
  }

  // Puts that stall after the ready frame hold their payload slots.
  std::set<size_t> stripes;
  auto stalled = [&](size_t client) {
    Bytes d;
    // Draws data until its stripe is new. Two stalled puts on one stripe would wait for each
    // other's lock, and the test would no longer measure the payload slots.
    do {
      d = Bytes(32);
      (void)crypto::RandomBytes(d);
    } while (!stripes.insert(shardStripe(hashData(d))).second);
    auto s = *loop_.Run(open(clients_[client], server_->Protocol()));
    auto req = frame(
        base::Sprintf(R"({"version":2,"op":"put","hash":"%s","size":32})", hashData(d).c_str()));
    EXPECT_TRUE(loop_.Run(s->Write(req)));
    auto ready = loop_.Run(readFrameBody(*s));
    EXPECT_TRUE(ready && base::AsText(*ready) == R"({"ok":true})");
    return s;
  };
  std::vector<std::shared_ptr<libp2p::Stream>> held;
  for (int i = 0; i < 4; ++i) held.push_back(stalled(0));
  EXPECT_EQ(put(Bytes(8, 1), {}, 0).frames, std::vector<std::string>{err("busy")})
      << "the 5th of one peer";
  // Brings the total to eight. The next put comes from client 2, which holds no slot itself, so
  // busy there means the limit over all peers.
  for (int i = 0; i < 4; ++i) held.push_back(stalled(1));
  EXPECT_EQ(put(Bytes(8, 1), {}, 2).frames, std::vector<std::string>{err("busy")})
      << "the 9th in all";
  // The reset ends the stalled puts, and the pause gives the server time to notice and return
  // their slots.
  for (auto& s : held) s->Reset();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(put(Bytes(8, 1), {}, 2).frames.size(), 2u) << "slots come back";
}

TEST_F(ShardTest, PutRacingGetNeverTears) {
  for (int round = 0; round < 10; ++round) {
    Bytes data(256 * 1024);
    ASSERT_TRUE(crypto::RandomBytes(data));
    const std::string h = hashData(data);
    std::promise<Outcome> got;
    auto s = *loop_.Run(open(clients_[1], server_->Protocol()));
    asio::co_spawn(
        loop_.Ctx(),
        talk(s, frame(R"({"version":2,"op":"get","hash":")" + h + "\"}"), {}, data.size()),
        [&](std::exception_ptr, Outcome o) { got.set_value(std::move(o)); });
    auto stored = put(data);
    EXPECT_EQ(stored.frames.size(), 2u);
    auto o = got.get_future().get();
    ASSERT_EQ(o.frames.size(), 1u);
    // Either outcome of the race is right: the get came too early, or it found the shard. What may
    // not happen is an ok reply with missing or mixed bytes.
    if (o.frames[0] != err("shard_unavailable")) {
      EXPECT_EQ(o.payload, data) << round;
    }
  }
}

TEST_F(ShardTest, StalledPayloadIsResetAtTheDeadline) {
  const auto before = vault_->Stats().Shards;
  Bytes data(1000, 5);
  auto s = *loop_.Run(open(clients_[0], server_->Protocol()));
  auto t0 = std::chrono::steady_clock::now();
  // Declares 1,000 bytes and sends 500, then waits. The server has to end the stream itself, with
  // a reset and no second frame.
  auto o = loop_.Run(talk(s,
                          frame(base::Sprintf(R"({"version":2,"op":"put","hash":"%s","size":1000})",
                                              hashData(data).c_str())),
                          Bytes(500, 5), 0));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(o.frames, std::vector<std::string>{R"({"ok":true})"});
  EXPECT_TRUE(o.reset);
  // The stream was opened before t0 was taken, so a deadline counted from the opening would look
  // slightly short on this clock; the second of slack covers that.
  EXPECT_GE(took, server_->ShardTimeout() - 1s);
  EXPECT_LT(took, server_->ShardTimeout() + 10s);
  EXPECT_EQ(vault_->Stats().Shards, before);
}

TEST_F(ShardTest, CloseEndsRequestsInFlight) {
  // A get that yields to a long reward round, and a put that stalls mid-payload.
  Bytes data(kMaxShard, 6);
  ASSERT_EQ(put(data).frames.size(), 2u);
  auto prio = std::make_shared<Priority>();
  server_->SetPriority(prio);
  // The round stays open until end_round at the very end, so the get can't finish early because
  // the reward work is over.
  auto end_round = prio->BeginReward();
  auto g = *loop_.Run(open(clients_[0], server_->Protocol()));
  std::promise<Outcome> got;
  asio::co_spawn(loop_.Ctx(),
                 talk(g, frame(R"({"version":2,"op":"get","hash":")" + hashData(data) + "\"}"), {},
                      data.size()),
                 [&](std::exception_ptr, Outcome o) { got.set_value(std::move(o)); });
  auto p = *loop_.Run(open(clients_[1], server_->Protocol()));
  ASSERT_TRUE(loop_.Run(p->Write(
      frame(R"({"version":2,"op":"put","size":100,"hash":")" + hashData(Bytes(100, 1)) + "\"}"))));
  // Both requests need to be under way before Close, or it would have nothing to interrupt.
  std::this_thread::sleep_for(200ms);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(loop_.Run(server_->Close()));
  // 64 pieces behind a reward round would take 2.2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "no request holds Close up";
  auto o = got.get_future().get();
  // A get cut off partway also ends up empty here, since talk drops an incomplete payload.
  EXPECT_TRUE(o.payload.empty()) << "the get stopped with the node";
  end_round();
}

TEST_F(ShardTest, AWaitingAuthorizerHoldsNoStripe) {
  // Two shards of one stripe.
  Bytes a(32, 0), b(32, 0);
  ASSERT_TRUE(crypto::RandomBytes(a));
  // With 4,096 stripes this takes about that many draws on average.
  do {
    ASSERT_TRUE(crypto::RandomBytes(b));
  } while (shardStripe(hashData(b)) != shardStripe(hashData(a)));
  const std::string slow_lease(64, '1'), quick_lease(64, '2');
  auto release = std::make_shared<base::CancelSource>();
  server_->SetUploadAuthorizer([release, slow_lease](Context ctx, std::string, std::string lease,
                                                     std::string, uint32_t) -> Task<Status> {
    if (lease == slow_lease) {
      // The slow lease waits for the test's signal, or for the end of the request's own context,
      // so it can't hang if the test stops before Cancel.
      co_await base::FirstOf(base::AsyncWaitDone(release->Get(), base::kAsTuple),
                             base::AsyncWaitDone(ctx, base::kAsTuple));
    }
    co_return base::Ok();
  });
  std::promise<Outcome> slow;
  auto s = *loop_.Run(open(clients_[0], server_->Protocol()));
  asio::co_spawn(
      loop_.Ctx(),
      talk(s,
           frame(base::Sprintf(R"({"version":2,"op":"put","hash":"%s","size":32,"lease_id":"%s"})",
                               hashData(a).c_str(), slow_lease.c_str())),
           a, 0),
      [&](std::exception_ptr, Outcome o) { slow.set_value(std::move(o)); });
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  // Comes from another client and uses the same stripe. It can finish in time only if the slow put
  // is not holding that stripe while its authorizer waits.
  EXPECT_EQ(put(b, quick_lease, 1).frames.size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "the quick put waited for the slow one";
  // Has to come before the wait on the slow put, which otherwise could not go on.
  release->Cancel();
  EXPECT_EQ(slow.get_future().get().frames.size(), 2u);
}

TEST_F(ShardTest, APurgeOfARevokedLeaseIsNeverUndoneByAPut) {
  // The put's answer, taken before its stripe lock, goes stale when the lease
  // is revoked and purged before the vault write.
  struct Leases {
    // Guards the fields below: the authorizer uses them on the loop while the test thread revokes
    // leases and reads the counts.
    std::mutex mu;
    std::set<std::string> revoked;
    std::map<std::string, int> asked;
    std::mt19937 rnd{4};
  };
  auto leases = std::make_shared<Leases>();
  server_->SetUploadAuthorizer(
      [leases](Context, std::string, std::string lease, std::string, uint32_t) -> Task<Status> {
        bool ok = false;
        int delay = 0;
        {
          std::lock_guard lock(leases->mu);
          // The answer is fixed before the delay of up to 399 microseconds, so a lease revoked
          // meanwhile still gets its old yes.
          ok = !leases->revoked.contains(lease);
          ++leases->asked[lease];
          delay = static_cast<int>(leases->rnd() % 400);
        }
        // Widens the gap between the answer and its use.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(delay));
        co_await t.async_wait(base::kAsTuple);
        if (!ok) co_return base::Fail("lease revoked");
        co_return base::Ok();
      });
  Bytes data(64);
  ASSERT_TRUE(crypto::RandomBytes(data));
  const std::string h = hashData(data);
  std::mt19937 rnd(52);
  int stored = 0, refused = 0, asked_again = 0;
  for (int round = 0; round < 1000; ++round) {
    // A new lease per round, such as 62 zeros and 1a for round 26, keeps the counts and
    // revocations of the rounds apart. The shard stays the same, so the rounds use one stripe.
    const std::string lease = base::Sprintf("%064x", round);
    auto s = *loop_.Run(open(clients_[round % clients_.size()], server_->Protocol()));
    std::promise<Outcome> put_done;
    asio::co_spawn(loop_.Ctx(),
                   talk(s,
                        frame(base::Sprintf(
                            R"({"version":2,"op":"put","hash":"%s","size":64,"lease_id":"%s"})",
                            h.c_str(), lease.c_str())),
                        data, 0),
                   [&](std::exception_ptr, Outcome o) { put_done.set_value(std::move(o)); });
    // Moves the revocation to a random point of up to about 1.5 ms after the put's start: before
    // its first question, between answer and write, or after the write.
    std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 1500));
    {
      std::lock_guard lock(leases->mu);
      // Must come before the purge. In the other order a put could still be granted the lease
      // after the purge had run, and nothing would remove it again.
      leases->revoked.insert(lease);
    }
    auto purged = loop_.Run(server_->PurgeAuthorized(
        base::WithTimeout(10s), lease, h, [](Context) -> Task<Status> { co_return base::Ok(); }));
    EXPECT_TRUE(purged) << round << ": " << purged.error().Message();
    // The put has to be over before the vault is checked, or a late write could slip in after the
    // check.
    auto o = put_done.get_future().get();
    ASSERT_FALSE(vault_->HasLease(h, lease)) << "round " << round << " left a revoked lease";
    if (o.frames.size() == 2) ++stored;
    if (o.frames == std::vector<std::string>{err("storage_lease_not_authorized")}) ++refused;
    std::lock_guard lock(leases->mu);
    // Two questions for one lease mean that the put was asked about again under its stripe lock,
    // which is the case this test is after.
    if (leases->asked[lease] == 2) ++asked_again;
  }
  std::printf("stored then purged %d, refused %d (asked again under the lock %d)\n", stored,
              refused, asked_again);
  // A reply of two frames counts as stored and a lone lease refusal as refused. Any other reply,
  // such as busy, makes the sum fall short.
  EXPECT_EQ(stored + refused, 1000);
  EXPECT_GT(asked_again, 0) << "the race never reached the gap";
}

}  // namespace
}  // namespace ekv::p2p
