// The file relay: two nodes that are each connected to a third, but not to
// each other, run the shard protocol through it. The third node only copies
// bytes; source and end speak Noise to each other end to end, bound to the
// end protocol, so the hop sees ciphertext and cannot pose as either.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "p2p/node.hpp"
#include "platform/libp2p/security/noise.hpp"

namespace ekv::p2p {

// Bytes one forwarded direction may carry; reaching it resets both streams.
inline constexpr uint64_t kRelayFileLimit = 0x420000;
inline constexpr size_t kRelayJobs = 4;
inline constexpr size_t kMaxRelayPeer = 128;

// Names the far end: sent by the source to the hop, and by the hop to the end.
struct relayTarget {
  std::string Peer;
  template <class V>
  void Fields(V& v) {
    v("peer", Peer);
  }
};

// Inside the channel: the source's opening and the end's answer.
struct relayMessage {
  bool Probe = false;
  bool Ready = false;
  template <class V>
  void Fields(V& v) {
    v("probe", Probe);
    v("ready", Ready);
  }
};

// A peer ID as a relay frame carries it: at most 128 characters that decode.
std::optional<PeerId> relayPeer(const std::string& text);

// One switched-on period of the file relay.
struct Node::fileRelay {
  explicit fileRelay(const Context& node) : stop(node) {}
  const Context& ctx() const { return stop.Get(); }
  // One place per file this node forwards as hop; false when all are taken.
  bool takeJob() {
    size_t n = jobs.load();
    while (n < kRelayJobs)
      if (jobs.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  void releaseJob() { jobs.fetch_sub(1); }

  base::CancelSource stop;
  std::atomic<size_t> jobs{0};
};

// The end-to-end channel over a stream to the hop. Bytes pass the channel;
// deadlines, resets and memory act on the hop stream.
class relayedStream final : public shardStream {
 public:
  relayedStream(std::shared_ptr<libp2p::Stream> hop, std::shared_ptr<libp2p::NoiseStream> channel)
      : hop_(std::move(hop)), channel_(std::move(channel)) {}
  Task<Result<size_t>> ReadSome(base::MutableByteView buf) override {
    return channel_->ReadSome(buf);
  }
  Task<Status> Write(base::ByteView data) override { return channel_->Write(data); }
  void Abort() override { hop_->Reset(); }
  bool Readable() override { return channel_->Readable(); }
  Task<void> WaitReadable() override { return channel_->WaitReadable(); }
  // The other end of the channel, not the hop.
  const PeerId& RemotePeer() const override { return channel_->RemotePeer(); }
  void SetDeadline(base::SteadyTime t) override { hop_->SetDeadline(t); }
  Task<Status> Close() override { return hop_->Close(); }
  void Reset() override { hop_->Reset(); }
  libp2p::ResourceScope& Scope() override { return hop_->Scope(); }
  // The connection to the hop: its addresses are the hop's.
  const std::shared_ptr<libp2p::Connection>& HopConn() const { return hop_->Conn(); }

 private:
  std::shared_ptr<libp2p::Stream> hop_;
  std::shared_ptr<libp2p::NoiseStream> channel_;
};

// Runs the handshake over the hop stream, bound to `end_protocol`; fails
// unless the other side proves `remote`.
Task<Result<std::shared_ptr<relayedStream>>> secureFileStream(const libp2p::KeyPair& identity,
                                                              std::string end_protocol,
                                                              std::shared_ptr<libp2p::Stream> hop,
                                                              PeerId remote, bool inbound);

}  // namespace ekv::p2p
