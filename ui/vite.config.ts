import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { scaled } from "./src/test/waitScale";

// The native side embeds exactly one page, one script module and one style
// sheet, so the build must never split code, copy static files or inline
// anything into the page.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  publicDir: false,
  build: {
    outDir: "dist",
    // No preload helper or polyfill: it would add an inline script to the page.
    modulePreload: false,
    // Everything the script needs (icons are inline SVG) lives inside it.
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    sourcemap: false,
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        // Hashes of letters and digits only, e.g. "index-k3j9x0qa.js".
        hashCharacters: "base36",
      },
    },
  },
  test: {
    environment: "jsdom",
    // Rendering whole screens in jsdom takes seconds when the machine is
    // busy; the tests wait on conditions, so a longer bound only stops a
    // loaded run from failing for time (at the suite's wait factor).
    testTimeout: scaled(20_000),
    // The bindings' contract against the dispatcher runs on its own, given
    // the command-line tool that prints the dispatcher's table.
    include: process.env.TV_INVOKE ? ["contract/**/*.test.ts"] : ["src/**/*.test.{ts,tsx}"],
    // Testing Library's waits get room as well (see the setup file).
    setupFiles: ["src/test/setup.ts"],
  },
});
