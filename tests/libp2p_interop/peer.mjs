// An independent libp2p peer for the interop tests, driven over stdin/stdout.
//   node --import ./polyfill.mjs peer.mjs listen <seed-byte>
//   node --import ./polyfill.mjs peer.mjs dial <seed-byte> <multiaddr> <expected-id> <wrong-id>
//     (waits for "go" after the refused handshake and for "quit" after DONE)
import { createHash } from 'node:crypto'
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { defaultLogger } from '@libp2p/logger'
import * as mss from '@libp2p/multistream-select'
import { duplex } from 'stream-to-it'
import net from 'node:net'
import { once } from 'node:events'

const [mode, seedArg, ...rest] = process.argv.slice(2)
const say = (...words) => process.stdout.write(words.join(' ') + '\n')
const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]()
const nextLine = async () => (await lines.next()).value

const privateKey = await generateKeyPairFromSeed('Ed25519', new Uint8Array(32).fill(Number(seedArg)))
const node = await createLibp2p({
  privateKey,
  addresses: { listen: mode === 'listen' ? ['/ip4/127.0.0.1/tcp/0'] : [] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() },
  connectionGater: { denyDialMultiaddr: () => false },
  // The keep-alive pings keep running, but on a loaded test machine a late
  // answer during the bulk echo must not end the connection under test.
  connectionMonitor: { abortConnectionOnPingFailure: false },
})

const echo = async ({ stream }) => { await stream.sink(stream.source) }
await node.handle('/echo/1', echo, { maxInboundStreams: 64 })
await node.handle('/reset/1', async ({ stream }) => { stream.abort(new Error('reset by test')) })

// Deterministic bytes of stream `i`, in 64 KiB chunks.
function * pattern (i, size) {
  for (let off = 0; off < size; off += 65536) {
    const n = Math.min(65536, size - off)
    const b = new Uint8Array(n)
    for (let j = 0; j < n; j++) { const x = off + j; b[j] = ((x * 131 + i) ^ (x >>> 11)) & 0xff }
    yield b
  }
}

async function echoCheck (peer, i, size) {
  const stream = await node.dialProtocol(peer, '/echo/1')
  const want = createHash('sha256')
  for (const c of pattern(i, size)) want.update(c)
  const got = createHash('sha256')
  let n = 0
  const reading = (async () => {
    for await (const chunk of stream.source) { const b = chunk.subarray(); got.update(b); n += b.length }
  })()
  await stream.sink(pattern(i, size))
  await reading
  if (n !== size || got.digest('hex') !== want.digest('hex')) throw new Error(`echo ${i}: ${n} bytes differ`)
}

async function agentOf (peerId) {
  for (let t = 0; t < 100; t++) {
    try {
      const p = await node.peerStore.get(peerId)
      const a = p.metadata.get('AgentVersion')
      if (a) return new TextDecoder().decode(a)
    } catch {}
    await new Promise(r => setTimeout(r, 50))
  }
  return ''
}

if (mode === 'listen') {
  say('LISTEN', node.getMultiaddrs()[0].toString())
  // Commands from the test: "conns <peer>", "agent <peer>", "quit".
  for (let line = await nextLine(); line !== undefined; line = await nextLine()) {
    const [cmd, arg] = line.trim().split(' ')
    if (cmd === 'conns') say('CONNS', node.getConnections().filter(c => c.remotePeer.toString() === arg).length)
    if (cmd === 'agent') {
      const c = node.getConnections().find(c => c.remotePeer.toString() === arg)
      say('AGENT', c ? await agentOf(c.remotePeer) : '')
    }
    if (cmd === 'quit') break
  }
} else if (mode === 'dial') {
  const [addr, expected, wrong] = rest
  // The dialler of this js-libp2p release does not hand the expected peer to
  // Noise, so run its Noise initiator directly with that expectation.
  const { address, port } = multiaddr(addr).nodeAddress()
  const sock = net.connect(port, address)
  await once(sock, 'connect')
  try {
    const log = defaultLogger().forComponent('interop')
    const { stream } = await mss.select(duplex(sock), ['/noise'], { log, yieldBytes: true })
    const enc = noise()({ privateKey, logger: defaultLogger() })
    await enc.secureOutbound(stream, { remotePeer: peerIdFromString(wrong), skipStreamMuxerNegotiation: true })
    say('WRONG_ID_ACCEPTED')
  } catch (e) {
    say('WRONG_ID_REFUSED', e.name)
  } finally {
    sock.destroy()
  }
  await nextLine()
  const conn = await node.dial(multiaddr(`${addr}/p2p/${expected}`))
  say('CONNECTED', conn.remotePeer.toString())
  say('AGENT', await agentOf(conn.remotePeer))
  const rtt = await node.services.ping.ping(conn.remotePeer)
  say('PING', rtt)
  const size = 16 * 1024 * 1024
  const started = Date.now()
  await Promise.all([...Array(8).keys()].map(i => echoCheck(conn.remotePeer, i, size)))
  say('ECHO', 8, size, Date.now() - started)
  // The host resets the stream as soon as it is negotiated. A reset that comes
  // in with the negotiation's answer drops that answer unread, so the dial
  // itself may be what fails with it.
  try {
    const rs = await node.dialProtocol(conn.remotePeer, '/reset/1')
    for await (const _ of rs.source) {}
    say('RESET_NOT_SEEN')
  } catch (e) {
    say(e.name === 'StreamResetError' ? 'RESET_SEEN' : `RESET_FAILED ${e.name}`)
  }
  say('DONE')
  // The connection stays up until the test has looked at the host's side of it.
  await nextLine()
}
await node.stop()
process.exit(0)
