// Throughput of the JSON layer and the text encodings, each as a ratio to an
// anchor measured in the same run: simdjson's own DOM parse of the same text
// for JSON, memcpy of the same bytes for the encodings. Run by hand on the
// release preset: build/release/bench/json/ekv_json_bench
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "platform/encoding/encoding.hpp"
#include "platform/json/json.hpp"

namespace {

using namespace ekv;

// One payment record of the test document. Fields lists each key with its member, and both Encode
// and Decode run on this one list. main fills the struct by position in a braced list, so the
// member order matters: swapping amount and nonce would still compile and put the wide random
// value into the wrong key.
struct Transfer {
  std::string from, to;
  uint64_t amount = 0, nonce = 0;
  base::Bytes public_key, signature;
  template <class V>
  void Fields(V& v) {
    v("from", from);
    v("to", to);
    v("amount", amount);
    v("nonce", nonce);
    v("public_key", public_key);
    v("signature", signature);
  }
};

// One element of the top-level array, and also a whole document in the per-block run at the end.
// Transactions nest through the Fields of Transfer. main never sets notes, so the figures cover
// that field only in its absent state.
struct Block {
  uint64_t height = 0;
  std::string parent_hash;
  int64_t time = 0;
  std::vector<Transfer> transactions;
  std::optional<std::vector<std::string>> notes;
  template <class V>
  void Fields(V& v) {
    v("height", height);
    v("parent_hash", parent_hash);
    v("time", time);
    v("transactions", transactions);
    v("notes", notes, json::kOmitEmpty);
  }
};

// Times a single call on the steady clock, which clock adjustments cannot move backwards. Whatever
// fn destroys before it returns counts as well, and the two "freed untimed" cases below are built
// around that.
double Seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  return d.count();
}

// Best of several rounds, in bytes per second.
double Rate(size_t bytes, const std::function<void()>& fn) {
  // Starts above any real duration, so the first round replaces it. The minimum is kept because
  // interference only adds time. `bytes` must be the work of one whole call of fn: 16,777,216
  // bytes in 2 ms come out as about 8.39e9 bytes per second.
  double best = 1e300;
  for (int round = 0; round < 25; ++round) best = std::min(best, Seconds(fn));
  return static_cast<double>(bytes) / best;
}

// The same for several functions, their rounds interleaved, so that a
// machine busy with other work slows the anchor as much as the others. A
// function's `after`, when given, runs after each of its rounds, untimed.
// Enough rounds that the best of each outlasts this VM's stolen time.
std::vector<double> Rates(size_t bytes, const std::vector<std::function<void()>>& fns,
                          const std::vector<std::function<void()>>& after = {}) {
  std::vector<double> best(fns.size(), 1e300);
  for (int round = 0; round < 60; ++round) {
    // Each round runs every function once before any of them runs again, so a slow spell falls on
    // neighbours alike.
    for (size_t i = 0; i < fns.size(); ++i) {
      best[i] = std::min(best[i], Seconds(fns[i]));
      // `after` may be shorter than `fns` or hold empty entries; a nullptr in the list becomes an
      // empty std::function, which tests false here.
      if (i < after.size() && after[i]) after[i]();
    }
  }
  // Turns the best times into rates in place, in the order of `fns`. One byte count serves all of
  // them, so functions passed together must handle the same amount of data.
  for (auto& b : best) b = static_cast<double>(bytes) / b;
  return best;
}

// Each timed body stores something derived from its result here. A volatile write must be carried
// out, so the optimiser cannot treat the result as unused.
volatile size_t sink;

}  // namespace

int main() {
  // The fixed seed gives the same document on each run, as the standard defines this generator's
  // sequence. Adding or moving a draw changes all the data after it.
  std::mt19937_64 rng(1);
  auto bytes = [&](size_t n) {
    base::Bytes b(n);
    // One 64-bit draw per byte, of which the cast keeps the low 8 bits.
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  std::vector<Block> blocks(2000);
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto& b = blocks[i];
    b.height = i;
    b.parent_hash = encoding::HexEncode(bytes(32));
    // Times rise by ten seconds a block: block 3 gets 1700000030.
    b.time = 1700000000 + static_cast<int64_t>(i) * 10;
    for (int t = 0; t < 4; ++t) {
      // 25 bytes are 200 bits, hence 40 Base32 characters, or 44 with the prefix. The amount spans
      // the full 64-bit range and so prints up to 20 digits, while the nonce stays below 1000. A
      // braced list evaluates left to right, which keeps the order of the draws fixed.
      b.transactions.push_back({"ekv1" + encoding::Base32Encode(bytes(25)),
                                "ekv1" + encoding::Base32Encode(bytes(25)), rng(), rng() % 1000,
                                bytes(32), bytes(64)});
    }
  }
  // Encoded once, outside any timing. This text is the input of the parse and decode cases, and
  // its length is also what the encode case is credited with.
  const std::string text = json::Encode(blocks).value();
  const size_t n = text.size();
  std::printf("document: %zu blocks, %zu bytes\n", blocks.size(), n);

  simdjson::dom::parser dom;
  // simdjson reads a little past the end of its input, so it needs this padded copy; making it
  // here keeps the copy out of the anchor's time.
  simdjson::padded_string padded(text);
  // The anchor's parser keeps its tape for the next parse and frees nothing;
  // the results here are freed, which the last two figures leave untimed.
  std::optional<std::vector<Block>> held_records;
  std::optional<json::Value> held_value;
  // The position of each lambda is its index in `rates`, and in the list of `after` functions too.
  // Inserting a case means shifting both that list and the reads of rates[0] to rates[5] below.
  const auto rates = Rates(n,
                           {[&] {
                              simdjson::dom::element e;
                              if (dom.parse(padded).get(e)) std::abort();
                              sink = e.is_array();
                            },
                            [&] {
                              // The decoded records die at the end of the lambda, so this figure
                              // includes freeing 2000 blocks and their 8000 transfers.
                              auto r = json::Decode<std::vector<Block>>(text, json::kStrict);
                              if (!r) std::abort();
                              sink = r->size();
                            },
                            [&] {
                              auto r = json::Encode(blocks);
                              sink = r->size();
                            },
                            [&] {
                              auto r = json::Parse(text);
                              if (!r) std::abort();
                              sink = r->items().size();
                            },
                            [&] {
                              auto r = json::Decode<std::vector<Block>>(text, json::kStrict);
                              if (!r) std::abort();
                              // The move leaves r with next to nothing to destroy inside the timed
                              // call. The holder is empty at this point, since its reset ran after
                              // the previous round, so emplace frees no older result either.
                              held_records.emplace(std::move(*r));
                            },
                            [&] {
                              auto r = json::Parse(text);
                              if (!r) std::abort();
                              held_value.emplace(std::move(*r));
                            }},
                           {nullptr, nullptr, nullptr, nullptr, [&] { held_records.reset(); },
                            [&] { held_value.reset(); }});
  const double anchor = rates[0], decode = rates[1], encode = rates[2], value = rates[3];
  const double decode_kept = rates[4], value_kept = rates[5];
  std::printf("%-34s %9.1f MB/s  ratio 1.00\n", "simdjson DOM parse (anchor)", anchor / 1e6);
  std::printf("%-34s %9.1f MB/s  ratio %.2f\n", "Decode<records> strict", decode / 1e6,
              decode / anchor);
  std::printf("%-34s %9.1f MB/s  ratio %.2f\n", "Encode<records>", encode / 1e6, encode / anchor);
  std::printf("%-34s %9.1f MB/s  ratio %.2f\n", "Parse to Value", value / 1e6, value / anchor);
  std::printf("%-34s %9.1f MB/s  ratio %.2f\n", "Decode<records>, freed untimed", decode_kept / 1e6,
              decode_kept / anchor);
  std::printf("%-34s %9.1f MB/s  ratio %.2f\n", "Parse to Value, freed untimed", value_kept / 1e6,
              value_kept / anchor);

  // Encodings on 4 KiB items (the size of proof leaves and frame fields),
  // into a reused buffer, so that the loops are measured and not the pages.
  const base::Bytes blob = bytes(4096);
  // One round handles 4096 items of 4096 bytes, 16 MiB in all, which makes it long enough for the
  // clock.
  constexpr int kReps = 4096;
  std::vector<uint8_t> copy(blob.size());
  const size_t total = blob.size() * kReps;
  const double mem = Rate(total, [&] {
    for (int i = 0; i < kReps; ++i) {
      std::memcpy(copy.data(), blob.data(), blob.size());
      // Reading a byte back, a different one on each pass, makes the copied data count as used.
      sink = copy[static_cast<size_t>(i) % copy.size()];
    }
  });
  const std::string b64 = encoding::Base64Encode(blob);
  // 8192 digits for 4096 bytes. The decode rates below are still counted in decoded bytes, so that
  // they compare with memcpy.
  const std::string hex = encoding::HexEncode(blob);
  std::string out;
  const double b64e = Rate(total, [&] {
    for (int i = 0; i < kReps; ++i) {
      // Clearing keeps the buffer's capacity, so after the first pass the append needs no new
      // memory.
      out.clear();
      encoding::AppendBase64(out, blob);
      sink = out.size();
    }
  });
  const double b64d = Rate(total, [&] {
    // Unlike the hex decode below, this call hands back a new result each time, and creating and
    // freeing it is part of the figure.
    for (int i = 0; i < kReps; ++i) sink = encoding::Base64Decode(b64)->size();
  });
  const double hexe = Rate(total, [&] {
    for (int i = 0; i < kReps; ++i) {
      out.clear();
      encoding::AppendHex(out, blob);
      sink = out.size();
    }
  });
  const double hexd = Rate(total, [&] {
    for (int i = 0; i < kReps; ++i) {
      // `copy` already holds 4096 bytes, exactly what the 8192 digits decode to.
      if (!encoding::HexDecodeInto(hex, copy)) std::abort();
      sink = copy[0];
    }
  });
  std::printf("%-34s %9.1f MB/s  ratio 1.00\n", "memcpy 4 KiB (anchor)", mem / 1e6);
  std::printf("%-34s %9.1f MB/s  ratio %.3f\n", "Base64 encode", b64e / 1e6, b64e / mem);
  std::printf("%-34s %9.1f MB/s  ratio %.3f\n", "Base64 decode", b64d / 1e6, b64d / mem);
  std::printf("%-34s %9.1f MB/s  ratio %.3f\n", "hex encode", hexe / 1e6, hexe / mem);
  std::printf("%-34s %9.1f MB/s  ratio %.3f\n", "hex decode", hexd / 1e6, hexd / mem);

  // Whole 4 MiB shards, where memory rather than the loop may set the pace.
  const base::Bytes shard = bytes(4 << 20);
  // The vector fills itself with zeros, so its pages have been touched before the first timed
  // copy.
  std::vector<uint8_t> shard_copy(shard.size());
  const double big_mem = Rate(shard.size(), [&] {
    std::memcpy(shard_copy.data(), shard.data(), shard.size());
    sink = shard_copy[shard.size() / 2];
  });
  const std::string big_b64 = encoding::Base64Encode(shard);
  const std::string big_hex = encoding::HexEncode(shard);
  // Hex doubles the input to 8,388,608 characters and is the longer of the two encodings, so
  // neither encode below has to grow the buffer while timed.
  out.reserve(big_hex.size());
  const double big_b64e = Rate(shard.size(), [&] {
    out.clear();
    encoding::AppendBase64(out, shard);
    sink = out.size();
  });
  const double big_b64d =
      Rate(shard.size(), [&] { sink = encoding::Base64Decode(big_b64)->size(); });
  const double big_hexe = Rate(shard.size(), [&] {
    out.clear();
    encoding::AppendHex(out, shard);
    sink = out.size();
  });
  const double big_hexd = Rate(shard.size(), [&] {
    if (!encoding::HexDecodeInto(big_hex, shard_copy)) std::abort();
    sink = shard_copy[0];
  });
  std::printf("%-34s %9.1f MB/s  ratio 1.00\n", "memcpy 4 MiB (anchor)", big_mem / 1e6);
  std::printf("%-34s %9.1f MB/s  ratio %.3f\n", "Base64 encode 4 MiB", big_b64e / 1e6,
              big_b64e / big_mem);
  std::printf("%-34s %9.1f MB/s  ratio %.3f\n", "Base64 decode 4 MiB", big_b64d / 1e6,
              big_b64d / big_mem);
  std::printf("%-34s %9.1f MB/s  ratio %.3f\n", "hex encode 4 MiB", big_hexe / 1e6,
              big_hexe / big_mem);
  std::printf("%-34s %9.1f MB/s  ratio %.3f\n", "hex decode 4 MiB", big_hexd / 1e6,
              big_hexd / big_mem);

  // One block per text, as a ledger replays them: the per-call costs count.
  std::vector<std::string> texts;
  // The same blocks in the same order as `texts`, each copied with the padding simdjson needs.
  std::vector<simdjson::padded_string> padded_texts;
  size_t block_bytes = 0;
  for (const auto& b : blocks) {
    texts.push_back(json::Encode(b).value());
    padded_texts.emplace_back(texts.back());
    block_bytes += texts.back().size();
  }
  // One round is a pass over all 2000 texts, matching block_bytes. The anchor reuses the parser
  // from above, so each element is valid only until the next parse and is read at once.
  const auto small = Rates(block_bytes, {[&] {
                                           for (const auto& t : padded_texts) {
                                             simdjson::dom::element e;
                                             if (dom.parse(t).get(e)) std::abort();
                                             sink = e.is_object();
                                           }
                                         },
                                         [&] {
                                           for (const auto& t : texts) {
                                             auto r = json::Decode<Block>(t, json::kStrict);
                                             if (!r) std::abort();
                                             sink = r->height;
                                           }
                                         }});
  std::printf("%-34s %9.1f MB/s  ratio 1.00\n", "simdjson DOM, per block (anchor)", small[0] / 1e6);
  std::printf("%-34s %9.1f MB/s  ratio %.2f\n", "Decode<record> strict, per block", small[1] / 1e6,
              small[1] / small[0]);
  return 0;
}
