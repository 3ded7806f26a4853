// The Windows build's web host under Wine serving the interface to Chromium:
// the wizard of a fresh installation, the Windows default folders, and a
// model download from the fake hub started on the Models screen.
// TV_WEBHOST names a script that starts tolvanger-webhost.exe in the Windows
// tests' Wine prefix with a fresh application-data folder; TV_WINE_USERS_DIR
// the prefix's user folders, whose application data the test removes again.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser } from "./lib/browser.mjs";
import { startFakeHub, writeGpu } from "./lib/doubles.mjs";
import { startWebhost } from "./lib/webhost.mjs";
import { scaled } from "./lib/wait.mjs";

const SLOW = { timeout: scaled(60_000) };
const IMAGE_FILE = "v1-5-pruned-emaonly.safetensors";
// A models folder whose name the system's code page cannot hold.
const MODELS_FOLDER = "Modèles 模型";

let host;
let hub;
let browser;
let page;

// Wine's drive Z: is the Linux root.
const windowsPath = (unixPath) => `Z:${unixPath.replaceAll("/", "\\")}`;

before(async () => {
  host = await startWebhost([], {
    prepare: async (dirs) => {
      // One GPU of 12 GiB: the Basic tier, whose recommendations hold an image model.
      writeGpu(path.join(dirs.home, "gpu"), 12);
      hub = await startFakeHub(path.join(dirs.home, "hub"), { [IMAGE_FILE]: { size: 1000 } });
    },
    // The prefix's System32 holds the fake GPU library, which reads its
    // scenario from a Windows path.
    env: (dirs) => ({
      FAKE_NVML_SCENARIO: windowsPath(path.join(dirs.home, "gpu")),
      FAKE_NVML_LOG: windowsPath(path.join(dirs.home, "gpu.log")),
      TOLVANGER_HUB_URL: hub.url,
    }),
  });
  browser = await launchBrowser();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  await page.goto(host.url);
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await hub?.stop();
  // The finished setup stays out of the prefix's other programs' way.
  const users = process.env.TV_WINE_USERS_DIR;
  for (const user of users ? fs.readdirSync(users) : [])
    fs.rmSync(path.join(users, user, "AppData", "Roaming", "tolvanger"), { recursive: true, force: true });
});

function invokeInPage(cmd, args) {
  return page.evaluate(
    ([cmd, args]) => window.__TOLVANGER__.invoke(cmd, args).then((value) => ({ value }), (error) => ({ error })),
    [cmd, args],
  );
}

test("a fresh installation shows the wizard", async () => {
  await page.getByRole("heading", { name: "Welcome to Tolvanger" }).waitFor(SLOW);
});

test("get_config answers with the folders on the executable's drive", async () => {
  const { value, error } = await invokeInPage("get_config", {});
  assert.equal(error, undefined);
  assert.equal(value.models_dir, "Z:\\tolvanger\\models");
  assert.equal(value.outputs_dir, "Z:\\tolvanger\\outputs");
});

test("a model installed on the Models screen lands in the registry and in the models folder", async () => {
  // The wizard's end, with folders of the test's own.
  const models = path.join(host.root, MODELS_FOLDER);
  const { value: config } = await invokeInPage("get_config", {});
  const done = await invokeInPage("complete_setup", {
    config: { ...config, models_dir: windowsPath(models), outputs_dir: windowsPath(path.join(host.root, "outputs")) },
  });
  assert.equal(done.error, undefined);
  await page.reload();

  await page.getByRole("link", { name: "Models" }).click(SLOW);
  await page.getByText("Basic tier").waitFor(SLOW);
  await page.getByTestId(`recommendation-${IMAGE_FILE}`).getByRole("button", { name: "Install" }).click();
  await page.getByTestId(`recommendation-${IMAGE_FILE}`).getByText("Installed").waitFor(SLOW);
  await page.locator("li", { hasText: "Stable Diffusion 1.5" }).getByText("Image", { exact: true }).waitFor(SLOW);

  const { value: list, error } = await invokeInPage("list_models", {});
  assert.equal(error, undefined);
  assert.equal(list.length, 1);
  const [record] = list;
  assert.equal(record.status, "available");
  assert.equal(record.size_bytes, 1000);
  assert.equal(record.local_path, windowsPath(path.join(models, "image", IMAGE_FILE)));
  assert.equal(fs.statSync(path.join(models, "image", IMAGE_FILE)).size, 1000);
  assert.ok(fs.existsSync(path.join(models, "tolvanger.db")));
});
