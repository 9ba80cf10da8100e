#!/usr/bin/env node
// A small host for proctor-agent on the library: starts the agent, prints every report and
// sends the commands typed on standard input (or piped in), as tools/example_host does.
//
//   node examples/example-host.mjs [--agent PATH] [--log-level debug|info|warn|error|none]
//
// Commands: connected, devices, path, version, ping, kill PID (an application of the latest
// "forbidden-program" report), wait SECONDS, help, quit. Ctrl-C stops the agent too.
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";

import { startAgent } from "../dist/esm/index.js";

const levels = ["debug", "info", "warn", "error", "none"];
const { values } = parseArgs({
  options: { agent: { type: "string" }, "log-level": { type: "string", default: "info" } },
});
const minimum = levels.indexOf(values["log-level"]);
const say = (text) => console.log(`${new Date().toISOString().slice(11, 23)} ${text}`);

const agent = await startAgent({ executable: values.agent }).catch((error) => {
  console.error(`The agent did not start: ${error.message}`);
  process.exit(1);
});
say(`agent ${agent.state.hello.version} ready (rules ${agent.state.ready.rules}); pid ${agent.pid}`);
agent.on("log", ({ level, message }) => {
  if (levels.indexOf(level) >= minimum) say(`LOG ${level}: ${message}`);
});
agent.on("device-status", (device) => say(`REPORT device-status: ${JSON.stringify(device)}`));
agent.on("forbidden-program", (apps) => say(`REPORT forbidden-program: ${JSON.stringify(apps)}`));
agent.on("unresponsive", () => say("the agent does not answer"));
agent.on("responsive", () => say("the agent answers again"));
agent.on("exit", ({ code, signal }) => {
  say(`the agent ended (${signal ?? `status ${code}`})`);
  process.exit(code ?? 1);
});

const commands = {
  connected: () => agent.send({ type: "app.message", data: { type: "connected" } }),
  devices: async () => say(`REPORT available-devices: ${JSON.stringify(await agent.availableDevices())}`),
  path: async () => say(`REPORT current-path: ${JSON.stringify(await agent.currentPath())}`),
  version: async () => say(`REPORT current-version: ${JSON.stringify(await agent.currentVersion())}`),
  ping: async () => say(`pong after ${(await agent.ping()).toFixed(2)} ms`),
  kill: async (id) => {
    const app = agent.state.forbiddenPrograms?.find((entry) => entry.id === id);
    if (!app) return say(`${id} is not in the latest forbidden-program report`);
    say(`kill ${app.name}: ${JSON.stringify(await agent.kill(app))}`);
  },
  wait: (seconds) => new Promise((resolve) => setTimeout(resolve, Number(seconds) * 1000)),
  help: () => say(`commands: ${Object.keys(commands).join(", ")}`),
  quit: async () => {
    await agent.stop();
    process.exit(0);
  },
};

process.on("SIGINT", () => commands.quit());
// Commands run one after another, each once the previous one has its answer.
for await (const line of createInterface({ input: process.stdin })) {
  const [name, ...rest] = line.trim().split(/\s+/);
  if (!name) continue;
  const command = commands[name];
  if (!command) {
    say(`unknown command ${name}; type help`);
    continue;
  }
  try {
    await command(...rest);
  } catch (error) {
    say(`${name} failed: ${error.message}`);
  }
}
await commands.quit();
