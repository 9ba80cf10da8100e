// One running proctor-agent: started, talked to over its pipes, watched and stopped.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { EventEmitter } from "node:events";

import { BoundedTail, LineSplitter } from "./lines.js";
import { agentEnvironment, locateAgent } from "./locate.js";
import type {
  AgentMessage,
  AnyCommand,
  AvailableDevicesMessage,
  Device,
  DeviceStatusMessage,
  ForbiddenProgramMessage,
  HelloMessage,
  KillProgramMessage,
  LogMessage,
  Process,
  ReadyMessage,
  RejectedMessage,
} from "./protocol.js";

export type KillResult = KillProgramMessage["data"]["payload"];
export type HelloReply = HelloMessage["data"]["payload"];
export type ReadyReport = ReadyMessage["data"]["payload"];
export type LogEntry = LogMessage["data"];
export type Rejection = RejectedMessage["data"]["payload"];

export interface RestartOptions {
  /** The first wait before a restart (default 1000 ms); each failed start doubles it. */
  initialDelayMs?: number;
  /** The longest wait (default 60000 ms). */
  maxDelayMs?: number;
}

export interface StartOptions {
  /** The agent's executable; by default the bundle beside the application, then /usr/bin. */
  executable?: string;
  /** The agent's environment (default: this process's), less LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH and QT_PLUGIN_PATH. */
  env?: NodeJS.ProcessEnv;
  /** Of those four, the ones to pass on all the same. */
  keepEnvironment?: string[];
  /** The agent's working directory, which "current-path" reports. */
  cwd?: string;
  /** Sends "connected" once the agent is ready, so that reports flow (default true). */
  connect?: boolean;
  /** How long the start may take, the first rules download included (default 120000 ms). */
  readyTimeoutMs?: number;
  /** How long a query waits for its answer (default 10000 ms). */
  queryTimeoutMs?: number;
  /** How long `kill()` waits for the outcome (default 30000 ms). */
  killTimeoutMs?: number;
  /** How often the agent is pinged (default 5000 ms; 0 pings never). */
  pingIntervalMs?: number;
  /** How long a ping waits before the agent counts as unresponsive (default 10000 ms). */
  pingTimeoutMs?: number;
  /** `stop()`'s wait before SIGTERM and again before SIGKILL (default 3000 ms). */
  stopGraceMs?: number;
  /** Starts the agent again after it ended by itself, with a growing wait. */
  restart?: boolean | RestartOptions;
  /** How much of the agent's standard error is kept (default 65536 characters). */
  stderrLimit?: number;
}

/** How the agent ended. */
export interface ExitInfo {
  code: number | null;
  signal: NodeJS.Signals | null;
  /** Ended by `stop()`. */
  stopped: boolean;
  /** The end of its standard error. */
  stderr: string;
}

/** A report as the async iterator yields it. */
export type Report =
  | { type: "forbidden-program"; payload: Process[] }
  | { type: "device-status"; payload: Device }
  | { type: "available-devices"; payload: Device[] }
  | { type: "ready"; payload: ReadyReport }
  | { type: "log"; payload: LogEntry };

/** The latest of each report; cleared when the agent ends. */
export interface AgentState {
  forbiddenPrograms?: Process[];
  deviceStatus?: Device;
  availableDevices?: Device[];
  ready?: ReadyReport;
  hello?: HelloReply;
  responsive: boolean;
  running: boolean;
}

/** The agent did not carry out a command; `rejection` says why. */
export class AgentRejectedError extends Error {
  constructor(readonly rejection: Rejection) {
    super(`The agent rejected ${rejection.command || "a line"}: ${rejection.message} (${rejection.reason})`);
    this.name = "AgentRejectedError";
  }
}

/** A query got no answer in time, or the agent ended before it answered. */
export class AgentTimeoutError extends Error {
  constructor(what: string, ms: number) {
    super(`No answer to ${what} within ${ms} ms`);
    this.name = "AgentTimeoutError";
  }
}

/** The agent could not start, or ended. */
export class AgentExitError extends Error {
  constructor(
    message: string,
    readonly exit?: ExitInfo,
  ) {
    super(message);
    this.name = "AgentExitError";
  }
}

/** An answer to a request, before its type is narrowed. */
interface Reply {
  type: "app.message";
  data: { type: string; payload?: unknown; requestId?: string };
}

interface Pending {
  what: string;
  resolve(message: Reply): void;
  reject(error: Error): void;
  timer: NodeJS.Timeout;
}

interface Settled<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: Error): void;
}

function deferred<T>(): Settled<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: Error) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function lastLine(text: string): string {
  const lines = text.split("\n").map((line) => line.trim()).filter(Boolean);
  return lines.length > 0 ? lines[lines.length - 1] : "";
}

export interface AgentEvents {
  "forbidden-program": [apps: Process[]];
  "device-status": [device: Device];
  "available-devices": [devices: Device[]];
  log: [entry: LogEntry];
  ready: [report: ReadyReport];
  message: [message: AgentMessage];
  /** Each line the agent wrote, as it wrote it: for the host's own log. */
  line: [line: string];
  unresponsive: [];
  responsive: [];
  exit: [info: ExitInfo];
  restart: [attempt: number, delayMs: number];
}

export declare interface Agent {
  on<E extends keyof AgentEvents>(event: E, listener: (...args: AgentEvents[E]) => void): this;
  once<E extends keyof AgentEvents>(event: E, listener: (...args: AgentEvents[E]) => void): this;
  off<E extends keyof AgentEvents>(event: E, listener: (...args: AgentEvents[E]) => void): this;
  emit<E extends keyof AgentEvents>(event: E, ...args: AgentEvents[E]): boolean;
}

/** A running agent. Made by `startAgent()`. */
export class Agent extends EventEmitter {
  private child: ChildProcessWithoutNullStreams | undefined;
  private stderrTail: BoundedTail;
  private readonly pending = new Map<string, Pending>();
  private nextRequest = 0;
  private current: Omit<AgentState, "responsive" | "running"> = {};
  private unresponsive = false;
  private stopping = false;
  private closed: Settled<ExitInfo> | undefined;
  private pingTimer: NodeJS.Timeout | undefined;
  private restartTimer: NodeJS.Timeout | undefined;
  private restartAttempt = 0;
  private lastErrorLine = "";
  private readonly reportListeners = new Set<(report: Report | undefined) => void>();

  /** @internal Use `startAgent()`. */
  constructor(private readonly options: StartOptions) {
    super();
    this.stderrTail = new BoundedTail(options.stderrLimit);
  }

  /** The process id of the running agent. */
  get pid(): number | undefined {
    return this.child?.pid;
  }

  /** The latest of each report. */
  get state(): AgentState {
    return { ...this.current, responsive: !this.unresponsive, running: this.child !== undefined };
  }

  /** The end of the agent's standard error, kept within `stderrLimit`. */
  get stderr(): string {
    return this.stderrTail.toString();
  }

  /** @internal Starts the process and resolves once it is ready. */
  async launch(): Promise<void> {
    const executable = locateAgent(this.options.executable);
    const env = agentEnvironment(this.options.env ?? process.env, this.options.keepEnvironment);
    this.stderrTail = new BoundedTail(this.options.stderrLimit);
    this.lastErrorLine = "";
    this.unresponsive = false;
    const child = spawn(executable, [], { env, cwd: this.options.cwd, stdio: ["pipe", "pipe", "pipe"] });
    this.child = child;
    const closed = deferred<ExitInfo>();
    this.closed = closed;
    const ready = deferred<void>();
    // Awaited only after the hello; an end before that is reported through the hello's request.
    ready.promise.catch(() => undefined);
    const startTimeout = this.options.readyTimeoutMs ?? 120_000;

    let spawnError: Error | undefined;
    // Why the agent ended before it was ready: what the start rejects with.
    let startFailure: AgentExitError | undefined;
    child.on("error", (error) => {
      spawnError = error;
    });
    child.stdin.on("error", () => {
      // The agent has ended; its end is reported through "close".
    });
    child.stdout.setEncoding("utf8");
    const splitter = new LineSplitter((line) => this.handleLine(line));
    child.stdout.on("data", (chunk: string) => splitter.push(chunk));
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk: string) => this.stderrTail.push(chunk));
    child.on("close", (code, signal) => {
      const info: ExitInfo = { code, signal, stopped: this.stopping, stderr: this.stderr };
      this.child = undefined;
      this.stopLiveness();
      const why = spawnError
        ? `Cannot start ${executable}: ${spawnError.message}`
        : this.lastErrorLine || lastLine(info.stderr) ||
          `The agent ended (${signal ? `signal ${signal}` : `status ${code}`})`;
      startFailure = new AgentExitError(why, info);
      ready.reject(startFailure);
      for (const [id, request] of this.pending) {
        clearTimeout(request.timer);
        this.pending.delete(id);
        request.reject(new AgentExitError(`The agent ended before answering ${request.what}: ${why}`, info));
      }
      this.current = {};
      closed.resolve(info);
      this.emit("exit", info);
      if (!this.stopping && this.options.restart && this.restartAttempt > 0) {
        // A restart that failed: its own caller schedules the next one.
      } else if (!this.stopping && this.options.restart) {
        this.scheduleRestart();
      } else {
        this.endReports();
      }
    });

    const timer = setTimeout(() => {
      ready.reject(new AgentTimeoutError("the start (no \"ready\" report)", startTimeout));
      child.kill("SIGKILL");
    }, startTimeout);
    const onReady = () => ready.resolve();
    this.once("ready", onReady);
    try {
      this.current.hello = (await this.request({ type: "app.message", data: { type: "hello", payload: { protocol: 2 } } },
        startTimeout)).data.payload as HelloReply;
      await ready.promise;
    } catch (error) {
      throw startFailure ?? error;
    } finally {
      clearTimeout(timer);
      this.off("ready", onReady);
    }
    if (this.options.connect ?? true) this.send({ type: "app.message", data: { type: "connected" } });
    this.startLiveness();
  }

  /** Writes one command as it is. Returns false when the agent is not running. */
  send(command: AnyCommand): boolean {
    const child = this.child;
    if (child === undefined || child.stdin.destroyed) return false;
    child.stdin.write(`${JSON.stringify(command)}\n`);
    return true;
  }

  /** The agent's version. */
  async currentVersion(timeoutMs?: number): Promise<string> {
    const reply = await this.request({ type: "app.message", data: { type: "current-version" } }, timeoutMs);
    return reply.data.payload as string;
  }

  /** The agent's working directory. */
  async currentPath(timeoutMs?: number): Promise<string> {
    const reply = await this.request({ type: "app.message", data: { type: "current-path" } }, timeoutMs);
    return reply.data.payload as string;
  }

  /** Every output device the agent knows; also kept as `state.availableDevices`. */
  async availableDevices(timeoutMs?: number): Promise<Device[]> {
    const reply = (await this.request(
      { type: "app.message", data: { type: "request-available-devices" } },
      timeoutMs,
    )) as unknown as AvailableDevicesMessage;
    this.report({ type: "available-devices", payload: reply.data.payload });
    return reply.data.payload;
  }

  /** The agent's report on its environment, where the agent has one ("request-environment"). */
  async environment(timeoutMs?: number): Promise<unknown> {
    if (!this.current.hello?.commands.includes("request-environment")) {
      throw new Error("This agent has no environment report");
    }
    const command = { type: "app.message", data: { type: "request-environment" } } as unknown as AnyCommand;
    const reply = await this.request(command, timeoutMs);
    return reply.data.payload;
  }

  /**
   * Ends an application of the latest "forbidden-program" report and resolves with what became
   * of it. Only an entry of that report is accepted: a process id alone may name another
   * program by now.
   */
  async kill(app: Process, timeoutMs?: number): Promise<KillResult> {
    if (app === null || typeof app !== "object" || typeof app.id !== "string") {
      throw new TypeError("kill() takes an application of the latest \"forbidden-program\" report");
    }
    const listed = this.current.forbiddenPrograms?.some((entry) => entry.id === app.id && entry.name === app.name);
    if (!listed) {
      throw new Error(`${app.name} (${app.id}) is not in the latest "forbidden-program" report`);
    }
    const reply = (await this.request(
      { type: "app.message", data: { type: "kill-program", payload: Number(app.id) } },
      timeoutMs ?? this.options.killTimeoutMs ?? 30_000,
    )) as unknown as KillProgramMessage;
    return reply.data.payload;
  }

  /** Pings the agent's main thread; resolves with the round trip in milliseconds. */
  async ping(timeoutMs?: number): Promise<number> {
    const started = process.hrtime.bigint();
    await this.request({ type: "app.message", data: { type: "ping" } }, timeoutMs);
    return Number(process.hrtime.bigint() - started) / 1e6;
  }

  /** Each report as it comes, until the agent has ended for good. */
  reports(): AsyncIterableIterator<Report> {
    const queue: (Report | undefined)[] = [];
    let wake: (() => void) | undefined;
    let done = this.child === undefined && this.restartTimer === undefined;
    const listener = (report: Report | undefined) => {
      queue.push(report);
      wake?.();
    };
    this.reportListeners.add(listener);
    const finish = () => {
      done = true;
      this.reportListeners.delete(listener);
    };
    const iterator: AsyncIterableIterator<Report> = {
      next: async (): Promise<IteratorResult<Report>> => {
        for (;;) {
          if (queue.length > 0) {
            const report = queue.shift();
            if (report !== undefined) return { value: report, done: false };
            finish();
          }
          if (done) return { value: undefined, done: true };
          await new Promise<void>((resolve) => {
            wake = resolve;
          });
          wake = undefined;
        }
      },
      return: async (): Promise<IteratorResult<Report>> => {
        finish();
        wake?.();
        return { value: undefined, done: true };
      },
      [Symbol.asyncIterator]() {
        return iterator;
      },
    };
    return iterator;
  }

  [Symbol.asyncIterator](): AsyncIterableIterator<Report> {
    return this.reports();
  }

  /**
   * Ends the agent: closes its pipes (it then ends by itself), sends SIGTERM after `stopGraceMs`
   * and SIGKILL after another; always waits for it to be reaped.
   */
  async stop(): Promise<ExitInfo | undefined> {
    this.stopping = true;
    clearTimeout(this.restartTimer);
    this.restartTimer = undefined;
    this.stopLiveness();
    const child = this.child;
    const closed = this.closed;
    if (child === undefined || closed === undefined) {
      this.endReports();
      return undefined;
    }
    const grace = this.options.stopGraceMs ?? 3_000;
    // With its output unread and its input ended, the agent has no one to talk to: it exits.
    child.stdout.destroy();
    child.stdin.end();
    const within = (ms: number) =>
      Promise.race([closed.promise, new Promise<undefined>((resolve) => setTimeout(() => resolve(undefined), ms).unref())]);
    if ((await within(grace)) === undefined) {
      child.kill("SIGTERM");
      if ((await within(grace)) === undefined) child.kill("SIGKILL");
    }
    return closed.promise;
  }

  private request(command: AnyCommand, timeoutMs?: number): Promise<Reply> {
    const limit = timeoutMs ?? this.options.queryTimeoutMs ?? 10_000;
    const requestId = `r${++this.nextRequest}`;
    const data = (command as { data: Record<string, unknown> }).data;
    const what = `"${String(data.type)}"`;
    const withId = { ...command, data: { ...data, requestId } } as AnyCommand;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(requestId);
        reject(new AgentTimeoutError(what, limit));
      }, limit);
      this.pending.set(requestId, {
        what,
        resolve,
        reject,
        timer,
      });
      if (!this.send(withId)) {
        clearTimeout(timer);
        this.pending.delete(requestId);
        reject(new AgentExitError(`The agent is not running: ${what} not sent`));
      }
    });
  }

  private handleLine(line: string): void {
    this.emit("line", line);
    let message: AgentMessage;
    try {
      message = JSON.parse(line) as AgentMessage;
    } catch {
      return;
    }
    if (message === null || typeof message !== "object" || typeof message.data !== "object") return;
    this.emit("message", message);
    if (message.type === "log.message") {
      if (message.data.level === "error") this.lastErrorLine = message.data.message;
      this.report({ type: "log", payload: message.data });
      return;
    }
    if (message.type !== "app.message") return;
    const data = message.data as { type: string; payload?: unknown; requestId?: string };
    if (data.type === "pong" && this.unresponsive) {
      this.unresponsive = false;
      this.emit("responsive");
    }
    if (data.requestId !== undefined) {
      const request = this.pending.get(data.requestId);
      if (request !== undefined) {
        this.pending.delete(data.requestId);
        clearTimeout(request.timer);
        if (data.type === "rejected") {
          request.reject(new AgentRejectedError(data.payload as Rejection));
        } else {
          request.resolve(message as Reply);
        }
      }
      return;
    }
    switch (data.type) {
      case "forbidden-program":
        this.report({ type: "forbidden-program", payload: (message as ForbiddenProgramMessage).data.payload });
        break;
      case "device-status":
        this.report({ type: "device-status", payload: (message as DeviceStatusMessage).data.payload });
        break;
      case "available-devices":
        this.report({ type: "available-devices", payload: (message as AvailableDevicesMessage).data.payload });
        break;
      case "ready":
        this.report({ type: "ready", payload: (message as ReadyMessage).data.payload });
        break;
      default:
        break;
    }
  }

  private report(report: Report): void {
    switch (report.type) {
      case "forbidden-program":
        this.current.forbiddenPrograms = report.payload;
        break;
      case "device-status":
        this.current.deviceStatus = report.payload;
        break;
      case "available-devices":
        this.current.availableDevices = report.payload;
        break;
      case "ready":
        this.current.ready = report.payload;
        break;
      case "log":
        break;
    }
    this.emit(report.type, report.payload as never);
    for (const listener of this.reportListeners) listener(report);
  }

  private endReports(): void {
    for (const listener of [...this.reportListeners]) listener(undefined);
  }

  private startLiveness(): void {
    const interval = this.options.pingIntervalMs ?? 5_000;
    if (interval <= 0) return;
    const timeout = this.options.pingTimeoutMs ?? 10_000;
    this.pingTimer = setInterval(() => {
      this.ping(timeout).catch((error: unknown) => {
        if (error instanceof AgentTimeoutError && !this.unresponsive && this.child !== undefined) {
          this.unresponsive = true;
          this.emit("unresponsive");
        }
      });
    }, interval);
    this.pingTimer.unref();
  }

  private stopLiveness(): void {
    clearInterval(this.pingTimer);
    this.pingTimer = undefined;
  }

  private scheduleRestart(): void {
    const options = typeof this.options.restart === "object" ? this.options.restart : {};
    const initial = options.initialDelayMs ?? 1_000;
    const longest = options.maxDelayMs ?? 60_000;
    const delay = Math.min(longest, initial * 2 ** this.restartAttempt);
    this.restartAttempt += 1;
    this.emit("restart", this.restartAttempt, delay);
    this.restartTimer = setTimeout(() => {
      this.restartTimer = undefined;
      this.launch().then(
        () => {
          this.restartAttempt = 0;
        },
        () => {
          if (this.stopping) {
            this.endReports();
          } else {
            this.scheduleRestart();
          }
        },
      );
    }, delay);
  }
}

/**
 * Finds the agent, starts it, says hello and resolves once it is ready (and, unless told
 * otherwise, has been sent "connected"). Rejects with the agent's own error line when it ends
 * first, as the bundle's launcher does on a system whose C library is too old.
 */
export async function startAgent(options: StartOptions = {}): Promise<Agent> {
  const agent = new Agent(options);
  try {
    await agent.launch();
  } catch (error) {
    await agent.stop();
    throw error;
  }
  return agent;
}
