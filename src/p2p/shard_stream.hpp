// The stream one shard-protocol exchange runs on: a libp2p stream to the
// peer, or a channel to it relayed end to end through a third node.
#pragma once

#include <memory>

#include "platform/base/on_strand.hpp"
#include "platform/libp2p/host/host.hpp"

namespace ekv::p2p {

class shardStream : public libp2p::ByteStream {
 public:
  // The peer at the other end of the exchange, never a node in between.
  virtual const libp2p::PeerId& RemotePeer() const = 0;
  virtual void SetDeadline(base::SteadyTime t) = 0;
  virtual Task<Status> Close() = 0;
  virtual void Reset() = 0;
  // The memory reservations of the stream that carries the bytes.
  virtual libp2p::ResourceScope& Scope() = 0;
};

class directShardStream final : public shardStream {
 public:
  explicit directShardStream(std::shared_ptr<libp2p::Stream> s) : s_(std::move(s)) {}
  Task<Result<size_t>> ReadSome(base::MutableByteView buf) override { return s_->ReadSome(buf); }
  Task<Status> Write(base::ByteView data) override { return s_->Write(data); }
  void Abort() override { s_->Abort(); }
  bool Readable() override { return s_->Readable(); }
  Task<void> WaitReadable() override { return s_->WaitReadable(); }
  const libp2p::PeerId& RemotePeer() const override { return s_->RemotePeer(); }
  void SetDeadline(base::SteadyTime t) override { s_->SetDeadline(t); }
  Task<Status> Close() override { return s_->Close(); }
  void Reset() override { s_->Reset(); }
  libp2p::ResourceScope& Scope() override { return s_->Scope(); }
  const std::shared_ptr<libp2p::Stream>& Inner() const { return s_; }

 private:
  std::shared_ptr<libp2p::Stream> s_;
};

// A direct stream's reads and writes each hop onto its session's strand and
// back; a bulk step of many of them runs there whole instead.
template <class T>
Task<T> onStreamStrand(shardStream& s, Task<T> t) {
  auto* direct = dynamic_cast<directShardStream*>(&s);
  if (!direct) co_return co_await std::move(t);
  auto strand = direct->Inner()->Raw().Strand();
  co_return co_await base::OnStrand(strand, std::move(t));
}

}  // namespace ekv::p2p
