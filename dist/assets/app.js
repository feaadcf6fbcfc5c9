// The stand-in interface: a status page telling which native features answer.
// Runs under the program's policy: no inline script or style, no eval, styles only from app.css.

// Every probe the page runs, in display order. A probe returns (or resolves to) a short text, or
// throws when the feature does not work. New probes (commands through window.__VELMO__ and the
// command bridge) belong in this list and nowhere else.
const probes = [
  { name: "page", run: () => "loaded" },
  { name: "classic script", run: () => loadedIf(document.documentElement.dataset.boot === "loaded") },
  {
    name: "style sheet",
    run: () => loadedIf(getComputedStyle(document.documentElement).getPropertyValue("--velmo-style").trim() === "loaded"),
  },
];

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

  const runs = probes.map((probe) => {
    const item = element("li", "", `${probe.name}: …`);
    item.dataset.probe = probe.name;
    list.append(item);
    return runProbe(probe, item);
  });
  // Tests of the whole program wait for this mark before they read the list.
  Promise.all(runs).then(() => {
    root.dataset.probes = "done";
  });
}

render(document.getElementById("root"));
