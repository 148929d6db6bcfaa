import { defineConfig } from "vite";

// The build output is embedded into the desktop executable as it is: one
// entry page, one script bundle and one style sheet under assets/, plus the
// static files of public/ copied unchanged. Paths stay relative to the page.
export default defineConfig({
  base: "./",
  oxc: {
    jsx: { runtime: "automatic" },
  },
  build: {
    target: "es2022",
    outDir: "dist",
    assetsDir: "assets",
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    assetsInlineLimit: 0,
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
    watch: false,
  },
});
