// The stand-in interface: a status page telling which native features answer.
// Runs under the program's policy: no inline script or style, no eval, styles only from app.css.

// Every probe the page runs, in display order. A probe returns (or resolves to) a short text, or
// throws when the feature does not work. New probes (commands through window.__VELMO__ and the
// command bridge) belong in this list and nowhere else.
const bridge = window.__VELMO__;

// The text a refused call ended with; a call that answered is a failed probe.
async function refusal(call) {
  try {
    await call();
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
  throw new Error("answered");
}

// What the policy refused, by directive, as the page saw it.
const violations = [];
document.addEventListener("securitypolicyviolation", (event) => violations.push(event.effectiveDirective));

function afterViolation(directive) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const check = () => {
      if (violations.includes(directive)) resolve(`refused by ${directive}`);
      else if (Date.now() - started > 3000) reject(new Error(`not refused by ${directive}`));
      else setTimeout(check, 50);
    };
    check();
  });
}

const probes = [
  { name: "page", run: () => "loaded" },
  { name: "command", run: async () => `close to tray ${await bridge.invoke("get_close_to_tray")}` },
  { name: "unknown command", run: () => refusal(() => bridge.invoke("plugin:opener|open_url", { url: "https://x.example" })) },
  { name: "argument error", run: () => refusal(() => bridge.invoke("set_close_to_tray", {})) },
  {
    name: "forged call",
    run: () => refusal(() => window.webkit.messageHandlers.velmo.postMessage(
      "AAAAAAAAAAAAAAAA." + btoa(JSON.stringify({ cmd: "get_close_to_tray" })))),
  },
  {
    name: "inline script",
    run: () => {
      const script = document.createElement("script");
      script.textContent = "document.documentElement.dataset.inline = 'ran';";
      document.head.append(script);
      return afterViolation("script-src-elem").catch(() => afterViolation("script-src"));
    },
  },
  {
    name: "outside request",
    run: () => {
      fetch("https://outside.example/").catch(() => {});
      return afterViolation("connect-src");
    },
  },
  {
    // Only with secrets in memory, which leave nothing behind: the database is opened and written.
    name: "mail store",
    run: async () => {
      const status = await bridge.invoke("secret_storage_status");
      if (status.state !== "ready" || status.mode !== "memory") return `skipped (${status.state})`;
      const opened = await bridge.invoke("cache_open", { accountId: "probe" });
      await bridge.invoke("cache_cursor_set", { accountId: "probe", cursor: 1 });
      return `opened ${JSON.stringify(opened)}, cursor ${await bridge.invoke("cache_cursor_get", { accountId: "probe" })}`;
    },
  },
  {
    name: "links",
    run: async () => {
      await listenForEvents();
      return `pending ${JSON.stringify(await bridge.invoke("take_pending_links"))}`;
    },
  },
  {
    // A mail document in a frame, through the private scheme: its two empty frames count through
    // the frame's window (the only thing a cross-origin sandbox shows); once closed it is gone.
    name: "mail frame",
    run: async () => {
      const id = await bridge.invoke("mail_frame_open", { document: "<!doctype html><iframe></iframe><iframe></iframe>" });
      const frame = document.createElement("iframe");
      frame.hidden = true;
      document.body.append(frame);
      const framesIn = (src) => new Promise((resolve) => {
        frame.onload = () => resolve(frame.contentWindow.length);
        frame.src = src;
      });
      const served = await framesIn(`mailframe://localhost/${id}`);
      await bridge.invoke("mail_frame_close", { id });
      const closed = await framesIn(`mailframe://localhost/${id}?closed`);
      frame.remove();
      return `id ${typeof id}, ${served} frames, after close ${closed}`;
    },
  },
  {
    // Calls this large go from the isolation frame as bytes: a 1 MiB argument reaches its command,
    // and an argument error comes back as one.
    name: "large call",
    run: async () => {
      const big = "x".repeat(1 << 20);
      const id = await bridge.invoke("mail_frame_open", { document: big });
      await bridge.invoke("mail_frame_close", { id });
      return `id ${typeof id}, ${await refusal(() => bridge.invoke("set_close_to_tray", { enabled: big }))}`;
      },
    },
    {
    // A call to the service through the API proxy (at the built-in origin of a default build):
    // the refresh token of the answer reaches the page only as a handle.
    name: "service call",
    run: async () => {
      const response = await bridge.invoke("api_fetch", {
        request: {
          id: "probe",
          method: "GET",
          url: "https://my.velmo.example/api/tokens/refreshToken",
          headers: [["accept", "application/json"]],
          body: null,
        },
      });
      return `${response.status} ${atob(response.body)}`;
    },
  },
  { name: "classic script", run: () => loadedIf(document.documentElement.dataset.boot === "loaded") },
  {
    name: "style sheet",
    run: () => loadedIf(getComputedStyle(document.documentElement).getPropertyValue("--velmo-style").trim() === "loaded"),
  },
];

// Measured alone, after every other probe has answered.
const timingProbes = [
  {
    // Timings of the bridge: a tiny call, and one carrying a 1 MiB argument (the first, then the
    // median of five). bench/plain_view.cpp prints the same figures for a plain view.
    name: "round trip",
    run: async () => {
      const times = [];
      for (let i = 0; i < 100; i++) {
        const started = performance.now();
        await bridge.invoke("get_close_to_tray");
        times.push(performance.now() - started);
      }
      times.sort((a, b) => a - b);
      // The page clock is coarse (1 ms here): a tiny call's cost shows only as a mean of many.
      const calls = 500;
      const tinyStarted = performance.now();
      for (let i = 0; i < calls; i++) await bridge.invoke("get_close_to_tray");
      const tiny = (performance.now() - tinyStarted) / calls;
      const big = "x".repeat(1 << 20);
      const bigTimes = [];
      for (let i = 0; i < 5; i++) {
        const started = performance.now();
        await bridge.invoke("log_csp_violation", { report: big });
        bigTimes.push(performance.now() - started);
      }
      const first = bigTimes[0];
      bigTimes.sort((a, b) => a - b);
      // The median above moves in whole milliseconds; the mean of many shows the tenths.
      const bigCalls = 20;
      const bigStarted = performance.now();
      for (let i = 0; i < bigCalls; i++) await bridge.invoke("log_csp_violation", { report: big });
      const bigMean = (performance.now() - bigStarted) / bigCalls;
      const ms = (value) => value.toFixed(2);
      return `p50 ${ms(times[49])} ms, p99 ${ms(times[98])} ms, 1 MiB ${ms(first)} ms, ` +
        `tiny mean ${ms(tiny)} ms, 1 MiB median ${ms(bigTimes[2])} ms, 1 MiB mean ${ms(bigMean)} ms`;
    },
  },
];

// After the first load's probes the page reloads itself once (a new isolation frame, with an epoch
// of its own); the reloaded page runs these and then reports that the probes are done.
const reloadMark = "velmo-reloaded";
const reloaded = window.name === reloadMark;
const afterReloadProbes = [
  {
    name: "after reload",
    run: async () => {
      // As at any start of the interface: listen, then take what arrived meanwhile.
      await listenForEvents();
      const pending = await bridge.invoke("take_pending_links");
      return `close to tray ${await bridge.invoke("get_close_to_tray")}, pending ${JSON.stringify(pending)}`;
    },
  },
];

async function listenForEvents() {
  await bridge.listen("links://open", (links) => console.info(`velmo event links://open ${JSON.stringify(links)}`));
  await bridge.listen("menu://action", (action) => console.info(`velmo event menu://action ${JSON.stringify(action)}`));
}

function loadedIf(condition) {
  if (!condition) throw new Error("not loaded");
  return "loaded";
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

async function runProbe(probe, item) {
  try {
    const result = await probe.run();
    item.textContent = `${probe.name}: ${result}`;
    item.dataset.state = "ok";
  } catch (error) {
    item.textContent = `${probe.name}: failed (${error instanceof Error ? error.message : String(error)})`;
    item.dataset.state = "failed";
  }
  // Tests of the whole program read these lines from the program's console output.
  console.info(`velmo probe ${item.textContent}`);
}

function render(root) {
  const page = element("main", "status");
  page.append(element("h1", "", "Velmo Mail"));
  const section = element("section");
  section.append(element("h2", "", "native features"));
  const list = element("ul", "features");
  list.id = "native-features";
  section.append(list);
  page.append(section);
  root.replaceChildren(page);

  const item = (probe) => {
    const node = element("li", "", `${probe.name}: …`);
    node.dataset.probe = probe.name;
    list.append(node);
    return node;
  };
  if (reloaded) {
    // Tests of the whole program wait for this mark before they read the list.
    Promise.all(afterReloadProbes.map((probe) => runProbe(probe, item(probe)))).then(() => {
      root.dataset.probes = "done";
      console.info("velmo probes done");
    });
    return;
  }
  const runs = probes.map((probe) => runProbe(probe, item(probe)));
  const timed = timingProbes.map((probe) => [probe, item(probe)]);
  Promise.all(runs)
    .then(async () => {
      for (const [probe, node] of timed) await runProbe(probe, node);
    })
    .then(() => {
      window.name = reloadMark;
      location.reload();
    });
}

render(document.getElementById("root"));
