/*
 * Takes a raw stream through two negotiations with a handshake between them: first the security
 * protocol on the raw stream, then the muxer on the secured one. A watchdog tied to the context
 * aborts the raw stream when time runs out, and that makes whichever step is waiting fail. Each
 * failure goes through one helper that aborts the stream and picks the error to report.
 */
#include "platform/libp2p/upgrader/upgrader.hpp"

#include <algorithm>
#include <functional>

#include "platform/libp2p/upgrader/multistream.hpp"

namespace ekv::libp2p {

Task<Status> NegotiateOne(ByteStream& s, bool initiator, std::string_view protocol) {
  // A placeholder that either branch overwrites; the result type needs some starting state.
  Result<std::string> agreed = base::Fail(ErrMultistream);
  if (initiator) {
    std::vector<std::string> prefs{std::string(protocol)};
    agreed = co_await SelectProtocol(s, prefs);
  } else {
    std::function<bool(std::string_view)> match = [protocol](std::string_view p) {
      return p == protocol;
    };
    agreed = co_await NegotiateProtocol(s, match);
  }
  if (!agreed) co_return base::Fail(agreed.error());
  co_return base::Ok();
}

Task<Result<Upgraded>> Upgrade(asio::strand<asio::any_io_executor> strand,
                               std::shared_ptr<ByteStream> raw, const KeyPair& identity,
                               UpgradeOptions opts) {
  base::Watchdog wd(strand, opts.ctx, [raw] { raw->Abort(); });
  // When the watchdog fired, the step's own error is only a symptom of the abort, so the context's
  // reason is reported instead.
  auto fail = [&](base::Error e) {
    raw->Abort();
    return wd.Fired() ? base::Error::Wrap("upgrade", wd.Err().error()) : e;
  };
  Result<std::string> agreed = base::Fail(ErrMultistream);
  if (opts.initiator) {
    agreed = co_await SelectProtocol(*raw, opts.security);
  } else {
    // The lambda holds a reference into opts, which lives in this coroutine's frame until the
    // negotiation has finished.
    const auto& offered = opts.security;
    std::function<bool(std::string_view)> match = [&offered](std::string_view p) {
      return std::find(offered.begin(), offered.end(), p) != offered.end();
    };
    agreed = co_await NegotiateProtocol(*raw, match);
  }
  if (!agreed) co_return base::Fail(fail(agreed.error()));
  std::shared_ptr<SecureStream> secure;
  if (*agreed == kTlsProtocolId) {
    TlsOptions topts;
    topts.initiator = opts.initiator;
    topts.expected_remote = opts.expected_remote;
    auto ts = co_await TlsHandshake(raw, identity, std::move(topts));
    if (!ts) co_return base::Fail(fail(ts.error()));
    secure = *ts;
  } else if (*agreed == kNoiseProtocolId) {
    NoiseOptions nopts;
    nopts.initiator = opts.initiator;
    nopts.expected_remote = opts.expected_remote;
    auto ns = co_await NoiseHandshake(raw, identity, std::move(nopts));
    if (!ns) co_return base::Fail(fail(ns.error()));
    secure = *ns;
  } else {
    // Reached when opts.security lists an ID that has no handshake here and the peer agreed to it.
    co_return base::Fail(fail(ErrProtocolNotSupported.With(*agreed)));
  }
  if (opts.secured)
    if (auto st = opts.secured(secure->RemotePeer()); !st) co_return base::Fail(fail(st.error()));
  // This runs over the secured stream, so the muxer choice is covered by the handshake just
  // completed.
  if (auto st = co_await NegotiateOne(*secure, opts.initiator, kYamuxProtocolId); !st)
    co_return base::Fail(fail(st.error()));
  Upgraded up;
  // The session is given the secure stream before the next line moves the pointer away; swapping
  // the two would pass it null.
  up.session = YamuxSession::New(strand, secure, opts.initiator, opts.yamux);
  up.secure = std::move(secure);
  up.security = *agreed;
  co_return up;
}

}  // namespace ekv::libp2p
