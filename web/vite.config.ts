import { defineConfig, type Plugin } from "vite";

// Static files of the entry page are kept out of the bundle with "vite-ignore";
// this tidies the space that the removed attribute leaves and checks that the
// bundle and its style sheet come last in the head, after the boot watchdog.
function entryPage(): Plugin {
  return {
    name: "quillmoor-entry-page",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        const tidy = html.replace(/<(script|link)\s{2,}/g, "<$1 ");
        const head = tidy.slice(0, tidy.indexOf("</head>"));
        const order = [
          head.indexOf('src="./desktop-config.js"'),
          head.indexOf('src="./boot.js"'),
          head.search(/<script type="module" crossorigin src="\.\/assets\/index-[^"]+\.js"><\/script>/),
          head.search(/<link rel="stylesheet" crossorigin href="\.\/assets\/index-[^"]+\.css">/),
        ];
        if (order.some((at, index) => at < 0 || (index > 0 && at < (order[index - 1] ?? 0)))) {
          throw new Error(`entry page head out of order: ${order.join(", ")}`);
        }
        return tidy;
      },
    },
  };
}

// The build output is embedded into the desktop executable as it is: one
// entry page, the entry script and one style sheet under assets/, the chunks
// of the media server path (fetched only when a room enters media-server mode;
// the LiveKit SDK alone is about 580 kB), plus the static files of public/
// copied unchanged. Paths stay relative to the page.
export default defineConfig({
  base: "./",
  plugins: [entryPage()],
  oxc: {
    jsx: { runtime: "automatic" },
  },
  build: {
    // The desktop program's engine (Qt 6.4's web engine) is Chromium 102; the
    // built code is checked against it by scripts/engine-compat.mjs.
    target: "chrome102",
    cssTarget: "chrome102",
    outDir: "dist",
    assetsDir: "assets",
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 600,
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
    watch: false,
    // The theme sheet is read as text by the theme list's test.
    css: { include: [/themes\.css/] },
  },
});
