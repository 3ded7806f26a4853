// The image and video screens in Chromium against the loopback host: the real
// dispatcher and generation commands, the fake ComfyUI on loopback, and the
// stand-in wsl.exe in test mode for ComfyUI's output folder.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser } from "./lib/browser.mjs";
import { finishedSetup, gpuEnv, startFakeComfyui, writeGpu } from "./lib/doubles.mjs";
import { gotoRoute, openPage, shot } from "./lib/page.mjs";
import { startWebhost, webhostPath } from "./lib/webhost.mjs";
import { scaled } from "./lib/wait.mjs";

const invokePath = path.join(path.dirname(webhostPath), "tolvanger-invoke");

const SLOW = { timeout: scaled(120_000) };

let browser;
let png; // base64 of a real picture, drawn by the browser
let png2;
let webm; // base64 of a short real video, recorded by the browser

before(async () => {
  browser = await launchBrowser();
  const page = await browser.context.newPage();
  const draw = (colour) =>
    page.evaluate((c) => {
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 256;
      const g = canvas.getContext("2d");
      const grad = g.createLinearGradient(0, 0, 256, 256);
      grad.addColorStop(0, c);
      grad.addColorStop(1, "#18181b");
      g.fillStyle = grad;
      g.fillRect(0, 0, 256, 256);
      g.fillStyle = "#fafafa";
      g.beginPath();
      g.arc(170, 90, 40, 0, Math.PI * 2);
      g.fill();
      return canvas.toDataURL("image/png").split(",")[1];
    }, colour);
  png = await draw("#e11d48");
  png2 = await draw("#2563eb");
  webm = await page.evaluate(async () => {
    const canvas = document.createElement("canvas");
    canvas.width = 320;
    canvas.height = 180;
    const g = canvas.getContext("2d");
    const recorder = new MediaRecorder(canvas.captureStream(16), { mimeType: "video/webm;codecs=vp8" });
    const chunks = [];
    recorder.ondataavailable = (e) => chunks.push(e.data);
    const stopped = new Promise((r) => (recorder.onstop = r));
    recorder.start();
    const started = performance.now();
    await new Promise((done) => {
      const frame = () => {
        const t = (performance.now() - started) / 1000;
        g.fillStyle = "#18181b";
        g.fillRect(0, 0, 320, 180);
        g.fillStyle = "#e11d48";
        g.fillRect(20 + t * 120, 60, 60, 60);
        if (t < 1.5) requestAnimationFrame(frame);
        else done();
      };
      frame();
    });
    recorder.stop();
    await stopped;
    const bytes = new Uint8Array(await new Blob(chunks, { type: "video/webm" }).arrayBuffer());
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  });
  await page.close();
});
after(async () => {
  await browser?.close();
});

// A safetensors file whose header names the given tensor keys.
function safetensors(keys) {
  const header = Buffer.from(JSON.stringify(Object.fromEntries(keys.map((k) => [k, { dtype: "F16", shape: [1], data_offsets: [0, 2] }]))));
  const len = Buffer.alloc(8);
  len.writeBigUInt64LE(BigInt(header.length));
  return Buffer.concat([len, header, Buffer.alloc(2)]);
}

const imageOutputs = (...names) => ({
  "9": { images: names.map((filename) => ({ filename, subfolder: "", type: "output" })) },
});

/**
 * A host over a machine with one distribution whose user has ComfyUI's
 * folders, a configuration that points at the fake ComfyUI, the given
 * checkpoints in the models folder, and a page with the bridge's traffic
 * logged. Everything ends with the test.
 */
async function open(t, { scenario = {}, checkpoints = {}, comfyOutputs = {}, route }) {
  const comfyDir = fs.mkdtempSync(path.join(os.tmpdir(), "tolvanger-comfyui-"));
  const comfy = await startFakeComfyui(comfyDir, scenario);
  const gpu = path.join(comfyDir, "gpu");
  writeGpu(gpu, 24);
  // Explorer, first on PATH: it notes the folder it was asked to show.
  const bin = path.join(comfyDir, "bin");
  const shownFolders = path.join(comfyDir, "explorer.log");
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, "explorer.exe"), `#!/bin/sh\nprintf '%s\\n' "$1" >>'${shownFolders}'\n`, { mode: 0o755 });
  const state = {};
  let host;
  try {
    host = await startWebhost([], {
      machine: true,
      env: { ...gpuEnv(gpu), PATH: `${bin}:${process.env.PATH}` },
      prepare: (dirs) => {
        fs.writeFileSync(path.join(dirs.machine, "distributions"), "Ubuntu\n");
        const distro = path.join(dirs.machine, "distros", "Ubuntu");
        fs.mkdirSync(distro, { recursive: true });
        fs.writeFileSync(path.join(distro, "user"), "alice\n");
        state.comfyHome = path.join(distro, "home", "alice", ".tolvanger", "ComfyUI");
        const nodes = path.join(state.comfyHome, "custom_nodes");
        fs.mkdirSync(path.join(state.comfyHome, "output"), { recursive: true });
        fs.mkdirSync(path.join(nodes, "ComfyUI-VideoHelperSuite"), { recursive: true });
        fs.mkdirSync(path.join(nodes, "ComfyUI-Frame-Interpolation"), { recursive: true });
        fs.writeFileSync(path.join(nodes, "ComfyUI-Frame-Interpolation", ".installed"), "");
        for (const [name, b64] of Object.entries(comfyOutputs))
          fs.writeFileSync(path.join(state.comfyHome, "output", name), Buffer.from(b64, "base64"));
        const config = finishedSetup(dirs, { comfyui_port: comfy.port });
        state.outputs = config.outputs_dir;
        fs.mkdirSync(path.join(config.models_dir, "image"), { recursive: true });
        for (const [name, bytes] of Object.entries(checkpoints)) fs.writeFileSync(path.join(config.models_dir, "image", name), bytes);
        // The registry learns of the checkpoints as a folder scan from the Models screen would make it.
        const scan = spawnSync(invokePath, ["scan_model_folders"], {
          env: { PATH: process.env.PATH, HOME: dirs.home, XDG_CONFIG_HOME: dirs.config, XDG_DATA_HOME: dirs.data, TOLVANGER_WSL_ROOT: dirs.machine, NO_COLOR: "1" },
          encoding: "utf8",
        });
        assert.equal(scan.status, 0, scan.stderr);
      },
    });
  } catch (e) {
    await comfy.stop();
    throw e;
  }
  const cleanup = async () => {
    await comfy.stop();
    fs.rmSync(comfyDir, { recursive: true, force: true });
  };
  const { page, traffic } = await openPage(browser, t, host, { cleanup });
  await gotoRoute(page, host, route);
  // Each command the page sent, with its arguments and its answer once there.
  const calls = (cmd) =>
    traffic.calls(cmd).map((m) => {
      const r = traffic.reply(m);
      return { args: m.args, ...(r ? (r.ok ? { value: r.value } : { error: r.error }) : {}) };
    });
  const answered = (cmd) => traffic.until(() => calls(cmd).find((c) => "value" in c || "error" in c));
  const explorer = () => (fs.existsSync(shownFolders) ? fs.readFileSync(shownFolders, "utf8").split("\n").filter(Boolean) : []);
  return { page, calls, answered, comfy, comfyHome: state.comfyHome, outputs: state.outputs, explorer };
}

async function waitUntil(probe, what, ms = 60_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function waitForFields(page, expected) {
  await page.waitForFunction(
    (want) => ["Width", "Height", "Steps", "CFG Scale"].map((l) => {
      const label = [...document.querySelectorAll("label")].find((x) => x.textContent === l);
      return document.getElementById(label?.htmlFor ?? "")?.value;
    }).join() === want.join(),
    expected,
    SLOW,
  );
}

test("one SDXL checkpoint sets 1024/1024/25/7; the generated image is selected, shown and downloaded under its name", async (t) => {
  const { page, calls, comfy } = await open(t, {
    route: "/image",
    checkpoints: { "RealVisXL_V5.0_fp16.safetensors": safetensors(["conditioner.embedders.1.model.x"]) },
    scenario: { outputs: imageOutputs("ComfyUI_00001_.png"), files: { "ComfyUI_00001_.png": png } },
  });
  await page.getByRole("heading", { name: "Image Generation" }).waitFor(SLOW);
  await waitForFields(page, ["1024", "1024", "25", "7"]);
  assert.equal(await page.getByLabel("Model", { exact: true }).inputValue(), "sdxl");
  assert.equal(await page.getByLabel("Checkpoint").inputValue(), "RealVisXL_V5.0_fp16.safetensors");
  assert.deepEqual(calls("detect_checkpoint_type")[0], {
    args: { filename: "RealVisXL_V5.0_fp16.safetensors" },
    value: "sdxl",
  });
  await page.getByTestId("comfyui-health").getByText("ComfyUI").waitFor(SLOW);

  await page.getByLabel("Prompt", { exact: true }).fill("A lighthouse on a cliff at dusk");
  await page.getByRole("button", { name: "Generate", exact: true }).click();
  const shown = page.getByTestId("selected-image");
  await shown.waitFor(SLOW);
  assert.equal(await shown.getAttribute("alt"), "ComfyUI_00001_.png");
  // The picture really decodes in the page.
  assert.equal(await shown.evaluate((img) => img.decode().then(() => img.naturalWidth)), 256);
  const sent = calls("generate_image")[0].args.params;
  assert.deepEqual(sent, {
    prompt: "A lighthouse on a cliff at dusk",
    negative_prompt: "",
    width: 1024,
    height: 1024,
    steps: 25,
    cfg_scale: 7,
    seed: -1,
    model_type: "sdxl",
    checkpoint_override: "RealVisXL_V5.0_fp16.safetensors",
  });
  const queued = JSON.parse(comfy.requests().find((r) => r.method === "POST" && r.path === "/prompt").body);
  assert.match(JSON.stringify(queued), /RealVisXL_V5\.0_fp16\.safetensors/);
  assert.equal(await page.getByTestId("thumbnail").count(), 1);

  const download = page.waitForEvent("download");
  await page.getByRole("button", { name: "Download" }).click();
  const file = await download;
  assert.equal(file.suggestedFilename(), "ComfyUI_00001_.png");
  assert.deepEqual(fs.readFileSync(await file.path()), Buffer.from(png, "base64"));
  await shot(page, "image-screen.png");
});

test("an unknown checkpoint changes nothing, a type chosen by hand resets the fields, and width 300.5 shows the backend's error", async (t) => {
  const { page, calls, answered } = await open(t, {
    route: "/image",
    checkpoints: { "mystery.safetensors": safetensors(["some.other.tensor"]) },
  });
  await page.getByRole("heading", { name: "Image Generation" }).waitFor(SLOW);
  const detected = await answered("detect_checkpoint_type");
  assert.equal(detected.value, "unknown");
  await answered("get_image_model_defaults");
  await waitForFields(page, ["512", "512", "20", "7"]);
  assert.equal(await page.getByLabel("Model", { exact: true }).inputValue(), "sd15");

  await page.getByLabel("Width", { exact: true }).fill("700");
  await page.getByLabel("Steps", { exact: true }).fill("42");
  await page.getByLabel("Model", { exact: true }).selectOption("flux");
  await waitForFields(page, ["1024", "1024", "4", "1"]);
  await page.getByLabel("Model", { exact: true }).selectOption("sd15");
  await waitForFields(page, ["512", "512", "20", "7"]);

  await page.getByLabel("Width", { exact: true }).fill("300.5");
  await page.getByLabel("Prompt", { exact: true }).fill("a fox");
  await page.getByRole("button", { name: "Generate", exact: true }).click();
  const error = page.getByTestId("generation-error");
  await error.waitFor(SLOW);
  const failed = calls("generate_image")[0];
  assert.equal(failed.args.params.width, 300.5);
  assert.ok(failed.error, "generate_image must fail for a width of 300.5");
  assert.equal(await error.textContent(), failed.error);
  // Red: the palette's red 400.
  assert.equal(await error.evaluate((e) => getComputedStyle(e).color), "oklch(0.704 0.191 22.216)");
  assert.equal(await page.getByTestId("thumbnail").count(), 0);
});

test("sync adds only new names, and deleting a name held twice removes both entries and ComfyUI's file", async (t) => {
  const { page, comfyHome, outputs } = await open(t, {
    route: "/image",
    scenario: { outputs: imageOutputs("ComfyUI_00001_.png"), files: { "ComfyUI_00001_.png": png } },
    comfyOutputs: { "ComfyUI_00001_.png": png, "ComfyUI_00002_.png": png2, "notes.txt": "bm90ZXM=" },
  });
  await page.getByRole("heading", { name: "Image Generation" }).waitFor(SLOW);
  await page.getByText("No image models installed. Go to Models to download one.").waitFor();
  await page.getByLabel("Prompt", { exact: true }).fill("a harbour");
  const generate = page.getByRole("button", { name: "Generate", exact: true });
  const thumbs = () => page.getByTestId("thumbnail").evaluateAll((els) => els.map((e) => e.dataset.filename));
  for (let i = 1; i <= 2; i++) {
    await generate.click();
    await page.waitForFunction((n) => document.querySelectorAll("[data-testid=thumbnail]").length === n, i, SLOW);
    await generate.waitFor();
    await page.waitForFunction(() => !document.querySelector("[data-testid=generation-progress]"), null, SLOW);
  }
  assert.deepEqual(await thumbs(), ["ComfyUI_00001_.png", "ComfyUI_00001_.png"]);

  await page.getByTitle("Sync from ComfyUI outputs").click();
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=thumbnail]").length === 3, null, SLOW);
  assert.deepEqual(await thumbs(), ["ComfyUI_00001_.png", "ComfyUI_00001_.png", "ComfyUI_00002_.png"]);
  assert.ok(fs.existsSync(path.join(outputs, "images", "ComfyUI_00002_.png")));
  await shot(page, "image-gallery.png");

  await page.getByTestId("thumbnail").first().hover();
  await page.getByTestId("thumbnail").first().getByTitle("Delete image").click();
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=thumbnail]").length === 1, null, SLOW);
  assert.deepEqual(await thumbs(), ["ComfyUI_00002_.png"]);
  assert.equal(fs.existsSync(path.join(comfyHome, "output", "ComfyUI_00001_.png")), false);
  await page.getByText("Generated images will appear here").waitFor();
});

// Each screen's number boxes, typed into key by key after emptying them:
// the box keeps the text as typed, and the job reads it when it starts (an
// empty or unreadable box as 0, the seed's as -1).
const NUMBER_BOXES = [
  {
    route: "/image",
    heading: "Image Generation",
    generate: "Generate",
    command: "generate_image",
    scenario: () => ({ outputs: imageOutputs("ComfyUI_00001_.png"), files: { "ComfyUI_00001_.png": png } }),
    ready: (page, answered) => answered("get_image_model_defaults").then(() => waitForFields(page, ["512", "512", "20", "7"])),
    typed: [
      ["Width", "768", "width", 768],
      ["CFG Scale", "7.5", "cfg_scale", 7.5],
      ["Seed", "-42", "seed", -42],
      ["Steps", "", "steps", 0],
    ],
  },
  {
    route: "/video",
    heading: "Video Generation",
    generate: "Generate Video",
    command: "generate_video",
    scenario: () => videoScenario("tolvanger_wan_00004.mp4"),
    ready: () => Promise.resolve(),
    typed: [
      ["Frames", "7", "num_frames", 7],
      ["FPS", "12", "fps", 12],
      ["CFG Scale", "-2.5", "cfg_scale", -2.5],
      ["Seed", "", "seed", -1],
    ],
  },
];

for (const box of NUMBER_BOXES) {
  test(`the number boxes of ${box.route} keep what is typed, and the job reads it when it starts`, async (t) => {
    const { page, answered } = await open(t, { route: box.route, scenario: box.scenario() });
    await page.getByRole("heading", { name: box.heading }).waitFor(SLOW);
    await box.ready(page, answered);
    for (const [label, keys] of box.typed) {
      const field = page.getByLabel(label, { exact: true });
      await field.click();
      await field.press("Control+A");
      await field.press("Backspace");
      if (keys) await field.pressSequentially(keys);
    }
    const shown = [];
    for (const [label] of box.typed) shown.push(await page.getByLabel(label, { exact: true }).inputValue());
    assert.deepEqual(shown, box.typed.map(([, keys]) => keys));

    await page.getByLabel("Prompt", { exact: true }).fill("a quiet harbour");
    await page.getByRole("button", { name: box.generate, exact: true }).click();
    const sent = (await answered(box.command)).args.params;
    assert.deepEqual(
      box.typed.map(([, , key]) => sent[key]),
      box.typed.map(([, , , value]) => value),
    );
    // Reading the boxes for the job leaves their text alone.
    for (const [label, keys] of box.typed) assert.equal(await page.getByLabel(label, { exact: true }).inputValue(), keys);
  });
}

const videoScenario = (name, extra = {}) => ({
  outputs: { "12": { gifs: [{ filename: name, subfolder: "", type: "output" }] } },
  files: { [name]: webm },
  ...extra,
});

test("a generated video plays in the player, with the output line and the information line of its parameters", async (t) => {
  const { page, answered } = await open(t, { route: "/video", scenario: videoScenario("tolvanger_wan_00001.mp4") });
  await page.getByRole("heading", { name: "Video Generation" }).waitFor(SLOW);
  const line = page.getByTestId("output-line");
  const interpolation = page.getByLabel("Frame Interpolation (RIFE)");
  for (const [factor, text] of [
    ["1", "Output: ~2.0s at 8fps (16 generated)"],
    ["4", "Output: ~2.0s at 32fps (16 generated → 64 interpolated)"],
    ["2", "Output: ~2.0s at 16fps (16 generated → 32 interpolated)"],
  ]) {
    await interpolation.selectOption(factor);
    assert.equal(await line.textContent(), text);
  }
  await page.getByText("No videos yet").waitFor();

  await page.getByLabel("Prompt", { exact: true }).fill("A red square gliding over a dark field");
  await page.getByRole("button", { name: "Generate Video" }).click();
  const video = page.getByTestId("video");
  await video.waitFor(SLOW);
  const generated = (await answered("generate_video"));
  assert.deepEqual(generated.args.params, {
    prompt: "A red square gliding over a dark field",
    negative_prompt: "",
    width: 1280,
    height: 720,
    num_frames: 16,
    fps: 8,
    steps: 30,
    cfg_scale: 6,
    seed: -1,
    interpolation: 2,
  });
  const name = generated.value.filename;
  assert.match(name, /^tolvanger_\d{8}_\d{6}.*\.mp4$/);
  assert.equal(await page.getByTestId("video-tile").getAttribute("data-filename"), name);
  assert.match(await video.getAttribute("src"), /^blob:/);
  // The recorded clip plays: its metadata loads and time moves on.
  await page.waitForFunction(() => {
    const v = document.querySelector("[data-testid=video]");
    return v && v.readyState >= 1 && v.currentTime > 0.2;
  }, null, SLOW);
  await page.getByTestId("video-info").waitFor(SLOW);
  assert.equal(await page.getByTestId("video-figures").textContent(), "1280x720 | 32f@16fps | 30 steps | RIFE 2x");
  await page.getByLabel("Resolution").selectOption("480p");
  assert.equal(await page.getByTestId("video-figures").textContent(), "1280x720 | 32f@16fps | 30 steps | RIFE 2x");

  const download = page.waitForEvent("download");
  await page.getByRole("button", { name: "Download", exact: true }).click();
  const file = await download;
  assert.equal(file.suggestedFilename(), name);
  assert.deepEqual(fs.readFileSync(await file.path()), Buffer.from(webm, "base64"));
  await shot(page, "video-screen.png");
});

test("after Cancel, the late answer of the video job still adds its video, without an error", async (t) => {
  const name = "tolvanger_wan_00002.mp4";
  const { page, comfy } = await open(t, { route: "/video", scenario: videoScenario(name, { history: "never" }) });
  await page.getByRole("heading", { name: "Video Generation" }).waitFor(SLOW);
  await page.getByLabel("Prompt", { exact: true }).fill("waves");
  const generate = page.getByRole("button", { name: /Generate Video|Generating|Step|Queueing/ });
  await generate.click();
  await page.getByTestId("generation-progress").waitFor(SLOW);
  await waitUntil(() => comfy.requests().some((r) => r.path.startsWith("/history/")), "the job's history to be polled");
  await page.getByTestId("progress-estimate").waitFor();
  await shot(page, "video-progress.png");
  await page.getByTitle("Cancel generation and free GPU").click();
  await page.waitForFunction(() => !document.querySelector("[data-testid=generation-progress]"));
  assert.equal(await page.getByRole("button", { name: "Generate Video" }).isEnabled(), true);
  await waitUntil(
    () => ["/interrupt", "/queue", "/interrupt", "/free"].every((p, i) => comfy.requests().filter((r) => r.method === "POST" && r.path !== "/prompt")[i]?.path === p),
    "the queue to be cleared",
  );

  // The job finishes in ComfyUI after all; its answer arrives late.
  comfy.setScenario(videoScenario(name));
  await page.getByTestId("video-tile").waitFor(SLOW);
  await page.getByTestId("video").waitFor();
  assert.equal(await page.getByTestId("generation-error").count(), 0);
  assert.equal(await page.getByRole("button", { name: "Generate Video" }).isEnabled(), true);
});

test("a video the browser cannot play says so and shows the folder it was saved in", async (t) => {
  const name = "tolvanger_wan_00003.mp4";
  const { page, explorer, outputs } = await open(t, {
    route: "/video",
    scenario: videoScenario(name, { files: { [name]: Buffer.from("these bytes are not a video").toString("base64") } }),
  });
  await page.getByRole("heading", { name: "Video Generation" }).waitFor(SLOW);
  await page.getByLabel("Prompt", { exact: true }).fill("a lantern in the fog");
  await page.getByRole("button", { name: "Generate Video" }).click();
  await page.getByTestId("video-tile").waitFor(SLOW);
  await page.getByText("This video could not be played.").waitFor(SLOW);
  // No empty player with its "0:00 / 0:00" in its place.
  assert.equal(await page.getByTestId("video-time").count(), 0);
  await shot(page, "video-unplayable.png");
  await page.getByRole("button", { name: "Open folder" }).click();
  await waitUntil(() => explorer().length > 0, "Explorer to be asked");
  assert.deepEqual(explorer(), [path.join(outputs, "videos")]);
});
