/*
 * Frames text as length-prefixed lines and runs both sides of a protocol negotiation with them.
 * The opening side either sends a header and proposals and waits for answers, or builds the same
 * first bytes to send itself and checks the answer later. The answering side sends its own header,
 * then replies to proposals until one matches. Both sides read through one function that takes no
 * byte beyond the current message, so the stream can pass straight to the agreed protocol.
 */
#include "platform/libp2p/upgrader/multistream.hpp"

#include "platform/libp2p/core/varint.hpp"

namespace ekv::libp2p {

Bytes EncodeMultistreamMessage(std::string_view text) {
  Bytes out;
  // The length counts the trailing newline but not itself: "na" goes out as the byte 3, then 'n',
  // 'a', '\n'.
  AppendUvarint(out, text.size() + 1);
  base::Append(out, base::AsBytes(text));
  out.push_back('\n');
  return out;
}

Result<std::string> DecodeMultistreamMessage(ByteView frame) {
  ByteView rest = frame;
  auto len = ReadUvarint(rest);
  if (!len) return base::Fail(ErrMultistream.With(len.error().Message()));
  if (*len == 0 || *len > kMaxMultistreamMessage)
    return base::Fail(ErrMultistream.With("message length out of range"));
  if (rest.size() != *len) return base::Fail(ErrMultistream.With("message length mismatch"));
  // The length is known to be at least 1 here and equal to what remains, so back() has a byte to
  // look at.
  if (rest.back() != '\n') return base::Fail(ErrMultistream.With("message without newline"));
  return std::string(base::AsText(rest.first(rest.size() - 1)));
}

Task<Result<std::string>> ReadMultistreamMessage(ByteStream& s) {
  // Room for the longest length prefix plus the largest message; the range check below keeps the
  // second read inside it.
  uint8_t buf[kMaxVarintLen + kMaxMultistreamMessage];
  size_t n = 0;
  while (true) {
    // The prefix is read one byte at a time because its size is unknown, and a larger read could
    // swallow bytes of the protocol that follows.
    EKV_CO_CHECK(co_await ReadFull(s, MutableByteView(buf + n, 1)));
    ++n;
    auto v = PeekUvarint(ByteView(buf, n));
    if (!v) co_return base::Fail(ErrMultistream.With(v.error().Message()));
    // No value and no error means the varint needs another byte.
    if (!*v) continue;
    uint64_t len = (*v)->first;
    if (len == 0 || len > kMaxMultistreamMessage)
      co_return base::Fail(ErrMultistream.With("message length out of range"));
    EKV_CO_CHECK(co_await ReadFull(s, MutableByteView(buf + n, len)));
    co_return DecodeMultistreamMessage(ByteView(buf, n + len));
  }
}

static Task<Status> expectHeader(ByteStream& s) {
  auto h = co_await ReadMultistreamMessage(s);
  if (!h) co_return base::Fail(h.error());
  if (*h != kMultistreamId) co_return base::Fail(ErrMultistream.With("unexpected header " + *h));
  co_return base::Ok();
}

Task<Result<std::string>> SelectProtocol(ByteStream& s, const std::vector<std::string>& prefs) {
  if (prefs.empty()) co_return base::Fail(ErrProtocolNotSupported.With("no protocol offered"));
  Bytes out = EncodeMultistreamMessage(kMultistreamId);
  for (size_t i = 0; i < prefs.size(); ++i) {
    // The newline takes one byte of the limit, so an ID may have at most 1023 characters.
    if (prefs[i].empty() || prefs[i].size() + 1 > kMaxMultistreamMessage)
      co_return base::Fail(ErrMultistream.With("protocol ID length out of range"));
    base::Append(out, EncodeMultistreamMessage(prefs[i]));
    EKV_CO_CHECK(co_await s.Write(out));
    // The header travels with the first proposal only; later rounds send just the next ID.
    out.clear();
    // The peer sends its header once, ahead of its first answer.
    if (i == 0) EKV_CO_CHECK(co_await expectHeader(s));
    auto reply = co_await ReadMultistreamMessage(s);
    if (!reply) co_return base::Fail(reply.error());
    if (*reply == prefs[i]) co_return prefs[i];
    if (*reply != "na") co_return base::Fail(ErrMultistream.With("unexpected reply " + *reply));
  }
  std::string all;
  for (const auto& p : prefs) all += (all.empty() ? "" : ", ") + p;
  co_return base::Fail(ErrProtocolNotSupported.With(all));
}

Bytes MultistreamProposal(std::string_view protocol) {
  Bytes out = EncodeMultistreamMessage(kMultistreamId);
  base::Append(out, EncodeMultistreamMessage(protocol));
  return out;
}

Task<Status> ConfirmProtocol(ByteStream& s, std::string_view protocol) {
  EKV_CO_CHECK(co_await expectHeader(s));
  auto reply = co_await ReadMultistreamMessage(s);
  if (!reply) co_return base::Fail(reply.error());
  if (*reply == protocol) co_return base::Ok();
  if (*reply == "na") co_return base::Fail(ErrProtocolNotSupported.With(std::string(protocol)));
  co_return base::Fail(ErrMultistream.With("unexpected reply " + *reply));
}

Task<Result<std::string>> NegotiateProtocol(ByteStream& s,
                                            const std::function<bool(std::string_view)>& match) {
  EKV_CO_CHECK(co_await s.Write(EncodeMultistreamMessage(kMultistreamId)));
  EKV_CO_CHECK(co_await expectHeader(s));
  // Each proposal costs the peer a round trip; the caller's deadline bounds them.
  while (true) {
    auto proposal = co_await ReadMultistreamMessage(s);
    if (!proposal) co_return base::Fail(proposal.error());
    // An empty proposal or "ls" is answered with "na" without consulting match.
    if (!proposal->empty() && *proposal != "ls" && match(*proposal)) {
      EKV_CO_CHECK(co_await s.Write(EncodeMultistreamMessage(*proposal)));
      co_return *proposal;
    }
    EKV_CO_CHECK(co_await s.Write(EncodeMultistreamMessage("na")));
  }
}

}  // namespace ekv::libp2p
