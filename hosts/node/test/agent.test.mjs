// The library against the real agent of the build and the bundled local policy service.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, test } from "node:test";

import { AgentExitError, startAgent } from "../dist/esm/index.js";
import {
  agentPath,
  waitFor,
  waitUntilGone,
  nextEvent,
  scaled,
  schemaProblems,
  startForbiddenProgram,
  startPolicyService,
  temporaryDirectory,
  unusedProcessId,
} from "./support.mjs";

let service;
let scratch;

before(async () => {
  service = await startPolicyService();
  scratch = temporaryDirectory();
});

after(async () => {
  await service?.stop();
  scratch?.cleanup();
});

/** The agent with every line it writes and every command it is sent kept, for the schema check. */
async function start(options = {}) {
  const written = [];
  const sent = [];
  const agent = await startAgent({
    executable: agentPath,
    env: service.env,
    cwd: scratch.directory,
    readyTimeoutMs: scaled(60_000),
    queryTimeoutMs: scaled(10_000),
    pingIntervalMs: 0,
    ...options,
  });
  agent.on("line", (line) => written.push(line));
  const send = agent.send.bind(agent);
  agent.send = (command) => {
    sent.push(JSON.stringify(command));
    return send(command);
  };
  return { agent, written, sent };
}

function script(name, body) {
  const file = path.join(scratch.directory, name);
  writeFileSync(file, `#!/bin/sh\n${body}\n`);
  chmodSync(file, 0o755);
  return file;
}

/** Sends `data` with a request id of its own and resolves with the reply that carries it. */
function requestRaw(agent, data) {
  const requestId = `raw-${Math.random().toString(36).slice(2)}`;
  const reply = nextEvent(agent, "message", scaled(30_000), (message) => message.data?.requestId === requestId);
  agent.send({ type: "app.message", data: { ...data, requestId } });
  return reply;
}

/** The latest "forbidden-program" report once it lists `pid`. */
async function reportListing(agent, pid) {
  const listed = (apps) => apps.some((app) => app.id === String(pid));
  if (agent.state.forbiddenPrograms && listed(agent.state.forbiddenPrograms)) return agent.state.forbiddenPrograms;
  // One listing every 10 seconds.
  return nextEvent(agent, "forbidden-program", scaled(30_000), listed);
}

test("a host that never says hello sees the first protocol; one that does gets every reply with its id", async () => {
  const oldHost = spawn(agentPath, [], { env: service.env, cwd: scratch.directory, stdio: ["pipe", "pipe", "ignore"] });
  const oldLines = [];
  const answered = new Promise((resolve) => {
    let text = "";
    oldHost.stdout.setEncoding("utf8");
    oldHost.stdout.on("data", (chunk) => {
      text += chunk;
      const lines = text.split("\n");
      text = lines.pop();
      for (const line of lines) {
        oldLines.push(line);
        if (line.includes('"type":"current-version"')) resolve();
      }
    });
  });
  for (const data of [
    { type: "connected" },
    { type: "kill-program", payload: "4242", requestId: "a" },
    { type: "kill-program", payload: unusedProcessId() },
    { type: "unknown-command", requestId: "b" },
    { type: "current-version", requestId: "c" },
  ]) {
    oldHost.stdin.write(`${JSON.stringify({ type: "app.message", data })}\n`);
  }
  oldHost.stdin.write("not json\n");
  await answered;
  const oldHostEnded = new Promise((resolve) => oldHost.once("exit", resolve));
  oldHost.kill("SIGTERM");
  await oldHostEnded;
  const reports = oldLines.filter((line) => line.startsWith('{"type":"app.message"'));
  assert.deepEqual(reports.map((line) => JSON.parse(line).data.type), ["device-status", "forbidden-program", "current-version"]);
  assert.ok(reports.every((line) => !line.includes("requestId")), reports.join("\n"));
  assert.equal(schemaProblems(oldLines), "");

  const { agent, written, sent } = await start();
  const iterated = (async () => {
    const types = new Set();
    for await (const report of agent) types.add(report.type);
    return types;
  })();
  try {
    assert.equal(agent.state.hello.protocol, 2);
    assert.ok(agent.state.hello.commands.includes("ping"));
    assert.deepEqual(agent.state.ready, { rules: "received" });
    assert.equal(await agent.currentVersion(), agent.state.hello.version);
    // "connected" went before the query: its reports came before the answer.
    assert.equal(agent.state.deviceStatus.id, "0");
    assert.ok(Array.isArray(agent.state.forbiddenPrograms));
    assert.equal(await agent.currentPath(), scratch.directory);
    // No sound server: no device, and the list is complete.
    assert.deepEqual(await agent.availableDevices(), []);
    assert.deepEqual(agent.state.availableDevices, []);
    assert.ok((await agent.ping()) >= 0);
    const environment = await agent.environment();
    assert.deepEqual(Object.keys(environment).sort(),
      ["agent", "displays", "remoteAccess", "screenCapture", "virtualMachine"]);
    const version = nextEvent(agent, "log", scaled(10_000), (entry) => entry.message.startsWith("Input received"));
    await agent.currentVersion();
    assert.equal((await version).level, "debug");
  } finally {
    const exit = await agent.stop();
    assert.deepEqual([exit.code, exit.signal, exit.stopped], [0, null, true]);
  }
  // The iterator ends with the agent, having seen its reports and log lines.
  assert.deepEqual([...(await iterated)].sort(), ["available-devices", "device-status", "forbidden-program", "log"]);
  assert.equal(schemaProblems(written), "");
  assert.equal(schemaProblems(sent, "to-agent"), "");
});

test("kill ends a forbidden program with its helpers, and says why it refuses or cannot", async () => {
  const program = await startForbiddenProgram(scratch.directory, 2);
  const { agent, written } = await start();
  try {
    const apps = await reportListing(agent, program.pid);
    const app = apps.find((entry) => entry.id === String(program.pid));
    assert.equal(app.name, "Chess Trainer");

    assert.deepEqual(await agent.kill(app), { id: String(program.pid), outcome: "ended", name: "Chess Trainer" });
    // Every process of it ends, the helpers too.
    for (const pid of [program.pid, ...program.helperIds]) await waitUntilGone(pid, scaled(10_000));
    assert.equal((await program.exited).signal, "SIGKILL");

    const outcomes = [
      { payload: process.pid, outcome: "refusedOwn" },
      { payload: agent.pid, outcome: "refusedOwn" },
      { payload: unusedProcessId(), outcome: "notRunning" },
    ];
    for (const { payload, outcome } of outcomes) {
      const reply = await requestRaw(agent, { type: "kill-program", payload });
      assert.deepEqual([reply.data.type, reply.data.payload.id, reply.data.payload.outcome],
        ["kill-program", String(payload), outcome]);
    }
    const rejected = await requestRaw(agent, { type: "kill-program", payload: String(program.pid) });
    assert.deepEqual([rejected.data.type, rejected.data.payload.reason], ["rejected", "invalidPayload"]);

    await assert.rejects(agent.kill(program.pid), TypeError);
    await assert.rejects(agent.kill({ ...app, id: String(unusedProcessId()) }), /not in the latest/);
  } finally {
    program.stop();
    await agent.stop();
  }
  assert.equal(schemaProblems(written), "");
});

test("a stopped agent is reported unresponsive, and responsive again once it goes on", async () => {
  const { agent } = await start({ pingIntervalMs: 200, pingTimeoutMs: scaled(1_500) });
  const events = [];
  agent.on("unresponsive", () => events.push("unresponsive"));
  agent.on("responsive", () => events.push("responsive"));
  try {
    process.kill(agent.pid, "SIGSTOP");
    await waitFor(() => !agent.state.responsive, scaled(15_000));
    process.kill(agent.pid, "SIGCONT");
    await waitFor(() => agent.state.responsive, scaled(15_000));
    assert.deepEqual(events.slice(-2), ["unresponsive", "responsive"]);
  } finally {
    process.kill(agent.pid, "SIGCONT");
    await agent.stop();
  }
});

test("an agent that ends is reported, and started again after a wait", async () => {
  const { agent } = await start({ restart: { initialDelayMs: 50 } });
  const firstPid = agent.pid;
  try {
    const exit = nextEvent(agent, "exit", scaled(10_000));
    const restart = nextEvent(agent, "restart", scaled(10_000));
    const readyAgain = nextEvent(agent, "ready", scaled(60_000));
    process.kill(firstPid, "SIGKILL");
    const info = await exit;
    assert.deepEqual([info.signal, info.stopped], ["SIGKILL", false]);
    assert.deepEqual(await restart, [1, 50]);
    await readyAgain;
    assert.notEqual(agent.pid, firstPid);
    assert.equal(await agent.currentVersion(), agent.state.hello.version);
  } finally {
    const exit = await agent.stop();
    assert.equal(exit.stopped, true);
  }
  assert.equal(agent.state.running, false);
});

test("an agent that cannot start rejects with its own error line", async () => {
  const glibc = "This system's C library is 2.31; the agent needs 2.36 or newer (Debian 12, Ubuntu 23.04, Fedora 37 or later)";
  const launcher = script("old-glibc-launcher",
    `cat <<'LINE'\n{"type":"log.message","data":{"message":"${glibc}","level":"error"}}\nLINE\nexit 1`);
  // Says which of the variables the library strips reached it.
  const environment = script("environment-reporter",
    `echo "{\\"type\\":\\"log.message\\",\\"data\\":{\\"message\\":\\"[$LD_PRELOAD|$LD_AUDIT|$LD_LIBRARY_PATH|$QT_PLUGIN_PATH|$KEPT]\\",\\"level\\":\\"error\\"}}"; exit 1`);
  const loaded = { ...service.env, LD_PRELOAD: "", LD_AUDIT: "a", LD_LIBRARY_PATH: "l", QT_PLUGIN_PATH: "q", KEPT: "k" };
  delete loaded.LD_PRELOAD;
  const cases = [
    { options: { executable: path.join(scratch.directory, "missing") }, error: /Cannot start .*missing.*ENOENT/ },
    { options: { executable: launcher }, error: new RegExp(`^${glibc.replace(/[().]/g, "\\$&")}$`) },
    { options: { executable: environment, env: loaded }, error: /^\[\|\|\|\|k\]$/ },
    { options: { executable: environment, env: loaded, keepEnvironment: ["QT_PLUGIN_PATH"] }, error: /^\[\|\|\|q\|k\]$/ },
  ];
  for (const { options, error } of cases) {
    await assert.rejects(startAgent({ env: service.env, readyTimeoutMs: scaled(30_000), ...options }),
      (thrown) => thrown instanceof AgentExitError && error.test(thrown.message));
  }
});

test("a flood on standard error never blocks the agent", async () => {
  const flooding = script("flooding-agent", `head -c 8000000 /dev/zero | tr '\\0' x >&2; exec "${agentPath}"`);
  const { agent } = await start({ executable: flooding, stderrLimit: 4096 });
  try {
    assert.equal(await agent.currentVersion(), agent.state.hello.version);
    assert.equal(agent.stderr, "x".repeat(4096));
  } finally {
    await agent.stop();
  }
});

test("the CommonJS build exports what the ES module build does", () => {
  const required = createRequire(import.meta.url)("../dist/cjs/index.js");
  assert.equal(typeof required.startAgent, "function");
  assert.deepEqual(Object.keys(required).sort(), ["Agent", "AgentExitError", "AgentRejectedError", "AgentTimeoutError",
    "agentCandidates", "agentEnvironment", "installedAgentPath", "locateAgent", "removedVariables", "startAgent"]);
});

test("the protocol types are what docs/schema gives", () => {
  const check = spawnSync(process.execPath, [new URL("../scripts/generate-types.mjs", import.meta.url).pathname, "--check"],
    { encoding: "utf8" });
  assert.equal(check.status, 0, check.stderr);
});
