// An independent AutoNAT peer, driven over stdin/stdout:
//   node --import ./polyfill.mjs peer.mjs <library|codec> <seed-byte> <listen-multiaddr>
// "library" runs js-libp2p's AutoNAT service; "codec" answers dial requests
// itself, with js-libp2p's message codec and dialler, printing
// "request <address>..." for each. Prints "ready <peer-id>", then answers
// each command with one line:
//   dial <multiaddr>            -> "connected" | "error <text>"
//   ask <multiaddr> [addr...]   -> "answer <status> <address or -> <text>"
// "ask" sends a dial request with js-libp2p's message codec, naming the
// given addresses (default: the listen address).
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { autoNAT } from '@libp2p/autonat'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'
import { isPrivate } from '@libp2p/utils/multiaddr/is-private'
import { pbStream } from 'it-protobuf-stream'
// The package exports only its service; the wire codec is its own file.
import { Message } from './node_modules/@libp2p/autonat/dist/src/pb/index.js'

const [mode, seedArg, listen] = process.argv.slice(2)
const say = (...words) => process.stdout.write(words.join(' ') + '\n')

const privateKey = await generateKeyPairFromSeed('Ed25519', new Uint8Array(32).fill(Number(seedArg)))
const node = await createLibp2p({
  privateKey,
  addresses: { listen: [listen] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: mode === 'library' ? { identify: identify(), autonat: autoNAT() } : { identify: identify() },
})

// What the library's service does, but on a connection of its own: the
// library reuses (and then closes) the connection the request came over.
async function answer (request, connection) {
  const peer = request.dial?.peer
  const fail = (status, statusText) => ({ type: Message.MessageType.DIAL_RESPONSE, dialResponse: { status, statusText } })
  if (peer?.id == null) return fail(Message.ResponseStatus.E_BAD_REQUEST, 'missing peer info')
  if (!connection.remotePeer.toMultihash().bytes.every((b, i) => b === peer.id[i])) {
    return fail(Message.ResponseStatus.E_BAD_REQUEST, 'peer id mismatch')
  }
  const seen = connection.remoteAddr.toOptions().host
  const addrs = peer.addrs.map(b => multiaddr(b))
  say('request', ...addrs.map(a => a.toString()))
  let last = 'no dialable addresses'
  for (const a of addrs) {
    if (isPrivate(a) || a.toOptions().host !== seen) continue
    const target = a.encapsulate(`/p2p/${connection.remotePeer}`)
    let conn
    try {
      conn = await node.dial(target, { force: true, signal: AbortSignal.timeout(10000) })
      if (!conn.remoteAddr.equals(target)) throw new Error('dialled another address')
      return { type: Message.MessageType.DIAL_RESPONSE, dialResponse: { status: Message.ResponseStatus.OK, addr: a.bytes } }
    } catch (err) {
      last = err.message
    } finally {
      if (conn != null && conn.id !== connection.id) await conn.close().catch(() => {})
    }
  }
  return fail(last === 'no dialable addresses' ? Message.ResponseStatus.E_DIAL_REFUSED : Message.ResponseStatus.E_DIAL_ERROR, last)
}

if (mode === 'codec') {
  await node.handle('/libp2p/autonat/1.0.0', async ({ stream, connection }) => {
    const messages = pbStream(stream).pb(Message)
    const request = await messages.read({ signal: AbortSignal.timeout(30000) })
    await messages.write(await answer(request, connection), { signal: AbortSignal.timeout(30000) })
    await stream.close().catch(() => {})
  })
}

say('ready', node.peerId.toString())

for await (const line of createInterface({ input: process.stdin })) {
  const [cmd, target, ...addrs] = line.trim().split(/\s+/)
  try {
    if (cmd === 'dial') {
      await node.dial(multiaddr(target))
      say('connected')
    } else if (cmd === 'ask') {
      const stream = await node.dialProtocol(multiaddr(target), '/libp2p/autonat/1.0.0')
      const messages = pbStream(stream).pb(Message)
      const mine = addrs.length > 0
        ? addrs.map(a => multiaddr(a))
        : [multiaddr(listen)]
      await messages.write({
        type: Message.MessageType.DIAL,
        dial: { peer: { id: node.peerId.toMultihash().bytes, addrs: mine.map(a => a.bytes) } },
      }, { signal: AbortSignal.timeout(30000) })
      const answer = await messages.read({ signal: AbortSignal.timeout(30000) })
      const r = answer.dialResponse ?? {}
      const at = r.addr != null ? multiaddr(r.addr).toString() : '-'
      say('answer', r.status ?? '-', at, r.statusText ?? '')
      await stream.close().catch(() => {})
    } else if (cmd === 'quit') {
      break
    } else {
      say('error unknown command')
    }
  } catch (err) {
    say('error', String(err.message ?? err).replace(/\n/g, ' '))
  }
}
await node.stop()
process.exit(0)
