// What the tests run against: the agent and the local policy service of a build of the
// repository, and a forbidden program.
import { spawn, spawnSync } from "node:child_process";
import { copyFileSync, mkdtempSync, rmSync, writeFileSync, existsSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repositoryRoot = path.resolve(here, "../../..");
export const buildDir = path.resolve(repositoryRoot, process.env.PROCTOR_BUILD_DIR ?? "build/release");
export const agentPath = path.join(buildDir, "src/app/proctor-agent");
const policyServicePath = path.join(buildDir, "tools/policy_service/proctor-policy-service");
const forkingProgramPath = path.join(buildDir, "tests/support/forking_program");

/** Sanitizer builds run slower: every wait grows with them. */
export const timeScale = Number(process.env.PROCTOR_TEST_TIME_SCALE ?? "1") || 1;
export const scaled = (ms) => ms * timeScale;

/** Resolves with the first `event` of `emitter` that `accept` takes; rejects after `ms`. */
export function nextEvent(emitter, event, ms, accept = () => true) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      emitter.off(event, listener);
      reject(new Error(`no ${event} within ${ms} ms`));
    }, ms);
    function listener(...args) {
      if (!accept(...args)) return;
      clearTimeout(timer);
      emitter.off(event, listener);
      resolve(args.length > 1 ? args : args[0]);
    }
    emitter.on(event, listener);
  });
}

/** A temporary folder, removed by `cleanup()`. */
export function temporaryDirectory() {
  const directory = mkdtempSync(path.join(tmpdir(), "proctor-host-test-"));
  return { directory, cleanup: () => rmSync(directory, { recursive: true, force: true }) };
}

/**
 * The bundled local policy service with a fresh certificate and the rule "Chess", and the
 * environment that points an agent at it (no sound server, no display).
 */
export async function startPolicyService() {
  const { directory, cleanup } = temporaryDirectory();
  const certificates = path.join(directory, "cert");
  const generated = spawnSync(path.join(repositoryRoot, "tools/policy_service/generate_cert.sh"), [certificates]);
  if (generated.status !== 0) throw new Error(`generate_cert.sh failed: ${generated.stderr}`);
  const rules = path.join(directory, "rules.json");
  writeFileSync(rules, JSON.stringify([{ id: 1, processName: "Chess", softwareName: "Chess Trainer" }]));
  const devices = path.join(directory, "devices.json");
  writeFileSync(devices, "[]");
  const secret = "node-host-test-secret-4b1f";
  const apiKey = "node-host-test-key-93c2";
  const service = spawn(
    policyServicePath,
    ["--cert", path.join(certificates, "server.pem"), "--key", path.join(certificates, "server.key"),
      "--rules", rules, "--devices", devices, "--client-secret", secret, "--api-key", apiKey],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  const address = await new Promise((resolve, reject) => {
    let text = "";
    service.stdout.setEncoding("utf8");
    service.stdout.on("data", (chunk) => {
      text += chunk;
      const match = /^listening on (\S+)$/m.exec(text);
      if (match) resolve(match[1]);
    });
    service.on("exit", (code) => reject(new Error(`the policy service ended (${code})`)));
  });
  const url = `https://${address}`;
  const configuration = path.join(directory, "agent.conf");
  writeFileSync(
    configuration,
    [`policyServiceBaseUrl = ${url}`, `identityProviderBaseUrl = ${url}`, `clientSecret = ${secret}`,
      `apiKey = ${apiKey}`, `caFile = ${path.join(certificates, "ca.pem")}`, ""].join("\n"),
    { mode: 0o600 },
  );
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (!key.startsWith("PROCTOR_") && key !== "DISPLAY" && key !== "WAYLAND_DISPLAY") env[key] = value;
  }
  env.PROCTOR_AGENT_CONFIG = configuration;
  env.PULSE_SERVER = `unix:${path.join(directory, "no-sound-server")}`;
  return {
    env,
    async stop() {
      if (service.exitCode === null) {
        service.kill("SIGTERM");
        await new Promise((resolve) => service.once("exit", resolve));
      }
      cleanup();
    },
  };
}

/** A process id that nothing has: past the kernel's pid_max. */
export function unusedProcessId() {
  const pidMax = Number(readFileSync("/proc/sys/kernel/pid_max", "utf8"));
  return pidMax + 1;
}

/**
 * The forbidden program "Chess Trainer": a copy of a program that forks `helpers` helpers of its
 * own executable, as a browser does. Resolves once all have started.
 */
export async function startForbiddenProgram(directory, helpers = 0) {
  const program = path.join(directory, "Chess Trainer");
  if (!existsSync(program)) copyFileSync(forkingProgramPath, program);
  const child = spawn(program, [String(helpers)], { stdio: ["ignore", "pipe", "ignore"] });
  const helperIds = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(text.trim().split(/\s+/).filter(Boolean).map(Number));
    });
    child.on("error", reject);
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return {
    pid: child.pid,
    helperIds,
    exited,
    stop() {
      for (const id of [child.pid, ...helperIds]) {
        try {
          process.kill(id, "SIGKILL");
        } catch {
          // Already gone.
        }
      }
    },
  };
}

/** Whether a process with this id runs (a zombie does not count). */
export function isRunning(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

/** Each line's problem with the protocol's schemas, from tools/validate_wire_lines.py. */
export function schemaProblems(lines, direction = "from-agent") {
  const run = spawnSync("python3", [path.join(repositoryRoot, "tools/validate_wire_lines.py"), "--direction", direction],
    { input: lines.map((line) => `${line}\n`).join(""), encoding: "utf8" });
  if (run.status === 2) throw new Error(`the schema check cannot run: ${run.stderr}`);
  return run.stdout.trim();
}

/** Resolves once `condition()` holds, looking every 20 ms; rejects after `ms`. */
export async function waitFor(condition, ms, what = "the condition") {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`${what} did not hold within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/** Resolves once no running process has this id; rejects after `ms`. */
export function waitUntilGone(pid, ms) {
  return waitFor(() => !isRunning(pid), ms, `the end of process ${pid}`);
}
