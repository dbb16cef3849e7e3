// One sidecar process and its channel: spawning and closing it, one line per request, responses
// matched by id, cancels, timeouts, progress, the log, and the end of the process.

import { spawn as spawnChild, type ChildProcess } from "node:child_process";
import { EventEmitter } from "node:events";

import { CancelledError, ClosedError, RpcError, SidecarExitError, TimeoutError } from "./errors";
import { parseSidecarJson, type Json } from "./json";
import type { Progress } from "./types";

export interface SpawnOptions {
  /** Path of the brain-sidecar or vision-sidecar binary. */
  binary: string;
  /** The model options; without them the sidecar runs in stub mode. */
  modelPath?: string;
  modelFile?: string;
  /** vision-sidecar only. */
  mmprojFile?: string;
  /** Further command-line arguments. */
  args?: string[];
  /**
   * SIDECARS_* settings (docs/protocol.md, section 1), such as `{ SIDECARS_THREADS: "4" }`,
   * put on top of `env`.
   */
  settings?: Record<string, string>;
  /** The environment of the process; `process.env` when left out. */
  env?: NodeJS.ProcessEnv;
  cwd?: string;
  /** How many of the last log lines are kept for a SidecarExitError (default 50). */
  logTail?: number;
  /** The timeout of every call that gives none of its own, in milliseconds (default: none). */
  timeoutMs?: number;
}

export interface CallOptions {
  /** Aborting sends "$/cancelRequest" and rejects the call with a CancelledError. */
  signal?: AbortSignal;
  /** Milliseconds after which the call is cancelled as by an abort (a TimeoutError). */
  timeoutMs?: number;
  /** Called with each "$/progress" notification of the call, in order, before it resolves. */
  onProgress?: (progress: Progress) => void;
}

export interface CloseOptions {
  /** How long to wait for the sidecar to answer what it has and exit (default 10000 ms). */
  timeoutMs?: number;
  /** The signal sent after that (default SIGTERM); SIGKILL follows 2 s later. */
  signal?: NodeJS.Signals;
}

export interface ExitStatus {
  exitCode: number | null;
  signal: NodeJS.Signals | null;
}

/** A line on the sidecar's standard output that is no response to a pending call. */
export interface ProtocolProblem {
  line: string;
  reason: string;
}

// While a request runs the sidecar reads ahead at most 4,096 lines or 32 MiB; what is written
// beyond that is not read before the running request is answered, and a cancel there would
// come too late (docs/protocol.md, 2.6). Requests written and not yet answered, after the
// oldest one, are kept below these figures, counting each with room for its cancel; the rest
// waits in the client's own queue.
const AHEAD_REQUESTS = 2000;
const AHEAD_BYTES = 31 * 1024 * 1024;
const CANCEL_RESERVE = 128;
const KILL_AFTER_MS = 2000;

interface Call {
  id: number;
  method: string;
  line: string;
  bytes: number;
  written: boolean;
  answered: boolean; // the sidecar's response came
  settled: boolean; // the promise is resolved or rejected
  onProgress?: (progress: Progress) => void;
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  cleanup: () => void;
}

/**
 * A sidecar child process. Use its typed subclasses, BrainSidecar and VisionSidecar, or
 * `request` for any method.
 *
 * Events: "log" (line: string) for every line of the sidecar's standard error; "protocol"
 * (problem: ProtocolProblem) for a line on standard output that is not valid JSON or answers
 * no call; "exit" (status: ExitStatus) when the process has ended.
 */
export class Sidecar extends EventEmitter {
  private child!: ChildProcess;
  private nextId = 1;
  private readonly calls = new Map<number, Call>();
  private readonly queue: Call[] = []; // not yet written
  private readonly written: Call[] = []; // written, in order, from the oldest unanswered on
  private aheadBytes = 0; // of `written` after its first
  private readonly tail: string[] = [];
  private exited: SidecarExitError | null = null;
  private exitWaiters: Array<(status: ExitStatus) => void> = [];
  private closing = false;
  private status: ExitStatus | null = null;

  protected constructor(private readonly options: SpawnOptions) {
    super();
  }

  /** The process id, while it runs. */
  get pid(): number | undefined {
    return this.child.pid;
  }

  /** The exit status once the process has ended, else null. */
  get exitStatus(): ExitStatus | null {
    return this.status;
  }

  /** The last lines of the log (standard error). */
  get logTail(): readonly string[] {
    return this.tail;
  }

  /** Starts the process; resolves once it runs (a `health` call tells that it is ready). */
  protected launch(): Promise<void> {
    const o = this.options;
    const args: string[] = [];
    if (o.modelPath !== undefined) args.push(`--model-path=${o.modelPath}`);
    if (o.modelFile !== undefined) args.push(`--model-file=${o.modelFile}`);
    if (o.mmprojFile !== undefined) args.push(`--mmproj-file=${o.mmprojFile}`);
    args.push(...(o.args ?? []));
    const env = { ...(o.env ?? process.env), ...(o.settings ?? {}) };
    this.exited = null;
    this.status = null;
    this.closing = false;
    this.tail.length = 0;
    const child = spawnChild(o.binary, args, { cwd: o.cwd, env, stdio: ["pipe", "pipe", "pipe"] });
    this.child = child;

    // Standard error is always read, whether anyone listens or not: a sidecar whose log pipe
    // fills up drops log lines.
    splitLines(child.stderr!, (line) => {
      this.tail.push(line);
      if (this.tail.length > (o.logTail ?? 50)) this.tail.shift();
      this.emit("log", line);
    });
    splitLines(child.stdout!, (line) => this.onLine(line));
    // A write to a process that has gone fails; the exit says why.
    child.stdin!.on("error", () => {});

    let spawnError: Error | undefined;
    return new Promise<void>((resolve, reject) => {
      child.once("spawn", () => resolve());
      child.once("error", (error) => {
        spawnError = error;
        if (child.pid === undefined) {
          this.onExit(null, null, error);
          reject(this.exited);
        }
      });
      // "close": the process has ended and its output has been read to the end.
      child.once("close", (code, signal) => {
        if (spawnError && child.pid === undefined) return;
        this.onExit(code, signal, undefined);
      });
    });
  }

  /**
   * Sends one request and resolves with its result. Rejects with RpcError for an error
   * response, CancelledError (TimeoutError) when aborted or timed out, SidecarExitError when the
   * process ends first, ClosedError after `close`.
   */
  request<T = Json>(method: string, params?: object, options: CallOptions = {}): Promise<T> {
    if (this.closing) return Promise.reject(new ClosedError());
    if (this.exited) return Promise.reject(this.exited);
    const signal = options.signal;
    if (signal?.aborted) return Promise.reject(new CancelledError(method, "aborted", signal.reason));
    const id = this.nextId++;
    const body: Record<string, unknown> = { ...(params ?? {}) };
    if (options.onProgress) body.workDoneToken = id;
    const line = JSON.stringify({ jsonrpc: "2.0", id, method, params: body }) + "\n";
    return new Promise<T>((resolve, reject) => {
      let timer: NodeJS.Timeout | undefined;
      const onAbort = () => this.giveUp(call, new CancelledError(method, "aborted", signal?.reason));
      const call: Call = {
        id,
        method,
        line,
        bytes: Buffer.byteLength(line) + CANCEL_RESERVE,
        written: false,
        answered: false,
        settled: false,
        onProgress: options.onProgress,
        resolve: resolve as (value: unknown) => void,
        reject,
        cleanup: () => {
          if (timer) clearTimeout(timer);
          signal?.removeEventListener("abort", onAbort);
        },
      };
      this.calls.set(id, call);
      signal?.addEventListener("abort", onAbort, { once: true });
      const timeoutMs = options.timeoutMs ?? this.options.timeoutMs;
      if (timeoutMs !== undefined) {
        timer = setTimeout(() => this.giveUp(call, new TimeoutError(method, timeoutMs)), timeoutMs);
      }
      this.queue.push(call);
      this.pump();
    });
  }

  /**
   * Ends the sidecar: closes its standard input (what was called before is answered first),
   * waits at most `timeoutMs` for it to exit, then sends `signal`, and SIGKILL 2 s later.
   */
  async close(options: CloseOptions = {}): Promise<ExitStatus> {
    if (this.status) return this.status;
    this.closing = true;
    this.pump();
    const ended = this.waitForExit();
    const timeoutMs = options.timeoutMs ?? 10000;
    let timer: NodeJS.Timeout | undefined;
    const timedOut = new Promise<"timeout">((resolve) => (timer = setTimeout(() => resolve("timeout"), timeoutMs)));
    if ((await Promise.race([ended, timedOut])) === "timeout") {
      this.child.kill(options.signal ?? "SIGTERM");
      const killed = new Promise<"timeout">((resolve) => (timer = setTimeout(() => resolve("timeout"), KILL_AFTER_MS)));
      if ((await Promise.race([ended, killed])) === "timeout") this.child.kill("SIGKILL");
    }
    clearTimeout(timer);
    return ended;
  }

  /**
   * Starts the sidecar again with the same options: after a crash, or to get a fresh process
   * (a running one is closed first, as by `close`).
   */
  async restart(options: CloseOptions = {}): Promise<void> {
    if (!this.status) await this.close(options);
    await this.launch();
  }

  /** Resolves when the process has ended. */
  waitForExit(): Promise<ExitStatus> {
    if (this.status) return Promise.resolve(this.status);
    return new Promise((resolve) => this.exitWaiters.push(resolve));
  }

  // ---------------------------------------------------------------- inside

  // Writes queued requests while the sidecar can read them ahead (see AHEAD_REQUESTS).
  private pump(): void {
    while (this.queue.length > 0 && !this.exited) {
      const call = this.queue[0]!;
      if (this.written.length > 0) {
        if (this.written.length > AHEAD_REQUESTS) break;
        if (this.aheadBytes + call.bytes > AHEAD_BYTES) break;
        this.aheadBytes += call.bytes;
      }
      this.queue.shift();
      call.written = true;
      this.written.push(call);
      this.child.stdin!.write(call.line);
    }
    if (this.closing && this.queue.length === 0 && !this.child.stdin!.writableEnded) this.child.stdin!.end();
  }

  // The calls answered at the head of `written` are done with: the sidecar has read past them.
  private advance(): void {
    while (this.written.length > 0 && this.written[0]!.answered) {
      this.written.shift();
      if (this.written.length > 0) this.aheadBytes -= this.written[0]!.bytes;
    }
    if (this.written.length === 0) this.aheadBytes = 0;
    this.pump();
  }

  // An abort or a timeout: a written request is cancelled in the sidecar, a queued one never
  // written. The call is rejected now; the sidecar's answer to it, when it comes, is dropped.
  private giveUp(call: Call, error: CancelledError): void {
    if (call.settled) return;
    const queued = this.queue.indexOf(call);
    if (queued >= 0) {
      this.queue.splice(queued, 1);
      this.calls.delete(call.id);
    } else if (call.written && !call.answered && !this.exited && !this.child.stdin!.writableEnded) {
      this.child.stdin!.write(JSON.stringify({ jsonrpc: "2.0", method: "$/cancelRequest", params: { id: call.id } }) + "\n");
    }
    this.settle(call, error);
  }

  private settle(call: Call, error: Error | null, value?: unknown): void {
    if (call.settled) return;
    call.settled = true;
    call.cleanup();
    if (error) {
      call.reject(error);
    } else {
      call.resolve(value);
    }
  }

  private problem(line: string, reason: string): void {
    this.emit("protocol", { line, reason } satisfies ProtocolProblem);
  }

  private onLine(line: string): void {
    let message: Json;
    try {
      message = parseSidecarJson(line);
    } catch (error) {
      this.problem(line, `not JSON: ${(error as Error).message}`);
      return;
    }
    if (message === null || typeof message !== "object" || Array.isArray(message)) {
      this.problem(line, "not a JSON object");
      return;
    }
    if (message.method === "$/progress") {
      const params = message.params as { token?: Json; value?: Json } | undefined;
      const call = typeof params?.token === "number" ? this.calls.get(params.token) : undefined;
      const value = params?.value;
      if (!call || call.answered || value === null || typeof value !== "object" || Array.isArray(value)) {
        this.problem(line, "progress of no pending call");
        return;
      }
      if (!call.settled && call.onProgress) {
        try {
          call.onProgress(value as unknown as Progress);
        } catch (error) {
          queueMicrotask(() => {
            throw error;
          });
        }
      }
      return;
    }
    const id = message.id;
    const call = typeof id === "number" ? this.calls.get(id) : undefined;
    if (!call || call.answered || !call.written || !("result" in message || "error" in message)) {
      this.problem(line, "no pending call has this id");
      return;
    }
    call.answered = true;
    this.calls.delete(call.id);
    const error = message.error as { code?: Json; message?: Json } | undefined;
    if (error !== undefined && error !== null) {
      const code = typeof error.code === "number" ? error.code : NaN;
      const text = typeof error.message === "string" ? error.message : JSON.stringify(error);
      this.settle(call, code === -32800 ? new CancelledError(call.method, "cancelled") : new RpcError(call.method, code, text));
    } else {
      this.settle(call, null, message.result);
    }
    this.advance();
  }

  private onExit(exitCode: number | null, signal: NodeJS.Signals | null, spawnError: Error | undefined): void {
    if (this.status) return;
    this.status = { exitCode, signal };
    this.exited = new SidecarExitError(exitCode, signal, [...this.tail], spawnError);
    const pending = [...this.queue, ...this.written, ...this.calls.values()];
    this.queue.length = 0;
    this.written.length = 0;
    this.aheadBytes = 0;
    this.calls.clear();
    for (const call of pending) this.settle(call, this.exited);
    for (const resolve of this.exitWaiters) resolve(this.status);
    this.exitWaiters = [];
    this.emit("exit", this.status);
  }
}

// Calls `onLine` with every line of the stream (without its line feed; a last line without one
// too), decoded as UTF-8.
function splitLines(stream: NodeJS.ReadableStream, onLine: (line: string) => void): void {
  let parts: Buffer[] = [];
  stream.on("data", (chunk: Buffer) => {
    let start = 0;
    for (let nl = chunk.indexOf(10); nl >= 0; nl = chunk.indexOf(10, start)) {
      parts.push(chunk.subarray(start, nl));
      const line = Buffer.concat(parts).toString("utf8");
      parts = [];
      start = nl + 1;
      onLine(line.endsWith("\r") ? line.slice(0, -1) : line);
    }
    if (start < chunk.length) parts.push(chunk.subarray(start));
  });
  stream.on("end", () => {
    if (parts.length > 0) onLine(Buffer.concat(parts).toString("utf8"));
    parts = [];
  });
}

