// An independent libp2p peer that secures connections with TLS only.
//   node --import ./polyfill.mjs tls_peer.mjs listen <seed-byte>
//   node --import ./polyfill.mjs tls_peer.mjs dial <seed-byte> <multiaddr with /p2p/>
import { createHash } from 'node:crypto'
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { tls } from '@libp2p/tls'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'

const [mode, seedArg, addr] = process.argv.slice(2)
const say = (...words) => process.stdout.write(words.join(' ') + '\n')
const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]()

const privateKey = await generateKeyPairFromSeed('Ed25519', new Uint8Array(32).fill(Number(seedArg)))
const node = await createLibp2p({
  privateKey,
  addresses: { listen: mode === 'listen' ? ['/ip4/127.0.0.1/tcp/0'] : [] },
  transports: [tcp()],
  connectionEncrypters: [tls()],
  streamMuxers: [yamux()],
  services: { identify: identify() },
  connectionGater: { denyDialMultiaddr: () => false },
  connectionMonitor: { abortConnectionOnPingFailure: false },
})
await node.handle('/echo/1', async ({ stream }) => { await stream.sink(stream.source) })

if (mode === 'listen') {
  say('LISTEN', node.getMultiaddrs()[0].toString())
  // "conn <peer>": the encryption of the connection from that peer.
  for (let r = await lines.next(); !r.done; r = await lines.next()) {
    const [cmd, arg] = r.value.trim().split(' ')
    if (cmd === 'conn') {
      const c = node.getConnections().find(c => c.remotePeer.toString() === arg)
      say('CONN', c ? c.encryption : 'none')
    }
    if (cmd === 'quit') break
  }
} else {
  const conn = await node.dial(multiaddr(addr))
  say('CONNECTED', conn.remotePeer.toString(), conn.encryption)
  const size = 4 * 1024 * 1024
  const data = new Uint8Array(size).map((_, i) => (i * 7 + (i >> 13)) & 0xff)
  const stream = await node.dialProtocol(conn.remotePeer, '/echo/1')
  const got = createHash('sha256')
  let n = 0
  const reading = (async () => {
    for await (const c of stream.source) { const b = c.subarray(); got.update(b); n += b.length }
  })()
  await stream.sink((function * () { for (let o = 0; o < size; o += 65536) yield data.subarray(o, o + 65536) })())
  await reading
  const ok = n === size && got.digest('hex') === createHash('sha256').update(data).digest('hex')
  say('ECHO', ok ? 'ok' : `bad ${n}`)
}
await node.stop()
process.exit(0)
