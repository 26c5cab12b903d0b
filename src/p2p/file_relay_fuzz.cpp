// What the file relay reads from peers: the target frame at the hop and the
// end, and the opening and answer inside the channel. No crash; a target
// accepted names a peer ID that reads back the same, and a message that
// decodes encodes to a frame that decodes the same.
#include <cstdlib>
#include <string>

#include "p2p/file_relay.hpp"

namespace {

using namespace ekv;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return 4; }

extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    std::vector<std::string> texts = {
        R"({"peer":"12D3KooWG9oq63c9HDPUmHN7Pty6LbPDBqy9Tgtx5SFBHLZysvrC"})",
        R"({"probe":false,"ready":true})",
        R"({"probe":true,"ready":false})",
        R"({"peer":"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"})",
    };
    std::vector<std::vector<uint8_t>> out;
    for (const auto& t : texts) {
      std::vector<uint8_t> f{0, 0, static_cast<uint8_t>(t.size() >> 8),
                             static_cast<uint8_t>(t.size())};
      f.insert(f.end(), t.begin(), t.end());
      out.push_back(std::move(f));
    }
    return out;
  }();
  return &seeds[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t n = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                     (uint32_t{data[2]} << 8) | uint32_t{data[3]};
  if (n == 0 || n > p2p::kMaxFrame || n > size - 4) return 0;
  base::ByteView body(data + 4, n);

  p2p::relayTarget t;
  if (p2p::decodeFrame(body, t)) {
    if (auto id = p2p::relayPeer(t.Peer)) {
      check(t.Peer.size() <= p2p::kMaxRelayPeer);
      auto again = p2p::relayPeer(id->ToString());
      check(again && *again == *id);
    }
  }
  p2p::relayMessage m;
  if (p2p::decodeFrame(body, m)) {
    auto frame = p2p::encodeFrame(m);
    check(bool(frame));
    p2p::relayMessage back;
    check(bool(p2p::decodeFrame(base::ByteView(*frame).subspan(4), back)));
    check(back.Probe == m.Probe && back.Ready == m.Ready);
  }
  return 0;
}
