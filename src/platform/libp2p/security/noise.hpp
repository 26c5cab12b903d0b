// Noise_XX_25519_ChaChaPoly_SHA256 with the libp2p handshake payload, over
// any byte stream: a TCP connection or a stream relayed through another peer.
#pragma once

#include <array>
#include <optional>

#include "platform/libp2p/core/io.hpp"
#include "platform/libp2p/core/keys.hpp"
#include "platform/libp2p/security/secure.hpp"

namespace ekv::libp2p {

inline const base::Sentinel ErrNoiseHandshake{"noise handshake failed"};
inline const base::Sentinel ErrNoiseFrame{"noise frame failed authentication"};

inline constexpr std::string_view kNoiseProtocolId = "/noise";
inline constexpr size_t kNoiseMaxFrame = 65535;
inline constexpr size_t kNoiseMaxPlaintext = kNoiseMaxFrame - 16;

// The libp2p handshake payload, decoded.
struct NoisePayload {
  Bytes identity_key;  // protobuf PublicKey
  Bytes identity_sig;
  std::vector<std::string> stream_muxers;
};
Result<NoisePayload> DecodeNoisePayload(ByteView msg);
Bytes EncodeNoisePayload(const NoisePayload& p);

struct NoiseCipher {
  std::array<uint8_t, 32> key{};
  uint64_t nonce = 0;
  ~NoiseCipher();
  Status Seal(ByteView plaintext, ByteView ad, MutableByteView out);
  Status Open(ByteView sealed, ByteView ad, MutableByteView out);
};

// Outgoing bytes laid out as Noise frames (length, body, room for the tag),
// so that a whole batch is sealed in place. Unframed, it is a plain queue.
class NoiseFrameBuffer {
 public:
  explicit NoiseFrameBuffer(bool framed = true) : framed_(framed) {}
  void Append(ByteView plain);
  // Bytes on the wire once sealed.
  size_t Size() const { return buf_.size() + (open_ ? kTagLen : 0); }
  bool Empty() const { return buf_.empty(); }
  size_t Frames() const { return frames_; }
  void Clear();  // keeps the capacity
  void Reserve(size_t bytes) { buf_.reserve(bytes); }
  void Release() { RawBytes().swap(buf_), Clear(); }
  size_t Capacity() const { return buf_.capacity(); }
  void Swap(NoiseFrameBuffer& o) noexcept;
  // Ends the last frame; after sealing, these are the wire bytes.
  void Close();
  MutableByteView Wire() { return buf_; }

 private:
  static constexpr size_t kTagLen = 16;
  bool framed_;
  bool open_ = false;  // the last frame still takes bytes and has no tag room
  size_t last_ = 0;    // offset of the last frame
  size_t frames_ = 0;
  RawBytes buf_;
};

// Whole frames read from the socket in one go, nonces assigned in wire order;
// each frame is opened on its own (possibly on another thread, in any order).
struct NoiseInbound {
  RawBytes buf;
  size_t end = 0;               // bytes of whole frames at the front of buf
  std::vector<size_t> offsets;  // of each frame's length prefix
  uint64_t first_nonce = 0;
  size_t Frames() const { return offsets.size(); }
  size_t PlainSize(size_t frame) const;
  size_t WireSize(size_t frame) const;  // length prefix included
};

// A finished Noise session; Write and ReadSome may each be used by one
// coroutine at a time.
class NoiseStream final : public SecureStream {
 public:
  NoiseStream(std::shared_ptr<ByteStream> inner, NoiseCipher send, NoiseCipher recv, PeerId remote);
  Task<Result<size_t>> ReadSome(MutableByteView buf) override;
  Task<Status> Write(ByteView data) override;
  // Bulk mode, for a caller that writes to and reads from Inner() itself
  // (and then uses neither Write nor ReadSome). The nonces of `f`'s frames
  // are taken now, in the order the frames go out; Seal may run later on any
  // thread, in parallel with other batches.
  Result<uint64_t> ReserveSend(NoiseFrameBuffer& f);
  Status Seal(NoiseFrameBuffer& f, uint64_t first_nonce) const;
  // Plaintext already read ahead by ReadSome, to be consumed first.
  Result<RawBytes> TakeReadAhead();
  // At least one whole frame, at most about `max` bytes, with their nonces.
  Task<Result<std::shared_ptr<NoiseInbound>>> ReadFrames(size_t max);
  // Opens one frame of `in` into `out` (PlainSize bytes); frames of one
  // read may be opened at once on different threads.
  Status OpenFrame(const NoiseInbound& in, size_t frame, MutableByteView out) const;
  void Abort() override { inner_->Abort(); }
  bool Readable() override {
    return plain_pos_ < plain_.size() || in_.size() > in_pos_ || inner_->Readable();
  }
  Task<void> WaitReadable() override { return inner_->WaitReadable(); }
  const PeerId& RemotePeer() const override { return remote_; }
  ByteStream& Inner() { return *inner_; }

 private:
  std::shared_ptr<ByteStream> inner_;
  NoiseCipher send_, recv_;
  PeerId remote_;
  RawBytes in_;        // ciphertext read ahead
  size_t in_pos_ = 0;  // start of unread ciphertext
  RawBytes plain_;     // decrypted but not yet returned
  size_t plain_pos_ = 0;
  RawBytes out_;
  size_t read_size_ = 0;  // of the next bulk read; adapts to the traffic
};

struct NoiseOptions {
  bool initiator = false;
  std::optional<PeerId> expected_remote;  // refused unless the remote proves this identity
  Bytes prologue;
};

// Runs the XX handshake; on success the returned stream encrypts over `inner`.
Task<Result<std::shared_ptr<NoiseStream>>> NoiseHandshake(std::shared_ptr<ByteStream> inner,
                                                          const KeyPair& identity,
                                                          NoiseOptions opts);

}  // namespace ekv::libp2p
