/*
 * Carries a file stream between two nodes through a third that is connected to both. The source
 * names its target to a hop, the hop opens a stream to the target and names the source, and source
 * and target then run a Noise handshake through it, so the hop copies only ciphertext after the
 * two names. A hello and a ready message follow before the shard is served. SetRelayFiles switches
 * all three roles together, and its shared state ends the work under way when it is switched off.
 */
#include "p2p/file_relay.hpp"

#include "platform/base/join.hpp"

namespace ekv::p2p {

namespace {

// Covers the source's whole search over all its candidate hops, and separately the end's handling
// of one stream.
constexpr auto kAttempt = std::chrono::seconds(12);
constexpr auto kEndOpen = std::chrono::seconds(6);
constexpr auto kExistingOpen = std::chrono::seconds(5);
constexpr size_t kMaxCandidates = 8;
constexpr size_t kCopyBuffer = 64 * 1024;

const char* const kNoPath = "no file relay path; enable Relay or Auto on three connected computers";

// Restricts a stream to connections that already exist, so that choosing a hop or an end does not
// dial anyone.
libp2p::Marks noDial(const char* reason) {
  libp2p::Marks m;
  m.AllowLimited(reason);
  m.NoDial(reason);
  return m;
}

// A broken frame and a body that does not decode both come back as an error. T needs a default
// constructor and a decodeFrame overload.
template <class T>
Task<Result<T>> readRecord(libp2p::ByteStream& s) {
  auto body = co_await readFrameBody(s);
  if (!body) co_return base::Fail(body.error());
  T out;
  EKV_CO_CHECK(decodeFrame(*body, out));
  co_return out;
}

// Resets the stream on every way out but the one that disarms it.
struct resetUnlessKept {
  std::shared_ptr<libp2p::Stream> s;
  bool keep = false;
  ~resetUnlessKept() {
    if (!keep) s->Reset();
  }
};

}  // namespace

// The text comes from another node, so its length is checked before it is parsed. Callers treat
// too long and malformed alike.
std::optional<PeerId> relayPeer(const std::string& text) {
  if (text.size() > kMaxRelayPeer) return std::nullopt;
  auto id = PeerId::Parse(text);
  if (!id) return std::nullopt;
  return *id;
}

// The source is the initiator and the end the responder. expected_remote makes the handshake fail
// if the hop answers in the other's place, and the prologue makes it fail unless both sides pass
// the same protocol name. On failure the hop stream is left to the caller to reset or close.
Task<Result<std::shared_ptr<relayedStream>>> secureFileStream(const libp2p::KeyPair& identity,
                                                              std::string end_protocol,
                                                              std::shared_ptr<libp2p::Stream> hop,
                                                              PeerId remote, bool inbound) {
  libp2p::NoiseOptions opts;
  opts.initiator = !inbound;
  opts.expected_remote = remote;
  opts.prologue = Bytes(end_protocol.begin(), end_protocol.end());
  auto channel = co_await libp2p::NoiseHandshake(hop, identity, std::move(opts));
  if (!channel) co_return base::Fail(channel.error());
  co_return std::make_shared<relayedStream>(std::move(hop), std::move(*channel));
}

// ---- settings ----

Status Node::SetFileRoute(std::string route) {
  if (route.empty()) route = "tor";
  if (route != "tor" && route != "auto" && route != "relay")
    return base::Fail("invalid file route");
  std::lock_guard lock(mu_);
  file_route_ = std::move(route);
  return base::Ok();
}

std::string Node::FileRoute() const {
  std::lock_guard lock(mu_);
  return file_route_;
}

// relay_mu_ orders the switches, while openFileRelay reads relay_files_ without it. Switching off
// clears the pointer first, so new openings are refused before the running ones are cancelled and
// the handlers removed. Switching on twice changes nothing.
void Node::SetRelayFiles(bool on) {
  std::lock_guard lock(relay_mu_);
  if (!on) {
    auto relay = relay_files_.exchange(nullptr);
    if (!relay) return;
    relay->stop.Cancel();
    h_->RemoveStreamHandler(relayHopID());
    h_->RemoveStreamHandler(relayEndID());
    return;
  }
  if (Ctx().Done() || relay_files_.load()) return;
  auto relay = std::make_shared<fileRelay>(Ctx());
  relay_files_.store(relay);
  // The handlers live in the node's own host, so a strong pointer in them would keep the node
  // alive through itself.
  std::weak_ptr<Node> weak = weak_from_this();
  h_->SetStreamHandler(relayHopID(), [weak, relay](std::shared_ptr<libp2p::Stream> s) {
    return forwardFile(weak, relay, std::move(s));
  });
  h_->SetStreamHandler(relayEndID(), [weak, relay](std::shared_ptr<libp2p::Stream> s) {
    return acceptRelayedFile(weak, relay, std::move(s));
  });
}

// ---- source side ----

Task<Result<std::shared_ptr<shardStream>>> Node::openRoutedFileStream(Context ctx, PeerId peer,
                                                                      std::string route) {
  // "relay" has no fallback: if no hop works, the open fails.
  if (route == "relay") {
    auto r = co_await openFileRelay(ctx, peer, false);
    co_return r;
  }
  if (route != "auto") co_return base::Fail("invalid file route");
  std::vector<std::string> protocols(1, protocol_);
  // "auto" tries an existing connection for up to 5 s, then a relay, and resolves the peer for a
  // direct stream only when both have failed.
  if (connected(peer)) {
    auto s = co_await h_->NewStream(peer, protocols, ctx.WithTimeout(kExistingOpen),
                                    noDial("existing private file connection"));
    if (s) co_return std::make_shared<directShardStream>(std::move(*s));
  }
  auto relayed = co_await openFileRelay(ctx, peer, false);
  if (relayed) co_return relayed;
  EKV_CO_CHECK(co_await discovery_->Resolve(ctx, peer));
  auto s = co_await OpenStream(ctx, peer, std::move(protocols));
  if (!s) co_return base::Fail(s.error());
  co_return std::make_shared<directShardStream>(std::move(*s));
}

// Opens the full path, handshake included, and closes it once the end has said it is ready. No
// shard is asked for.
Task<Status> Node::ProbeFileRelay(Context ctx, std::string peer) {
  auto id = PeerId::Parse(peer);
  if (!id || *id == h_->Id()) co_return base::Fail("invalid relay destination");
  auto s = co_await openFileRelay(ctx, *id, true);
  if (!s) co_return base::Fail(s.error());
  auto st = co_await (*s)->Close();
  co_return st;
}

// Tries connected peers one after another until one leads to the target. The 12 s are shared by
// all the tries, so a slow hop leaves less time for the next.
Task<Result<std::shared_ptr<shardStream>>> Node::openFileRelay(Context ctx, PeerId peer,
                                                               bool probe) {
  auto relay = relay_files_.load();
  if (!relay) co_return base::Fail("file relay disabled");
  // Switching the relay off ends every attempt.
  auto attempt = std::make_shared<base::CancelSource>(ctx.WithTimeout(kAttempt));
  base::Watchdog off(h_->Executor(), relay->ctx(), [attempt] { attempt->Cancel(); });
  const Context actx = attempt->Get();
  size_t tried = 0;
  for (const auto& hop : h_->Peers()) {
    if (hop == peer || hop == h_->Id()) continue;
    // The target and this node are skipped above without being counted, so up to 8 real candidates
    // are tried.
    if (actx.Done() || tried == kMaxCandidates) break;
    ++tried;
    auto s = co_await tryFileRelay(actx, peer, hop, probe);
    if (s) co_return s;
  }
  co_return base::Fail(kNoPath);
}

Task<Result<std::shared_ptr<shardStream>>> Node::tryFileRelay(Context ctx, PeerId target,
                                                              PeerId hop, bool probe) {
  std::vector<std::string> protocols(1, relayHopID());
  auto opened =
      co_await h_->NewStream(hop, std::move(protocols), ctx, noDial("connected file relay"));
  if (!opened) co_return base::Fail(opened.error());
  auto s = *opened;
  resetUnlessKept guard{s};
  // The stream calls below take no context, so the end of ctx reaches them by resetting the
  // stream.
  base::Watchdog wd(h_->Executor(), ctx, [s] { s->Reset(); });
  if (auto d = ctx.Deadline()) s->SetDeadline(*d);
  // Sent before the handshake, since the hop has to read it to know where to forward.
  relayTarget to;
  to.Peer = target.ToString();
  if (!co_await writeFrame(*s, to)) co_return base::Fail("file relay unavailable");
  auto secured = co_await secureFileStream(h_->Identity(), relayEndID(), s, target, false);
  if (!secured) co_return base::Fail(secured.error());
  auto channel = *secured;
  relayMessage hello;
  hello.Probe = probe;
  bool ready = bool(co_await writeFrame(*channel, hello));
  if (ready) {
    auto answer = co_await readRecord<relayMessage>(*channel);
    ready = answer && answer->Ready;
  }
  if (!ready) co_return base::Fail("file relay not ready");
  // Disarmed only after the end is ready; every earlier return resets the stream.
  guard.keep = true;
  co_return std::shared_ptr<shardStream>(std::move(channel));
}

// ---- hop ----

namespace {

// One direction of a forwarded file: at most the relay limit, each write
// yielding to payment traffic like every bulk write of the node.
Task<void> pipeFile(Node& node, Context ctx, libp2p::Stream& from, libp2p::Stream& to) {
  Bytes buf(kCopyBuffer);
  uint64_t moved = 0;
  while (true) {
    if (moved >= kRelayFileLimit) break;
    // The last read shrinks to what the limit leaves: with 10000 bytes to go it asks for 10000,
    // not 65536.
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(buf.size(), kRelayFileLimit - moved));
    auto n = co_await from.ReadSome(base::MutableByteView(buf.data(), want));
    if (!n) {
      // A clean end of input is passed on by closing only the write side, so the other direction
      // can go on. Every other way out, reaching the limit included, resets both streams and so
      // ends the other direction too.
      if (n.error().Is(base::ErrEOF) && co_await to.CloseWrite()) co_return;
      break;
    }
    if (!co_await node.writeBulk(ctx, to, ByteView(buf.data(), *n))) break;
    moved += *n;
  }
  from.Reset();
  to.Reset();
}

}  // namespace

Task<void> Node::forwardFile(std::weak_ptr<Node> weak, std::shared_ptr<fileRelay> relay,
                             std::shared_ptr<libp2p::Stream> in) {
  auto self = weak.lock();
  // takeJob comes last in the test, so a call refused for another reason does not take a place
  // that nobody would release.
  if (!self || relay->ctx().Done() || !relay->takeJob()) {
    in->Reset();
    co_return;
  }
  struct job {
    fileRelay& r;
    ~job() { r.releaseJob(); }
  } held{*relay};
  auto ex = self->h_->Executor();
  base::Watchdog wd_in(ex, relay->ctx(), [in] { in->Reset(); });
  // One deadline for both streams, counted from here, so the time spent opening the second one is
  // not added on top.
  const auto deadline = std::chrono::steady_clock::now() + self->ShardTimeout();
  in->SetDeadline(deadline);

  const PeerId sender = in->RemotePeer();
  std::optional<PeerId> target;
  if (auto to = co_await readRecord<relayTarget>(*in)) target = relayPeer(to->Peer);
  // The target must already be connected, and it may be neither the sender nor this node.
  if (!target || *target == sender || *target == self->h_->Id() || !self->connected(*target)) {
    (void)co_await in->Close();
    co_return;
  }

  std::vector<std::string> protocols(1, self->relayEndID());
  auto opened = co_await self->h_->NewStream(*target, std::move(protocols),
                                             relay->ctx().WithTimeout(kEndOpen),
                                             noDial("one file hop between connected peers"));
  if (!opened) {
    (void)co_await in->Close();
    co_return;
  }
  auto out = *opened;
  base::Watchdog wd_out(ex, relay->ctx(), [out] { out->Reset(); });
  out->SetDeadline(deadline);
  relayTarget from;
  // The name is taken from the connection and not from anything the sender wrote. The end expects
  // this identity in its handshake.
  from.Peer = sender.ToString();
  if (co_await writeFrame(*out, from)) {
    const Context rctx = relay->ctx();
    // Both directions run at once, because the handshake and the messages after it go back and
    // forth. This coroutine holds self and both streams until the two pipes are done.
    auto both = base::AllOf(pipeFile(*self, rctx, *out, *in), pipeFile(*self, rctx, *in, *out));
    co_await std::move(both);
  }
  (void)co_await out->Close();
  (void)co_await in->Close();
}

// ---- end ----

Task<void> Node::acceptRelayedFile(std::weak_ptr<Node> weak, std::shared_ptr<fileRelay> relay,
                                   std::shared_ptr<libp2p::Stream> s) {
  auto self = weak.lock();
  if (!self || relay->ctx().Done() || !self->vault_) {
    s->Reset();
    co_return;
  }
  base::Watchdog wd(self->h_->Executor(), relay->ctx(), [s] { s->Reset(); });
  const Context ctx = relay->ctx().WithTimeout(kAttempt);
  // Bounds the wait for a peer that opens a stream and then sends nothing.
  if (auto d = ctx.Deadline()) s->SetDeadline(*d);
  co_await self->serveRelayed(s);
  (void)co_await s->Close();
}

// The hop only claims who the source is; the handshake proves it, and admission and serving then
// go by that identity. A source equal to the hop or to this node is refused. Each early return
// leaves the stream to acceptRelayedFile, which closes it.
Task<void> Node::serveRelayed(std::shared_ptr<libp2p::Stream> s) {
  const PeerId hop = s->RemotePeer();
  std::optional<PeerId> source;
  if (auto from = co_await readRecord<relayTarget>(*s)) source = relayPeer(from->Peer);
  if (!source || *source == hop || *source == h_->Id()) co_return;
  auto secured = co_await secureFileStream(h_->Identity(), relayEndID(), s, *source, true);
  if (!secured) co_return;
  auto channel = *secured;
  auto hello = co_await readRecord<relayMessage>(*channel);
  // The first message has to be a hello, so one already marked ready is refused.
  if (!hello || hello->Ready) co_return;
  relayMessage ready;
  ready.Ready = true;
  if (!co_await writeFrame(*channel, ready)) co_return;
  // A probe is finished once ready is sent, before it would take an admission place.
  if (hello->Probe) co_return;
  // Served like a direct stream of the source: its admission places, its
  // payload slots, its upload rights.
  auto admitted = admitStream(*source);
  if (!admitted) {
    channel->Reset();
    co_return;
  }
  co_await serveShard(shared_from_this(), std::move(channel), true, std::move(admitted));
}

}  // namespace ekv::p2p
