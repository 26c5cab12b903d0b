#include "platform/libp2p/protocol/identify.hpp"

#include "platform/libp2p/core/varint.hpp"

namespace ekv::libp2p {

Bytes EncodeIdentify(const KeyPair& self, const IdentifyInfo& info) {
  ProtoWriter w;
  w.BytesField(1, self.PublicKeyProto());
  for (const auto& a : info.listen_addrs) w.BytesField(2, a.ToBytes());
  for (const auto& p : info.protocols) w.String(3, p);
  if (info.observed_addr) w.BytesField(4, info.observed_addr->ToBytes());
  w.String(5, info.protocol_version);
  w.String(6, info.agent_version);
  return w.Take();
}

Result<IdentifyInfo> DecodeIdentify(ByteView msg, const PeerId& expected) {
  IdentifyInfo info;
  ProtoReader r(msg);
  while (true) {
    auto f = EKV_TRY(r.Next());
    if (!f) break;
    if (f->wire_type != 2) continue;
    switch (f->number) {
      case 1: {
        auto id = PeerId::FromPublicKeyProto(f->bytes);
        // Keys of other types cannot be checked here; only a mismatch is fatal.
        if (id && *id != expected) return base::Fail("identify: public key does not match peer");
        break;
      }
      case 2:
        // Addresses of transports this host does not know are skipped.
        if (auto a = Multiaddr::FromBytes(f->bytes)) info.listen_addrs.push_back(std::move(*a));
        break;
      case 3:
        info.protocols.emplace_back(base::AsText(f->bytes));
        break;
      case 4:
        if (auto a = Multiaddr::FromBytes(f->bytes)) info.observed_addr = std::move(*a);
        break;
      case 5:
        info.protocol_version = std::string(base::AsText(f->bytes));
        break;
      case 6:
        info.agent_version = std::string(base::AsText(f->bytes));
        break;
      default:
        break;
    }
  }
  return info;
}

void MergeIdentifyPush(IdentifyInfo& cur, const IdentifyInfo& push) {
  if (!push.agent_version.empty()) cur.agent_version = push.agent_version;
  if (!push.protocol_version.empty()) cur.protocol_version = push.protocol_version;
  if (!push.protocols.empty()) cur.protocols = push.protocols;
  if (!push.listen_addrs.empty()) cur.listen_addrs = push.listen_addrs;
}

Task<Result<Bytes>> ReadDelimited(ByteStream& s, size_t limit) {
  uint8_t b[kMaxVarintLen];
  size_t n = 0;
  while (true) {
    EKV_CO_CHECK(co_await ReadFull(s, MutableByteView(b + n, 1)));
    ++n;
    auto v = PeekUvarint(ByteView(b, n));
    if (!v) co_return base::Fail(v.error());
    if (!*v) continue;
    if ((*v)->first > limit) co_return base::Fail(ErrProtobuf.With("message too large"));
    Bytes msg((*v)->first);
    EKV_CO_CHECK(co_await ReadFull(s, msg));
    co_return msg;
  }
}

Task<Status> WriteDelimited(ByteStream& s, ByteView msg) {
  Bytes framed;
  AppendUvarint(framed, msg.size());
  base::Append(framed, msg);
  co_return co_await s.Write(framed);
}

}  // namespace ekv::libp2p
