// js-libp2p to js-libp2p throughput over loopback, as the anchor for the
// host benchmark: one stream of N bytes. Prints "JS_MBPS <value>".
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'

const total = Number(process.argv[2] ?? 1 << 30)
const make = (listen) => createLibp2p({
  addresses: { listen },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionGater: { denyDialMultiaddr: () => false },
})
const a = await make([])
const b = await make(['/ip4/127.0.0.1/tcp/0'])
let resolveDone
const done = new Promise(r => { resolveDone = r })
await b.handle('/sink/1', async ({ stream }) => {
  let n = 0
  for await (const c of stream.source) n += c.byteLength
  resolveDone(n)
})
const s = await a.dialProtocol(b.getMultiaddrs()[0], '/sink/1')
const chunk = new Uint8Array(256 * 1024).fill(7)
const start = process.hrtime.bigint()
await s.sink((function * () { for (let sent = 0; sent < total; sent += chunk.length) yield chunk })())
const got = await done
const secs = Number(process.hrtime.bigint() - start) / 1e9
if (got !== total) { console.error('short transfer', got); process.exit(1) }
console.log('JS_MBPS', (total / secs / 1e6).toFixed(1))
await a.stop(); await b.stop()
process.exit(0)
