/*
 * Speaks the asking side of the shard protocol on a stream the caller has opened and still owns.
 * An exchange sends a framed request, reads framed responses through readResponse, and compares
 * the hash and index they carry with what was asked before returning a result. A get goes on to
 * read raw payload bytes after its response frame, so the order of reads on the stream matters.
 * Failures come back as a status, and the stream may then still hold unread bytes.
 */
#include "p2p/exchanges.hpp"

#include "p2p/shard_stream.hpp"
#include "platform/base/pool.hpp"

namespace ekv::p2p {

namespace {

// Fills the fields the operations share; proof and proofs set Index or Size on the result before
// sending it.
shardRequest request(const char* op, std::string hash = {}) {
  shardRequest r;
  r.Version = 2;
  r.Op = op;
  r.Hash = std::move(hash);
  return r;
}

Task<Result<shardResponse>> readResponse(libp2p::ByteStream& s) {
  auto body = co_await readFrameBody(s);
  if (!body) co_return base::Fail(body.error());
  shardResponse r;
  EKV_CO_CHECK(decodeFrame(*body, r));
  co_return r;
}

// A direct stream's reads each hop to its session's strand and back; the
// piece's reads run there in one hop instead.
Task<Status> readPiece(libp2p::ByteStream& s, base::MutableByteView into,
                       const ProgressFunc& progress) {
  auto read = readPayload(s, into, progress);
  // The cast yields null for any other kind of stream, whose payload is then read directly.
  auto* shard = dynamic_cast<shardStream*>(&s);
  if (shard == nullptr) co_return co_await std::move(read);
  co_return co_await onStreamStrand(*shard, std::move(read));
}

}  // namespace

Task<Result<Bytes>> getExchange(libp2p::ByteStream& s, const std::string& hash,
                                const ProgressFunc& progress, base::BufferPool* buffers) {
  EKV_CO_CHECK(co_await writeFrame(s, request("get", hash)));
  auto head = co_await readResponse(s);
  if (!head) co_return base::Fail(head.error());
  if (!head->OK) co_return base::Fail("host could not retrieve shard");
  // Size is the peer's claim and decides the allocation below, so it is bounded by kMaxShard
  // first; an empty shard is refused too.
  if (head->Hash != hash || head->Size == 0 || head->Size > kMaxShard)
    co_return base::Fail("invalid shard response");
  Bytes data = buffers != nullptr ? buffers->Take(head->Size) : Bytes(head->Size);
  // The status is kept instead of returned at once, so that a failed read still reaches the line
  // that gives the buffer back.
  Status read = co_await readPiece(s, data, progress);
  if (read) {
    // Hashing a whole shard is CPU work and runs on the CPU pool. Capturing data by reference
    // works because this coroutine keeps it alive while it waits.
    auto name = co_await base::RunOn(base::CpuPool(), [&data] { return hashData(data); });
    // On a match the buffer leaves with the result and belongs to the caller, so it is not given
    // back to the pool.
    if (name == hash) co_return data;
  }
  // A failed get's buffer serves the next one.
  if (buffers != nullptr) buffers->Give(std::move(data));
  if (!read) co_return base::Fail(read.error());
  co_return base::Fail("downloaded shard hash mismatch");
}

Task<Status> probeExchange(libp2p::ByteStream& s) {
  EKV_CO_CHECK(co_await writeFrame(s, request("probe")));
  auto r = co_await readResponse(s);
  if (!r) co_return base::Fail(r.error());
  // Whether it stores is not asked here: reachability is.
  if (!r->OK) co_return base::Fail("peer probe rejected");
  co_return base::Ok();
}

Task<Result<proof::Proof>> proofExchange(libp2p::ByteStream& s, const std::string& hash,
                                         uint32_t index) {
  auto req = request("proof", hash);
  req.Index = index;
  EKV_CO_CHECK(co_await writeFrame(s, req));
  auto r = co_await readResponse(s);
  if (!r) co_return base::Fail(r.error());
  // Proof is optional and is tested before its index is read. A proof for another index is refused
  // even when the hash matches.
  if (!r->OK || r->Hash != hash || !r->Proof || r->Proof->Index != index)
    co_return base::Fail("invalid proof response");
  co_return std::move(*r->Proof);
}

Task<Result<std::vector<proof::Proof>>> proofsExchange(libp2p::ByteStream& s,
                                                       const std::string& hash,
                                                       const std::vector<uint32_t>& indices) {
  auto req = request("proofs", hash);
  // Size carries the number of indices; the indices themselves follow as a second frame.
  req.Size = static_cast<uint32_t>(indices.size());
  auto head = encodeFrame(req);
  if (!head) co_return base::Fail(head.error());
  auto list = encodeFrame(indices);
  if (!list) co_return base::Fail(list.error());
  Bytes wire = std::move(*head);
  wire.insert(wire.end(), list->begin(), list->end());
  EKV_CO_CHECK(co_await s.Write(wire));
  std::vector<proof::Proof> out;
  // Responses are matched by position, so they must arrive in the order of the request. An empty
  // list still sends the request but reads nothing and returns no proofs.
  for (size_t i = 0; i < indices.size(); ++i) {
    auto r = co_await readResponse(s);
    if (!r) co_return base::Fail(r.error());
    // This refusal has its own error so that the caller can tell a peer without the operation from
    // a bad answer. It counts for the first response alone; later it is an invalid batch.
    if (i == 0 && !r->OK && r->Error == "unknown_operation")
      co_return base::Fail(ErrNoBatchedProofs);
    // One bad response fails the whole call, and the proofs already collected are dropped.
    if (!r->OK || r->Hash != hash || !r->Proof || r->Proof->Index != indices[i])
      co_return base::Fail("invalid proof batch response");
    out.push_back(std::move(*r->Proof));
  }
  co_return out;
}

}  // namespace ekv::p2p
