// A fake window.vorlaHost for the page tests. It is installed at document start, carries every
// call as the real bridge does (name and JSON-encoded arguments), checks it against the command
// table, and hands it to the test, which answers, holds, reorders or rejects it.
import { checkCall } from "./command_table.js";

// A handler's answer that keeps the call pending until the test settles it.
export const HOLD = Symbol("hold");

// A handler's answer that rejects the call with this text (as the bridge does).
export function rejection(text) {
  return { [REJECT]: text };
}
const REJECT = Symbol("reject");

const BINDING = "__vorlaFakeHostCall";

const PAGE_SCRIPT = `(() => {
  const call = window[${JSON.stringify(BINDING)}];
  const invoke = (name, args) => {
    const wire = JSON.parse(JSON.stringify({ name: String(name), args: args === undefined ? {} : args }));
    return window[${JSON.stringify(BINDING)}](wire).then((answer) => {
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  };
  Object.defineProperty(window, "vorlaHost", {
    value: Object.freeze({ invoke }), enumerable: false, configurable: false, writable: false,
  });
})();`;

class Call {
  constructor(name, args) {
    this.name = name;
    this.args = args;
    this.settled = false;
    this.promise = new Promise((resolve) => {
      this._answer = resolve;
    });
  }
  resolve(value) {
    if (this.settled) throw new Error(`${this.name} answered twice`);
    this.settled = true;
    this._answer({ ok: true, value: value === undefined ? null : value });
  }
  reject(text) {
    if (this.settled) throw new Error(`${this.name} answered twice`);
    this.settled = true;
    this._answer({ ok: false, error: text });
  }
}

export class FakeHost {
  constructor(handlers = {}) {
    this.calls = [];
    this.violations = [];
    this.handlers = new Map();
    this.taken = new Set();
    this.waiters = [];
    for (const [name, handler] of Object.entries(handlers)) this.on(name, handler);
  }

  // handler: a reply value, or a function of the call returning a reply, HOLD, or rejection(text).
  on(name, handler) {
    const fixed = handler && typeof handler === "object" && REJECT in handler;
    this.handlers.set(name, typeof handler === "function" ? handler : fixed ? () => handler : () => structuredClone(handler));
    return this;
  }

  async attach(context) {
    await context.exposeBinding(BINDING, (_source, wire) => this.receive(wire));
    await context.addInitScript(PAGE_SCRIPT);
  }

  receive(wire) {
    const name = wire && wire.name;
    const args = wire && wire.args;
    const problem = checkCall(name, args);
    if (problem) {
      this.violations.push(problem);
      return Promise.resolve({ ok: false, error: `fake host: ${problem}` });
    }
    const call = new Call(name, args);
    this.calls.push(call);
    const handler = this.handlers.get(name);
    if (handler) {
      Promise.resolve()
        .then(() => handler(call))
        .then(
          (answer) => {
            if (answer === HOLD || call.settled) return;
            if (answer && typeof answer === "object" && REJECT in answer) call.reject(answer[REJECT]);
            else call.resolve(answer);
          },
          (err) => call.settled || call.reject(typeof err === "string" ? err : String(err && err.message)),
        );
    }
    for (const wake of this.waiters.splice(0)) wake();
    return call.promise;
  }

  callsOf(name) {
    return this.calls.filter((c) => c.name === name);
  }

  names() {
    return this.calls.map((c) => c.name);
  }

  // The next call of this name that no earlier take() returned, in arrival order.
  async take(name, { timeout = 5000 } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const call = this.calls.find((c) => c.name === name && !this.taken.has(c));
      if (call) {
        this.taken.add(call);
        return call;
      }
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no ${name} call within ${timeout} ms; calls: ${this.names().join(", ")}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, Math.min(left, 100));
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }
}
