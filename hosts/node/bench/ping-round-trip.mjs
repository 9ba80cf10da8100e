#!/usr/bin/env node
// The round trip of `agent.ping()` through the library: COUNT pings, each once the previous one
// has its answer; prints the median and the 99th percentile. Compare with
// `tools/benchmarks/host/round_trip.sh BUILD_DIR 10000 ping`, the same pings without the library.
//
//   node bench/ping-round-trip.mjs AGENT [COUNT]
import { startAgent } from "../dist/esm/index.js";

const [executable, countText = "10000"] = process.argv.slice(2);
if (!executable) {
  console.error("usage: ping-round-trip.mjs AGENT [COUNT]");
  process.exit(2);
}
const env = { ...process.env, PROCTOR_AGENT_CONFIG: "/dev/null", PULSE_SERVER: "unix:/nonexistent" };
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
const agent = await startAgent({ executable, env, pingIntervalMs: 0 });
const count = Number(countText);
const micros = [];
for (let i = 0; i < count; i += 1) micros.push((await agent.ping()) * 1000);
await agent.stop();
micros.sort((a, b) => a - b);
const at = (fraction) => micros[Math.floor(fraction * (micros.length - 1))];
console.log(`agent.ping()  median ${at(0.5).toFixed(1)} us   p99 ${at(0.99).toFixed(1)} us   max ${micros.at(-1).toFixed(1)} us`);
