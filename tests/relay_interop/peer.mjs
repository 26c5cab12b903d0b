// Independent circuit relay peers for the relay interop tests, driven over
// stdin/stdout.
//   node --import ./polyfill.mjs peer.mjs relay <seed> <ttl-ms> <data-bytes> <duration-ms>
//   node --import ./polyfill.mjs peer.mjs listen <seed> <relay-multiaddr>
//   node --import ./polyfill.mjs peer.mjs dial <seed> <circuit-multiaddr>
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'

const [mode, seedArg, ...rest] = process.argv.slice(2)
const say = (...words) => process.stdout.write(words.join(' ') + '\n')
const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]()
const nextLine = async () => (await lines.next()).value

const privateKey = await generateKeyPairFromSeed('Ed25519', new Uint8Array(32).fill(Number(seedArg)))
const services = { identify: identify() }
let listen = []
if (mode === 'relay') {
  const [ttl, data, duration] = rest.map(Number)
  services.relay = circuitRelayServer({
    reservations: {
      reservationTtl: ttl,
      defaultDataLimit: BigInt(data),
      defaultDurationLimit: duration
    }
  })
  listen = ['/ip4/127.0.0.1/tcp/0']
}
const node = await createLibp2p({
  privateKey,
  addresses: { listen },
  transports: [tcp(), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services,
  connectionGater: { denyDialMultiaddr: () => false },
  connectionMonitor: { abortConnectionOnPingFailure: false }
})

// A circuit past its limit is reset under a running echo: that ends the echo,
// not the peer.
const echo = async ({ stream }) => { try { await stream.sink(stream.source) } catch {} }
process.on('uncaughtException', e => { if (e?.name !== 'StreamResetError') throw e })
process.on('unhandledRejection', e => { if (e?.name !== 'StreamResetError') throw e })
await node.handle('/echo/1', echo, { runOnLimitedConnection: true })

async function echoCheck (peer, size) {
  const stream = await node.dialProtocol(peer, '/echo/1', { runOnLimitedConnection: true })
  const data = new Uint8Array(size).map((_, i) => (i * 131) & 0xff)
  let n = 0
  const reading = (async () => { for await (const c of stream.source) n += c.subarray().length })()
  await stream.sink((async function * () { for (let o = 0; o < size; o += 65536) yield data.subarray(o, o + 65536) })())
  await reading
  if (n !== size) throw new Error(`echo returned ${n} of ${size} bytes`)
}

if (mode === 'relay') {
  say('LISTEN', node.getMultiaddrs()[0].toString())
} else if (mode === 'listen') {
  // Listening on a circuit gives reaching the relay and reserving a slot a
  // fixed 2 s, which a loaded machine can miss; a missed attempt is made
  // again, on the connection it got up if it got one.
  const at = multiaddr(`${rest[0]}/p2p-circuit`)
  let circuit
  for (let attempt = 1; circuit == null; attempt++) {
    try {
      await node.components.transportManager.listen([at])
    } catch (e) {
      process.stderr.write(`listen attempt ${attempt} on the circuit failed: ${e.message.split('\n').find(l => /Error/.test(l)) ?? e.name}\n`)
      if (attempt === 10) break
      continue
    }
    for (let t = 0; t < 400 && circuit == null; t++) {
      circuit = node.getMultiaddrs().find(a => a.toString().includes('/p2p-circuit'))
      if (circuit == null) await new Promise(r => setTimeout(r, 25))
    }
    break
  }
  say('CIRCUIT', circuit ? circuit.toString() : 'none')
} else if (mode === 'dial') {
  const conn = await node.dial(multiaddr(rest[0]))
  say('CONNECTED', conn.remotePeer.toString(), conn.limits != null ? 'limited' : 'unlimited')
  for (const [name, size] of [['SMALL', 64 * 1024], ['BIG', 1 << 20]]) {
    try {
      await echoCheck(conn.remotePeer, size)
      say(name, 'ok')
    } catch (e) {
      say(name, 'failed')
    }
  }
}
// "quit" ends every mode.
for (let line = await nextLine(); line !== undefined && line.trim() !== 'quit'; line = await nextLine()) {}
await node.stop()
process.exit(0)
