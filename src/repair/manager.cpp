/*
 * Checks who still holds each stored piece and makes new copies where holders have been gone too
 * long. One call validates the placements, probes each distinct holder once and records the result
 * in the tracker, then fetches and stores again the pieces that are short of copies. The tracker's
 * record, not the latest probe alone, decides when a holder is replaced. The result carries the
 * updated placements and a report; an error set midway can come with replacements already made.
 */
#include "repair/manager.hpp"

#include <set>
#include <utility>

#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/libp2p/core/peer_id.hpp"

namespace ekv::repair {

namespace {

using base::Fail;

// Accepts lower-case digits only, because the hash is later compared as text with the output of
// HexEncode.
bool validHash(std::string_view h) {
  if (h.size() != 64) return false;
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void unrepaired(Report& report, const std::string& hash, std::string_view problem) {
  report.Unrepaired.push_back(hash);
  report.Problems.push_back(std::string(problem).append(hash));
}

}  // namespace

Task<Checked> Manager::Check(Context ctx, Transport* transport, std::vector<Placement> placements,
                             TimePoint now) const {
  Checked out;
  if (tracker_ == nullptr || transport == nullptr) {
    out.Err = Fail(ErrNeedsTrackerAndTransport);
    co_return out;
  }
  if (placements.size() > kMaxPlacements) {
    out.Err = Fail(ErrTooManyPlacements);
    co_return out;
  }
  std::vector<Placement> copied;
  copied.reserve(placements.size());
  std::set<std::string> holders;
  for (const Placement& p : placements) {
    // Copies is known to be at least 1 before it is cast to an unsigned type. Holding the replica
    // count to Copies also keeps the subtraction for needed from wrapping.
    if (!validHash(p.Hash) || p.Copies < 1 || p.Copies > kMaxCopies || p.Replicas.empty() ||
        p.Replicas.size() > static_cast<size_t>(p.Copies)) {
      out.Err = Fail(ErrInvalidPlacement);
      co_return out;
    }
    std::set<std::string> seen;
    for (const p2p::Replica& r : p.Replicas) {
      // A peer may appear once per placement, since two entries for it would count one copy twice.
      // The same peer in several placements is fine and is probed once.
      if (!libp2p::PeerId::Parse(r.PeerID) || !seen.insert(r.PeerID).second) {
        out.Err = Fail(ErrInvalidReplica);
        co_return out;
      }
    }
    if (base::Status st = transport->Remember(p.Replicas); !st) {
      out.Err = std::move(st);
      co_return out;
    }
    holders.insert(seen.begin(), seen.end());
    copied.push_back(p);
  }
  out.Placements = std::move(copied);
  if (holders.size() > kMaxHolders) {
    out.Err = Fail(ErrTooManyHolders);
    co_return out;
  }

  Report& report = out.Report;
  std::set<std::string> answered;
  for (const std::string& peer : holders) {
    if (base::Status e = ctx.Err(); !e) {
      out.Err = std::move(e);
      co_return out;
    }
    const Context limited = ctx.WithTimeout(probe_timeout_);
    auto probe = transport->Probe(limited, peer);
    const base::Status st = co_await base::WithDeadline(limited, std::move(probe));
    // A probe cut short by the caller says nothing about the holder.
    if (base::Status e = ctx.Err(); !e) {
      out.Err = std::move(e);
      co_return out;
    }
    if (base::Status seen = tracker_->Observe(peer, st.has_value(), now); !seen) {
      out.Err = std::move(seen);
      co_return out;
    }
    ++report.Probed;
    if (st) {
      answered.insert(peer);
    } else {
      report.Offline.push_back(peer);
    }
  }

  // Discovery runs at most once per call, and only when some placement needs work; later
  // placements reuse the candidates.
  bool discovered = false;
  std::vector<p2p::Replica> candidates;
  for (Placement& p : out.Placements) {
    std::vector<size_t> dead;
    for (size_t i = 0; i < p.Replicas.size(); ++i) {
      // A holder that missed only recent probes keeps its place until it has been offline for
      // kReplaceAfter.
      if (tracker_->OfflineFor(p.Replicas[i].PeerID, now) >= kReplaceAfter) dead.push_back(i);
    }
    if (dead.empty() && p.Replicas.size() == static_cast<size_t>(p.Copies)) continue;
    if (!discovered) {
      discovered = true;
      auto discover = transport->Discover(ctx);
      auto found = co_await base::WithDeadline(ctx, std::move(discover));
      if (!found) {
        out.Err = Fail(base::Error::Wrap("repair discovery", std::move(found).error()));
        co_return out;
      }
      candidates = std::move(*found);
    }

    // Only holders that answered in this call are asked for the piece.
    std::vector<p2p::Replica> sources;
    for (const p2p::Replica& r : p.Replicas) {
      if (answered.contains(r.PeerID)) sources.push_back(r);
    }
    if (sources.empty()) {
      unrepaired(report, p.Hash, kNoOnlineCopy);
      continue;
    }
    auto fetch = transport->Fetch(ctx, p.Hash, std::move(sources));
    base::Result<base::Bytes> piece = co_await base::WithDeadline(ctx, std::move(fetch));
    if (!piece) {
      unrepaired(report, p.Hash, kCopyUnavailable);
      continue;
    }
    // A fetch that fails only skips this placement, but a piece with the wrong hash ends the whole
    // call before anything of it is stored.
    if (encoding::HexEncode(crypto::Sha256(*piece)) != p.Hash) {
      out.Err = Fail(ErrWrongSourceHash);
      co_return out;
    }

    // With 3 copies wanted, 2 replicas listed and 1 of them dead, 3 + 1 - 2 = 2 are needed: the
    // first takes the dead holder's place and the second is appended.
    const size_t needed = static_cast<size_t>(p.Copies) + dead.size() - p.Replicas.size();
    std::set<std::string> holding;
    // Dead holders are included, so a piece is not sent back to the peer being replaced.
    for (const p2p::Replica& r : p.Replicas) holding.insert(r.PeerID);
    size_t stored = 0;
    for (const p2p::Replica& candidate : candidates) {
      if (stored >= needed) break;
      if (holding.contains(candidate.PeerID)) continue;
      if (base::Status e = ctx.Err(); !e) {
        out.Err = std::move(e);
        co_return out;
      }
      auto put = transport->Put(ctx, candidate.PeerID, *piece);
      base::Result<p2p::Replica> got = co_await base::WithDeadline(ctx, std::move(put));
      if (!got) continue;
      if (got->PeerID != candidate.PeerID) {
        out.Err = Fail(ErrAcknowledgementMismatch);
        co_return out;
      }
      holding.insert(candidate.PeerID);
      // A new copy takes a dead holder's place first, so the list keeps the
      // surviving holders where they were.
      if (stored < dead.size()) {
        p.Replicas[dead[stored]] = std::move(*got);
      } else {
        p.Replicas.push_back(std::move(*got));
      }
      ++stored;
      ++report.Repaired;
    }
    // Copies that were stored stay in the placement even when too few hosts accepted the piece.
    if (stored < needed) unrepaired(report, p.Hash, kTooFewHosts);
  }
  co_return out;
}

}  // namespace ekv::repair
