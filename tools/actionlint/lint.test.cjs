// The workflow lint catches what would otherwise fail only on GitHub. Each
// case breaks a copy of the real macOS workflow in one place and expects
// lint.cjs to fail it at that line with that kind of finding; the real
// workflows, and copies changed in ways that are sound, pass. Run with `node --test` (CTest: workflow_lint).
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawnSync } = require("node:child_process");

const repoRoot = path.resolve(__dirname, "..", "..");
const lintScript = path.join(__dirname, "lint.cjs");
const workflow = path.join(repoRoot, ".github", "workflows", "macos.yml");
const config = path.join(repoRoot, ".github", "actionlint.yaml");

function lint(args) {
  const r = spawnSync(process.execPath, [lintScript, ...args], {
    encoding: "utf8", timeout: 120000, cwd: repoRoot });
  return { status: r.status, out: r.stdout + r.stderr };
}

function withFile(name, text, fn) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "workflow-lint-"));
  try {
    const file = path.join(dir, name);
    fs.writeFileSync(file, text);
    return fn(file);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test("the repository's workflows pass", () => {
  const r = lint([]);
  assert.strictEqual(r.status, 0, r.out);
  assert.strictEqual(r.out, "");
});

// [what is broken, text in the real workflow, its replacement, kind, words of the finding]
const breakages = [
  ["mistyped key", "    runs-on: macos-15\n", "    runs_on: macos-15\n",
    "syntax-check", 'unexpected key "runs_on"'],
  ["mistyped step key", "      - name: Unzip\n", "      - nme: Unzip\n",
    "syntax-check", 'unexpected key "nme"'],
  ["unknown context property", "startsWith(github.ref, 'refs/tags/v')",
    "startsWith(github.refs, 'refs/tags/v')", "expression", 'property "refs" is not defined'],
  ["unclosed call", "startsWith(github.ref, 'refs/tags/v')",
    "startsWith(github.ref, 'refs/tags/v'", "expression", "unexpected end of input"],
  ["mistyped input of a current action", "          if-no-files-found: error\n",
    "          if-no-file-found: error\n", "action", 'input "if-no-file-found" is not defined'],
  ["required input left out", "          path: dist/tarnwick-setup-macos.zip\n          if-no",
    "          if-no", "action", 'missing input "path"'],
  ["mistyped input of checkout", "          persist-credentials: false\n",
    "          persist-credential: false\n", "action", 'input "persist-credential" is not defined'],
  ["mistyped input of download-artifact", "          path: dist/built\n", "          paths: dist/built\n",
    "action", 'input "paths" is not defined in action "actions/download-artifact@v8"'],
  ["action whose inputs nobody knows", "actions/upload-artifact@v7", "actions/upload-artifact@v9",
    "action", '"actions/upload-artifact@v9" are unknown'],
  ["an action major that runs on Node 20", "actions/checkout@v7", "actions/checkout@v4",
    "action", '"actions/checkout@v4" are unknown'],
  ["runner label the configuration does not list", "runs-on: macos-15", "runs-on: macos-41",
    "runner-label", 'label "macos-41" is unknown'],
  ["the Intel image's label mistyped in the matrix", "macos-26, macos-15-intel]", "macos-26, macos-15-intl]",
    "runner-label", 'label "macos-15-intl" is unknown'],
  ["unquoted expansion in a run script", "run: ditto -x -k dist/built/tarnwick-setup-macos.zip dist/release",
    "run: ditto -x -k $RUNNER_TEMP/x.zip dist/release", "shellcheck", "SC2086"],
  // A job cancelled at its limit skips the uploads that follow a failure.
  ["a step's limit that, with the others', passes the job's", "        timeout-minutes: 25\n",
    "        timeout-minutes: 95\n", "timeout", "add up to 147 minutes, which with 5 for setting up the job pass the job's 140"],
  ["a step before the failure-log upload without a limit", "      - name: Configure\n        timeout-minutes: 5\n",
    "      - name: Configure\n", "timeout", 'step "Configure" has no timeout-minutes'],
  // The last upload runs with always(): the steps after the failure-log
  // upload must fit too, and so must the upload itself.
  ["a step before the always() upload without a limit", "      - name: Dialog self-check\n        timeout-minutes: 10\n",
    "      - name: Dialog self-check\n", "timeout",
    'step "Dialog self-check" has no timeout-minutes: every step up to "Upload the desktop screenshots"'],
  ["the always() upload without a limit of its own",
    "        if: always()\n        timeout-minutes: 5\n        uses: actions/upload-artifact@v7\n",
    "        if: always()\n        uses: actions/upload-artifact@v7\n", "timeout",
    'step "Upload the desktop screenshots" has no timeout-minutes'],
  // A re-run attempt is the same run: its uploads meet the first attempt's.
  ["an upload that a re-run cannot repeat",
    "          if-no-files-found: error\n          overwrite: true\n", "          if-no-files-found: error\n",
    "rerun", 'a re-run uploads to "tarnwick-setup-macos-${{ matrix.image }}" again'],
  ["an upload that replaces nothing, said outright",
    "          if-no-files-found: error\n          overwrite: true\n",
    "          if-no-files-found: error\n          overwrite: false\n",
    "rerun", 'a re-run uploads to "tarnwick-setup-macos-${{ matrix.image }}" again'],
  // Checked as sh, not left alone and not as bash: &> is bash's own.
  ["bash redirection in a `shell: sh` script",
    "run: ditto -x -k dist/built/tarnwick-setup-macos.zip dist/release",
    "shell: sh\n        run: ditto -x -k dist/built/tarnwick-setup-macos.zip dist/release &>/dev/null",
    "shellcheck", "SC3020"],
];

// All broken copies go through one run of the linter (loading its
// WebAssembly build takes seconds); each case then reads its own file's lines.
let brokenRun;
function lintBroken() {
  if (brokenRun) return brokenRun;
  const real = fs.readFileSync(workflow, "utf8");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "workflow-lint-"));
  try {
    const cases = breakages.map(([, from, to], i) => {
      const at = real.indexOf(from);
      if (at === -1) return { missing: from };
      const file = path.join(dir, `broken-${i}.yml`);
      fs.writeFileSync(file, real.slice(0, at) + to + real.slice(at + from.length));
      return { file, line: real.slice(0, at).split("\n").length };
    });
    const r = lint(["--config", config, ...cases.filter((c) => c.file).map((c) => c.file)]);
    brokenRun = { cases, ...r };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return brokenRun;
}

breakages.forEach(([what, from, , kind, words], i) => {
  test(`a broken workflow fails: ${what}`, () => {
    const run = lintBroken();
    const c = run.cases[i];
    assert.ok(!c.missing, `the workflow no longer contains ${JSON.stringify(from)}`);
    assert.strictEqual(run.status, 1, run.out);
    const mine = run.out.split("\n").filter((l) => l.startsWith(`${c.file}:`) ||
      l.includes(`${path.basename(c.file)}:`));
    const finding = mine.find((l) => l.endsWith(`[${kind}]`) && l.includes(words));
    assert.ok(finding, `no ${kind} finding with ${JSON.stringify(words)} in:\n${mine.join("\n")}`);
    // At the broken line; a required input left out is reported at its `uses:`.
    const reported = Number(/\.yml:(\d+):\d+: /.exec(finding)[1]);
    assert.ok(Math.abs(reported - c.line) <= 3, `reported at line ${reported}, broken at ${c.line}`);
  });
});

// The build-and-test job's limit lowered until its steps' limits, up to
// its last step that runs after a failure, and the linter's 5 minutes for
// setting up the job fill it exactly.
function exactlyFilled() {
  const YAML = require("yaml");
  const job = YAML.parse(fs.readFileSync(workflow, "utf8")).jobs["build-and-test"];
  const last = job.steps.findLastIndex((s) => /\b(failure|always)\(\)/.test(s.if ?? ""));
  const sum = job.steps.slice(0, last + 1).reduce((n, s) => n + s["timeout-minutes"], 0);
  return [`step limits of ${sum} minutes that, with 5 for setting up, exactly fill the job's`,
    `    timeout-minutes: ${job["timeout-minutes"]}\n    steps:\n`,
    `    timeout-minutes: ${sum + 5}\n    steps:\n`];
}

// [what changes, text in the real workflow, its sound replacement]
const soundChanges = [
  exactlyFilled(),
  // Read as it stands, `${{ }}` is not shell: it must be blanked first.
  ["an expression in a run script",
    "run: ditto -x -k dist/built/tarnwick-setup-macos.zip dist/release",
    "run: ditto -x -k ${{ github.workspace }}/dist/built/tarnwick-setup-macos.zip dist/release"],
  ["a name of the attempt's own in place of overwrite",
    "          name: ctest-log-${{ matrix.image }}\n          path: build/Testing/Temporary/\n" +
    "          if-no-files-found: warn\n          overwrite: true\n",
    "          name: ctest-log-${{ matrix.image }}-${{ github.run_attempt }}\n" +
    "          path: build/Testing/Temporary/\n          if-no-files-found: warn\n"],
  // Nothing after the last step that runs after a failure waits on it.
  ["a step without a limit after the last upload",
    "          name: desktop-${{ matrix.image }}\n          path: ${{ runner.temp }}/desktop\n" +
    "          if-no-files-found: warn\n          overwrite: true\n",
    "          name: desktop-${{ matrix.image }}\n          path: ${{ runner.temp }}/desktop\n" +
    "          if-no-files-found: warn\n          overwrite: true\n\n" +
    "      - name: List the desktop screenshots\n        run: ls \"$RUNNER_TEMP/desktop\"\n"],
];

test("sound changes to the workflow pass", () => {
  const real = fs.readFileSync(workflow, "utf8");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "workflow-lint-"));
  try {
    const files = soundChanges.map(([what, from, to], i) => {
      assert.ok(real.includes(from), `${what}: the workflow no longer contains ${JSON.stringify(from)}`);
      const file = path.join(dir, `sound-${i}.yml`);
      fs.writeFileSync(file, real.replace(from, () => to));
      return file;
    });
    const r = lint(["--config", config, ...files]);
    assert.strictEqual(r.out, "");
    assert.strictEqual(r.status, 0);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("macos-15 and macos-15-intel are accepted through the configuration, not by the linter", () => {
  withFile("actionlint.yaml", "self-hosted-runner:\n  labels: []\n", (emptyConfig) => {
    const r = lint(["--config", emptyConfig, workflow]);
    assert.strictEqual(r.status, 1, r.out);
    assert.match(r.out, /label "macos-15" is unknown.*\[runner-label\]/);
    assert.match(r.out, /label "macos-15-intel" is unknown.*\[runner-label\]/);
  });
});

// On Apple silicon the x86_64 slice only ever runs under Rosetta: the
// build, the tests, the packaging and the end-to-end run go on an Intel Mac
// too, GitHub's macos-15-intel (runner-images issue 13045).
test("the build-and-test job and the end-to-end run go on the Intel image too", () => {
  const YAML = require("yaml");
  for (const [file, job] of [["macos.yml", "build-and-test"], ["macos-e2e.yml", "end-to-end"]]) {
    const doc = YAML.parse(fs.readFileSync(path.join(repoRoot, ".github", "workflows", file), "utf8"));
    assert.strictEqual(doc.jobs[job]["runs-on"], "${{ matrix.image }}", `${file} ${job}`);
    assert.ok(doc.jobs[job].strategy.matrix.image.includes("macos-15-intel"), `${file} ${job}`);
  }
});

// Setup Assistant can hold the focus on macos-15 (scripts/mac-desktop):
// each job that needs the focus ends it first, and keeps a picture of the
// whole screen from its start in an artifact it uploads whatever happens.
test("the desktop is cleared before the steps that need the focus, and pictured from the start", () => {
  const YAML = require("yaml");
  const jobs = [["macos.yml", "build-and-test", /scripts\/mac-selfcheck/],
                ["macos-e2e.yml", "end-to-end", /scripts\/mac-e2e/]];
  for (const [file, name, needsFocus] of jobs) {
    const doc = YAML.parse(fs.readFileSync(path.join(repoRoot, ".github", "workflows", file), "utf8"));
    const steps = doc.jobs[name].steps;
    const where = (re) => steps.findIndex((s) => re.test(s.run || ""));
    const focus = where(needsFocus);
    const shot = where(/^scripts\/mac-desktop shot "([^"]+)" desktop-at-start$/);
    const dismiss = where(/^scripts\/mac-desktop dismiss "([^"]+)"$/);
    assert.ok(focus > 0, `${file}: no step runs ${needsFocus}`);
    assert.ok(shot > 0, `${file} ${name}: no picture of the desktop at the start`);
    assert.ok(steps.slice(0, shot).every((s) => /^actions\/checkout@/.test(s.uses || "")),
      `${file} ${name}: the picture comes after steps other than the checkout`);
    assert.ok(dismiss > 0 && dismiss < focus, `${file} ${name}: Setup Assistant is not ended before ${needsFocus}`);
    const folder = steps[shot].run.split('"')[1];
    assert.strictEqual(steps[dismiss].run.split('"')[1], folder, `${file} ${name}`);
    const upload = steps.findIndex((s, i) => i > focus && /^actions\/upload-artifact@/.test(s.uses || "") &&
      s.if === "always()" && s.with.path.replace("${{ runner.temp }}", "$RUNNER_TEMP") === folder);
    assert.ok(upload > 0, `${file} ${name}: ${folder} is not uploaded whatever happens`);
  }
});

// The release job's keychain clean-up, run as GitHub runs a bash step
// (`bash --noprofile --norc -eo pipefail`, GitHub Docs: defaults.run.shell)
// with a stand-in `security` that fails the step named: the keychain is
// deleted whatever failed before it, and the step still fails.
test("the keychain is deleted whatever else in its clean-up fails", () => {
  const YAML = require("yaml");
  const doc = YAML.parse(fs.readFileSync(workflow, "utf8"));
  const step = doc.jobs.release.steps.find((s) => s.name === "Delete the temporary keychain");
  assert.ok(step, "no clean-up step in the release job");
  assert.strictEqual(step.if, "always()");
  for (const failing of ["list-keychains", "delete-keychain", "none"]) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "keychain-cleanup-"));
    try {
      const temp = path.join(dir, "temp");
      const bin = path.join(dir, "bin");
      fs.mkdirSync(temp);
      fs.mkdirSync(bin);
      fs.writeFileSync(path.join(temp, "tarnwick-signing.keychain-db"), "");
      fs.writeFileSync(path.join(temp, "keychains-before"), "/Users/runner/Library/Keychains/login.keychain-db\n");
      fs.writeFileSync(path.join(bin, "security"),
        `#!/bin/bash\necho "$*" >>"${dir}/calls"\n` +
        `[ "$1" = "${failing}" ] && { echo "security: $1 failed" >&2; exit 1; }\n` +
        `[ "$1" = delete-keychain ] && rm -f "$2"\nexit 0\n`, { mode: 0o755 });
      const script = path.join(dir, "step.sh");
      fs.writeFileSync(script, step.run);
      const r = spawnSync("bash", ["--noprofile", "--norc", "-eo", "pipefail", script], {
        encoding: "utf8", timeout: 20000,
        env: { PATH: `${bin}:/usr/bin:/bin`, RUNNER_TEMP: temp } });
      const calls = fs.readFileSync(path.join(dir, "calls"), "utf8");
      assert.match(calls, /^delete-keychain .*tarnwick-signing\.keychain-db$/m, `${failing}: ${calls}`);
      assert.ok(!fs.existsSync(path.join(temp, "tarnwick-signing.keychain-db")), `${failing}: keychain kept`);
      assert.ok(!fs.existsSync(path.join(temp, "keychains-before")), `${failing}: list kept`);
      assert.strictEqual(r.status, failing === "none" ? 0 : 1, `${failing}: ${r.stdout}${r.stderr}`);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});
