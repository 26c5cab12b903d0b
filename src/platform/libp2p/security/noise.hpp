// Noise_XX_25519_ChaChaPoly_SHA256 with the libp2p handshake payload, over
// any byte stream: a TCP connection or a stream relayed through another peer.
#pragma once

#include <array>
#include <optional>

#include "platform/libp2p/core/io.hpp"
#include "platform/libp2p/core/keys.hpp"

namespace ekv::libp2p {

inline const base::Sentinel ErrNoiseHandshake{"noise handshake failed"};
inline const base::Sentinel ErrPeerIdMismatch{"remote peer ID mismatch"};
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

// A finished Noise session; Write and ReadSome may each be used by one
// coroutine at a time.
class NoiseStream final : public ByteStream {
 public:
  NoiseStream(std::shared_ptr<ByteStream> inner, NoiseCipher send, NoiseCipher recv, PeerId remote);
  Task<Result<size_t>> ReadSome(MutableByteView buf) override;
  Task<Status> Write(ByteView data) override;
  // Encrypts `data` into Noise frames appended to `out`, for a caller that
  // writes them to Inner() itself (and then must not call Write).
  Status SealAppend(ByteView data, Bytes& out);
  void Abort() override { inner_->Abort(); }
  bool Readable() override {
    return plain_pos_ < plain_.size() || in_.size() > in_pos_ || inner_->Readable();
  }
  Task<void> WaitReadable() override { return inner_->WaitReadable(); }
  const PeerId& RemotePeer() const { return remote_; }
  ByteStream& Inner() { return *inner_; }

 private:
  std::shared_ptr<ByteStream> inner_;
  NoiseCipher send_, recv_;
  PeerId remote_;
  Bytes in_;           // ciphertext read ahead
  size_t in_pos_ = 0;  // start of unread ciphertext
  Bytes plain_;        // decrypted but not yet returned
  size_t plain_pos_ = 0;
  Bytes out_;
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
