// The client's half of each shard-protocol exchange on one open stream. The
// node runs them on its lanes; they trust nothing the other side sends.
#pragma once

#include <string>
#include <vector>

#include "p2p/frame.hpp"
#include "platform/base/buffer_pool.hpp"

namespace ekv::p2p {

inline const base::Sentinel ErrNoBatchedProofs{"peer does not support batched proofs"};

// get: exactly the announced bytes, and only when they hash to `hash`; into
// a buffer of `buffers` when given.
Task<Result<Bytes>> getExchange(libp2p::ByteStream& s, const std::string& hash,
                                const ProgressFunc& progress, base::BufferPool* buffers = nullptr);
Task<Status> probeExchange(libp2p::ByteStream& s);
Task<Result<proof::Proof>> proofExchange(libp2p::ByteStream& s, const std::string& hash,
                                         uint32_t index);
// proofs: the request and the index list go out in one write.
Task<Result<std::vector<proof::Proof>>> proofsExchange(libp2p::ByteStream& s,
                                                       const std::string& hash,
                                                       const std::vector<uint32_t>& indices);

}  // namespace ekv::p2p
